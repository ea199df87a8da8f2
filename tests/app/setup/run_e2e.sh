#!/usr/bin/env bash
# Runs the start-up end-to-end test in a private network and mount namespace:
# loopback only, the chat host sent to 127.0.0.1 by a hosts file, a throw-away
# test CA that the system's CA bundle (for libcurl) gains inside the
# namespace only, under Xvfb and a session bus of its own.
#   run_e2e.sh TEST_BINARY APP_BINARY CHAT_HOST ARTIFACT_DIR [gtest arguments]
set -euo pipefail
if [ "${ORV_E2E_NAMESPACE:-}" != 1 ]; then
  exec unshare --net --mount -- env ORV_E2E_NAMESPACE=1 bash "$0" "$@"
fi
bin="$1"; app="$2"; chat="$3"; artifacts="$4"; shift 4

ip link set lo up
# GLib's network monitor counts a namespace with only 127.0.0.1 as offline.
ip addr add 10.200.0.1/32 dev lo
# pasta, which gives a confined program with network its own namespace,
# needs a routable interface to copy: a link that leads nowhere.
if ip link add orv-e2e0 type veth peer name orv-e2e1 2>/dev/null; then
  ip link set orv-e2e0 up; ip link set orv-e2e1 up
  ip addr add 10.200.1.1/24 dev orv-e2e0
  ip route add default via 10.200.1.254 dev orv-e2e0
fi
work="$(mktemp -d)"
cleanup() { rm -rf "$work"; }
trap cleanup EXIT

printf '127.0.0.1 localhost %s\n::1 localhost\n' "$chat" > "$work/hosts"
mount --bind "$work/hosts" /etc/hosts

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -keyout "$work/ca.key" -out "$work/ca.pem" -subj "/CN=Orvesta start-up test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$work/server.key" -out "$work/server.csr" -subj "/CN=$chat" 2>/dev/null
printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nkeyUsage=digitalSignature\n' \
  "$chat" > "$work/server.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -days 2 -out "$work/server.pem" -extfile "$work/server.ext" 2>/dev/null
bundle=/etc/ssl/certs/ca-certificates.crt
cat "$bundle" "$work/ca.pem" > "$work/bundle.pem" 2>/dev/null || cp "$work/ca.pem" "$work/bundle.pem"
if [ -e "$bundle" ]; then mount --bind "$work/bundle.pem" "$bundle"; fi

unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
export ORV_E2E_CA="$work/ca.pem" ORV_E2E_CERT="$work/server.pem" ORV_E2E_KEY="$work/server.key"
export ORV_E2E_CHAT_HOST="$chat" ORV_E2E_APP="$app" ORV_E2E_ARTIFACTS="$artifacts"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/home/.config"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$artifacts"; chmod 700 "$XDG_RUNTIME_DIR"
# Inside the session: an unlocked keyring of the test's own serves the bus
# (the device record is stored there), and it ends with the test.
cat > "$work/in-session.sh" <<'SESSION'
printf %s e2e-keyring | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
keyring=$!
i=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; do
  i=$((i+1)); [ $i -ge 200 ] && break; sleep 0.05
done
status=0
"$@" || status=$?
kill "$keyring" 2>/dev/null; wait "$keyring" 2>/dev/null
exit $status
SESSION
status=0
xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bash "$work/in-session.sh" "$bin" "$@" || status=$?
exit $status
