#!/usr/bin/env bash
# Runs the shell's end-to-end test binary in a private network and mount
# namespace: loopback only, a hosts file that sends the chat host and a second
# test host to 127.0.0.1, a throw-away test CA with one server certificate for
# both names, under Xvfb and a session bus of its own.
#   run_e2e.sh TEST_BINARY CHAT_HOST [gtest arguments]
set -euo pipefail
if [ "${ORV_E2E_NAMESPACE:-}" != 1 ]; then
  exec unshare --net --mount -- env ORV_E2E_NAMESPACE=1 bash "$0" "$@"
fi
bin="$1"; chat="$2"; shift 2
frame="frame.orvesta-test.net"

ip link set lo up
# GLib's network monitor counts a namespace with only 127.0.0.1 as offline and
# WebKit then resolves nothing; one more address makes it count as online.
ip addr add 10.200.0.1/32 dev lo
# ORV_E2E_UPLINK=1: a veth pair whose both ends stay in this namespace, with a
# default route over it, so that pasta finds an interface to copy for a
# confined program with network (terminals); nothing leaves the namespace.
if [ "${ORV_E2E_UPLINK:-}" = 1 ]; then
  ip link add orv-up0 type veth peer name orv-up1
  ip link set orv-up0 up; ip link set orv-up1 up
  ip addr add 10.201.0.1/24 dev orv-up0
  ip route add default via 10.201.0.2 dev orv-up0
fi
work="$(mktemp -d)"
cleanup() { rm -rf "$work"; }
trap cleanup EXIT

printf '127.0.0.1 localhost %s %s\n::1 localhost\n' "$chat" "$frame" > "$work/hosts"
mount --bind "$work/hosts" /etc/hosts

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -keyout "$work/ca.key" -out "$work/ca.pem" -subj "/CN=Orvesta test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$work/server.key" -out "$work/server.csr" -subj "/CN=$chat" 2>/dev/null
printf 'subjectAltName=DNS:%s,DNS:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nkeyUsage=digitalSignature\n' \
  "$chat" "$frame" > "$work/server.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -days 2 -out "$work/server.pem" -extfile "$work/server.ext" 2>/dev/null

unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
export ORV_E2E_CA="$work/ca.pem" ORV_E2E_CERT="$work/server.pem" ORV_E2E_KEY="$work/server.key"
export ORV_E2E_CHAT_HOST="$chat" ORV_E2E_FRAME_HOST="$frame"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"; chmod 700 "$XDG_RUNTIME_DIR"
status=0
xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$bin" "$@" || status=$?
exit $status
