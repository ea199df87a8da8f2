#!/usr/bin/env bash
# Runs the agent turn benchmark in a private network namespace (loopback
# only), so that no agent reaches anything but its fake model server.
#   run.sh BENCHMARK_BINARY [arguments]
set -euo pipefail
exec unshare --net -- bash -c 'ip link set lo up && exec env ORV_AGENT_PEER_NAMESPACE=1 "$@"' run "$@"
