#!/usr/bin/env bash
# Builds the engine, the server, the tools, the updater and the tests with clang++-14 and
# -Wthread-safety -Werror in build-thread-safety/: clang checks every lock annotation
# (NS_GUARDED_BY, NS_REQUIRES, NS_EXCLUDES, ... on the locks of system/Mutex.h). A compile
# check only; it runs no test. Exits non-zero on any warning.
#   scripts/check-thread-safety.sh [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh build threadsafety
jobs=${1:-$(nproc 2>/dev/null || echo 2)}
dir=build-thread-safety

# No optimisation and no debug information: the analysis needs neither, the build is faster.
cmake -S . -B "$dir" -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DCMAKE_C_FLAGS_DEBUG=-O0 \
  -DNS_THREAD_SAFETY=ON -DNS_WERROR=ON -DNS_BUILD_BENCH=OFF >/dev/null

log="$dir/build.log"
status=0
# -k: every file that warns is named, not only the first.
cmake --build "$dir" -j "$jobs" -- -k >"$log" 2>&1 || status=$?
if [ "$status" -ne 0 ] || grep -q 'warning:' "$log"; then
  grep -E 'error:|warning:' "$log" | sort -u >&2 || tail -n 40 "$log" >&2
  echo "check-thread-safety: the clang build failed or warned (whole log: $log)" >&2
  exit 1
fi
echo "check-thread-safety: clean"
