#!/usr/bin/env bash
# Installs the relay tests' Node peer (@hpke/*, jose) from its lockfile.
# Quiet and idempotent: nothing happens while node_modules matches the lockfile.
set -euo pipefail
peer="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../tests/relay/peer" && pwd)"
stamp="$peer/node_modules/.orv-lock-sha256"
want="$(sha256sum "$peer/package-lock.json" | cut -d' ' -f1)"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "relay test set-up: npm is missing; the Node peer tests will be skipped" >&2
  exit 0
fi
(cd "$peer" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
echo "$want" > "$stamp"
