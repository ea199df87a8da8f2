#!/usr/bin/env bash
# Runs the real-agent tests in a private network namespace (loopback only),
# so that no agent reaches anything but the fake model server it starts on
# its own sandbox's loopback.
#   run_peers.sh TEST_BINARY [gtest arguments]
set -euo pipefail
if [ "${ORV_AGENT_PEER_NAMESPACE:-}" != 1 ]; then
  if [ "$(id -u)" != 0 ]; then
    exec env ORV_AGENT_PEER_NAMESPACE=none "$@"
  fi
  exec unshare --net -- env ORV_AGENT_PEER_NAMESPACE=1 bash "$0" "$@"
fi
ip link set lo up
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
exec "$@"
