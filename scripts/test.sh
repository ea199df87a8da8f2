#!/usr/bin/env bash
# Builds once per configuration and runs every test suite:
#   - the AddressSanitizer + UndefinedBehaviorSanitizer build runs every test,
#   - the ThreadSanitizer build runs the suites labelled "tsan",
#   - the libFuzzer targets replay their corpora for a few seconds.
# Installs whatever the machine lacks first (scripts/setup.sh).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
for hook in scripts/test-setup.d/*.sh; do
  [ -e "$hook" ] && bash "$hook"
done

# Some sources (Beast over TLS under ASan) need over 3 GB to compile: run no
# more compile jobs than about one per 2.5 GB of available memory.
jobs=$(nproc)
mem_kb=$(awk '/MemAvailable/ {print $2}' /proc/meminfo)
by_mem=$(( mem_kb / 2600000 ))
[ "$by_mem" -lt 1 ] && by_mem=1
[ "$by_mem" -lt "$jobs" ] && jobs=$by_mem
# A compiler cache makes a second build of the same sources cheap; paths inside
# the checkout are hashed relative to it, so another clone shares the cache.
launch=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  launch=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake --preset asan "${launch[@]}" >/dev/null
cmake --preset tsan "${launch[@]}" >/dev/null
cmake --preset fuzz "${launch[@]}" >/dev/null
cmake --build --preset asan -j "$jobs"
cmake --build --preset tsan -j "$jobs"
cmake --build --preset fuzz -j "$jobs"

status=0
bash scripts/fuzz-replay.sh build/fuzz || status=1
# The two suites share the machine; each gets half of it.
half=$(( jobs > 1 ? jobs / 2 : 1 ))
ctest --preset tsan -j "$half" --no-tests=ignore > build/tsan/ctest.log 2>&1 &
tsan_pid=$!
ctest --preset asan -j "$half" || status=1
if ! wait "$tsan_pid"; then status=1; fi
echo "ThreadSanitizer suites:"
tail -n 40 build/tsan/ctest.log
exit $status
