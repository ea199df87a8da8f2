#!/usr/bin/env bash
# Installs the real command-line agents the agent-turn tests run as peers
# (Claude Code, Codex, Gemini CLI, OpenCode and the Agent Client Protocol SDK)
# from their lockfile into tests/agents-peer/node_modules.
# Quiet and idempotent: nothing happens while node_modules matches the lockfile.
# A registry that cannot be reached is tried three times; after that the peer
# tests report themselves skipped rather than failing the whole run.
set -euo pipefail
peer="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../tests/agents-peer" && pwd)"
stamp="$peer/node_modules/.orv-lock-sha256"
want="$(sha256sum "$peer/package-lock.json" | cut -d' ' -f1)"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "agents test set-up: npm is missing; the real-agent tests will be skipped" >&2
  exit 0
fi
for attempt in 1 2 3; do
  if (cd "$peer" && npm ci --no-audit --no-fund --loglevel=error >/dev/null); then
    echo "$want" > "$stamp"
    exit 0
  fi
  sleep $((attempt * 5))
done
echo "agents test set-up: npm ci failed three times; the real-agent tests will be skipped" >&2
rm -rf "$peer/node_modules"
exit 0
