#!/usr/bin/env bash
# Installs the fake Chat service of the relay loop tests (ws, jose, @hpke/*)
# from its lockfile. Quiet and idempotent: nothing happens while node_modules
# matches the lockfile.
set -euo pipefail
service="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../tests/relay/fake-service" && pwd)"
stamp="$service/node_modules/.orv-lock-sha256"
want="$(sha256sum "$service/package-lock.json" | cut -d' ' -f1)"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "relay test set-up: npm is missing; the fake service tests will be skipped" >&2
  exit 0
fi
(cd "$service" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
echo "$want" > "$stamp"
