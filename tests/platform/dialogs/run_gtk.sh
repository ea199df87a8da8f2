#!/usr/bin/env bash
# Runs a GTK test binary under a private Xvfb display and session bus, with a
# throw-away home so the file chooser's recent-files list lands there.
#   run_gtk.sh TEST_BINARY [gtest arguments]
set -euo pipefail
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" GSETTINGS_BACKEND=memory
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"; chmod 700 "$XDG_RUNTIME_DIR"
exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$@"
