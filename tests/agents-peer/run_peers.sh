#!/usr/bin/env bash
# Runs the real-agent tests in a private network namespace (loopback and a
# veth pair that leads nowhere),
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
# The sandbox gives each agent a network of its own through pasta, which
# copies an interface and a default route of this namespace: a veth pair
# whose two ends both stay here provides them, and leads nowhere.
ip link add orv-peer0 type veth peer name orv-peer1
ip addr add 10.200.0.1/24 dev orv-peer0
ip link set orv-peer0 up
ip link set orv-peer1 up
ip route add default via 10.200.0.254 dev orv-peer0
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
exec "$@"
