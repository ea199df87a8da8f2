#!/usr/bin/env bash
# The Node program that the confined provider start tests run.
set -euo pipefail
peer="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/tests/host/node-peer"
if [ ! -f "$peer/node_modules/semver/bin/semver.js" ]; then
  (cd "$peer" && npm ci --no-audit --no-fund --silent >/dev/null)
fi
