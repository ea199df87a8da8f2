#!/usr/bin/env bash
# Runs the agent turn benchmark in the real-agent tests' private network
# namespace, so that no agent reaches anything but its fake model server.
#   run.sh BENCHMARK_BINARY [arguments]
set -euo pipefail
exec bash "$(dirname "${BASH_SOURCE[0]}")/../../tests/agents-peer/run_peers.sh" "$@"
