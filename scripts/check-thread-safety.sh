#!/usr/bin/env bash
# Builds the engine, the server, the tools, the updater and the tests with clang++-14 and
# -Wthread-safety -Werror in build-thread-safety/: clang checks every lock annotation
# (NS_GUARDED_BY, NS_REQUIRES, NS_EXCLUDES, ... on the locks of system/Mutex.h). A compile
# check only; it runs no test. The Windows sources are checked too where the MinGW-w64
# headers are installed. Exits non-zero on any warning.
#   scripts/check-thread-safety.sh [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh build thread-safety
jobs=${1:-$(nproc 2>/dev/null || echo 2)}
dir=build-thread-safety

# No optimisation and no debug information: the analysis needs neither, the build is faster.
# The flags are set whole, so that none left in the cache turns an error back into a warning.
cmake -S . -B "$dir" -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DCMAKE_C_FLAGS_DEBUG=-O0 \
  -DCMAKE_CXX_FLAGS= -DCMAKE_C_FLAGS= \
  -DNS_THREAD_SAFETY=ON -DNS_WERROR=ON -DNS_BUILD_BENCH=OFF >/dev/null

log="$dir/build.log"
status=0
# -k: every file that warns is named, not only the first. With -Werror a file that warns
# leaves no object behind, so the next run compiles it again.
cmake --build "$dir" -j "$jobs" -- -k >"$log" 2>&1 || status=$?
# Each diagnostic once, named from the project root.
mapfile -t failing < <(grep -E '(warning|error):' "$log" | sed "s|^$PWD/||" | sort -u)

# The Windows forms of system/ and platform/ (and desktop/, tests/support/) hold locks too:
# each is checked on its own against the MinGW-w64 headers, when they are installed
# (install-deps.sh windows), without building.
mingw=/usr/lib/gcc/x86_64-w64-mingw32
mingwCxx=$(ls -d "$mingw"/*posix/include/c++ 2>/dev/null | head -n 1 || true)
if [ -n "$mingwCxx" ]; then
  mapfile -t windowsSources < <(git ls-files -- '*Windows.cpp')
  for source in "${windowsSources[@]}"; do
    out=$(clang++-14 --target=x86_64-w64-mingw32 -std=c++20 -fsyntax-only -Wall -Wextra \
      -Wthread-safety -isystem "$mingwCxx" -isystem "$mingwCxx/x86_64-w64-mingw32" -I. \
      "$source" 2>&1) || status=1
    while IFS= read -r line; do
      [[ "$line" == *"warning:"* || "$line" == *"error:"* ]] && failing+=("$line")
    done <<<"$out"
  done
else
  echo "check-thread-safety: no MinGW-w64 headers; the Windows sources are not checked" >&2
fi

if [ "$status" -ne 0 ] || [ ${#failing[@]} -gt 0 ]; then
  printf '%s\n' "${failing[@]}" >&2
  [ ${#failing[@]} -eq 0 ] && tail -n 40 "$log" >&2
  echo "check-thread-safety: the clang build failed or warned (whole log: $log)" >&2
  exit 1
fi
echo "check-thread-safety: clean"
