#!/usr/bin/env bash
# Runs the guards' end-to-end test in a private network and mount namespace:
# loopback only; the chat host, a frame host and the downloads host sent to
# 127.0.0.1; a throw-away test CA; a desktop whose https handler is a script
# that records what it is given (XDG_DATA_HOME, mimeapps.list); a download
# folder named by a test user-dirs.dirs; Xvfb with openbox as the window
# manager and a session bus of its own.
#   run_guards_e2e.sh TEST_BINARY APP_BINARY CHAT_HOST DOWNLOADS_HOST [gtest arguments]
set -euo pipefail
if [ "${ORV_E2E_NAMESPACE:-}" != 1 ]; then
  exec unshare --net --mount -- env ORV_E2E_NAMESPACE=1 bash "$0" "$@"
fi
bin="$1"; app="$2"; chat="$3"; downloads="$4"; shift 4
frame="frame.orvesta-test.net"

ip link set lo up
# GLib's network monitor counts a namespace with only 127.0.0.1 as offline.
ip addr add 10.200.0.1/32 dev lo
work="$(mktemp -d)"
cleanup() { rm -rf "$work"; }
trap cleanup EXIT

printf '127.0.0.1 localhost %s %s %s\n::1 localhost\n' "$chat" "$frame" "$downloads" > "$work/hosts"
mount --bind "$work/hosts" /etc/hosts

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -keyout "$work/ca.key" -out "$work/ca.pem" -subj "/CN=Orvesta guards test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$work/server.key" -out "$work/server.csr" -subj "/CN=$chat" 2>/dev/null
printf 'subjectAltName=DNS:%s,DNS:%s,DNS:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nkeyUsage=digitalSignature\n' \
  "$chat" "$frame" "$downloads" > "$work/server.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -days 2 -out "$work/server.pem" -extfile "$work/server.ext" 2>/dev/null
bundle=/etc/ssl/certs/ca-certificates.crt
cat "$bundle" "$work/ca.pem" > "$work/bundle.pem" 2>/dev/null || cp "$work/ca.pem" "$work/bundle.pem"
if [ -e "$bundle" ]; then mount --bind "$work/bundle.pem" "$bundle"; fi

export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME/applications" "$HOME/Fetched"
chmod 700 "$XDG_RUNTIME_DIR"

# The person's browser: records each address, one a line.
opened="$work/opened.log"
: > "$opened"
cat > "$work/browser.sh" <<SCRIPT
#!/bin/sh
printf '%s\n' "\$1" >> '$opened'
SCRIPT
chmod 755 "$work/browser.sh"
cat > "$XDG_DATA_HOME/applications/orv-test-browser.desktop" <<ENTRY
[Desktop Entry]
Type=Application
Name=Test browser
Exec=$work/browser.sh %u
MimeType=x-scheme-handler/https;x-scheme-handler/http;
NoDisplay=true
ENTRY
printf '[Default Applications]\nx-scheme-handler/https=orv-test-browser.desktop\nx-scheme-handler/http=orv-test-browser.desktop\n' \
  > "$XDG_CONFIG_HOME/mimeapps.list"
printf 'XDG_DOWNLOAD_DIR="$HOME/Fetched"\n' > "$XDG_CONFIG_HOME/user-dirs.dirs"

unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
export ORV_E2E_CA="$work/ca.pem" ORV_E2E_CERT="$work/server.pem" ORV_E2E_KEY="$work/server.key"
export ORV_E2E_CHAT_HOST="$chat" ORV_E2E_FRAME_HOST="$frame" ORV_E2E_DOWNLOADS_HOST="$downloads" ORV_E2E_APP="$app"
export ORV_E2E_OPENED="$opened" ORV_E2E_DOWNLOADS="$HOME/Fetched"
# The window manager starts first and ends with the display.
cat > "$work/session.sh" <<'SESSION'
#!/usr/bin/env bash
openbox --sm-disable &
wm=$!
status=0
dbus-run-session -- "$@" || status=$?
kill "$wm" 2>/dev/null || true
wait "$wm" 2>/dev/null || true
exit $status
SESSION
status=0
xvfb-run -a -s "-screen 0 1280x800x24" bash "$work/session.sh" "$bin" "$@" || status=$?
exit $status
