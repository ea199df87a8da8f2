#!/usr/bin/env bash
# Replays each fuzzer's corpus and fuzzes a few seconds more. Argument: the
# fuzz build folder. Each fuzzer is listed in fuzzers.txt as "binary|corpus".
set -euo pipefail
build="$1"
list="$build/fuzzers.txt"
[ -f "$list" ] || exit 0
status=0
while IFS='|' read -r bin corpus; do
  [ -n "$bin" ] || continue
  work=$(mktemp -d)
  cp -r "$corpus"/. "$work"/ 2>/dev/null || true
  if ! "$bin" -max_total_time=5 -timeout=5 -rss_limit_mb=2048 "$work" >"$work.log" 2>&1; then
    echo "fuzzer $(basename "$bin") failed:"; tail -n 60 "$work.log"; status=1
  else
    echo "fuzzer $(basename "$bin"): $(grep -E '^Done|DONE' "$work.log" | tail -n 1)"
  fi
  rm -rf "$work" "$work.log"
done < "$list"
exit $status
