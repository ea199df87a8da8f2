#!/usr/bin/env bash
# Installs the provider agents that the provider engine's tests run as real
# peers (Codex, Claude Code, Gemini CLI) at the versions of their lockfile.
# They go into a cache folder named after the lockfile's digest, shared by
# every checkout of this machine, and tests/local-providers/engine/agents/
# node_modules points there. Quiet and idempotent. A registry that cannot be
# reached is tried three times; after that the agent tests report themselves
# skipped.
set -euo pipefail
peer="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../tests/local-providers/engine/agents" && pwd)"
want="$(sha256sum "$peer/package-lock.json" | cut -d' ' -f1)"
cache_root="${ORV_TEST_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/orvesta-desktop-tests}"
cache="$cache_root/provider-agents-${want:0:16}"
stamp="$cache/node_modules/.orv-lock-sha256"
link="$peer/node_modules"

point_link() {
  if [ "$(readlink "$link" 2>/dev/null)" != "$cache/node_modules" ]; then
    rm -rf "$link"
    ln -s "$cache/node_modules" "$link"
  fi
}

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  point_link
  exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "provider agents test set-up: npm is missing; the agent tests will be skipped" >&2
  exit 0
fi
mkdir -p "$cache"
cp "$peer/package.json" "$peer/package-lock.json" "$cache/"
for attempt in 1 2 3; do
  if (cd "$cache" && npm ci --no-audit --no-fund --loglevel=error >/dev/null); then
    echo "$want" > "$stamp"
    point_link
    exit 0
  fi
  sleep $((attempt * 5))
done
echo "provider agents test set-up: npm ci failed three times; the agent tests will be skipped" >&2
rm -rf "$cache/node_modules"
exit 0
