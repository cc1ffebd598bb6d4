#!/usr/bin/env bash
# Builds the project and runs the whole test suite.
#   scripts/test.sh             regular build in build/
#   scripts/test.sh --sanitize  AddressSanitizer + UndefinedBehaviorSanitizer build in build-sanitize/
#   scripts/test.sh --tsan [CTEST-REGEX]
#                               ThreadSanitizer build in build-tsan/; the regex picks the tests
set -euo pipefail
cd "$(dirname "$0")/.."

mode=regular
filter=()
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) mode=sanitize ;;
    --tsan)
      mode=tsan
      if [ $# -gt 1 ]; then filter=(-R "$2"); shift; fi
      ;;
    *) echo "usage: $0 [--sanitize | --tsan [CTEST-REGEX]]" >&2; exit 2 ;;
  esac
  shift
done

# The benchmarks are built too when Google Benchmark is there (scripts/install-deps.sh bench).
scripts/install-deps.sh build

jobs=$(nproc 2>/dev/null || echo 2)
if [ "$mode" = sanitize ]; then
  dir=build-sanitize
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DNS_SANITIZE=ON -DNS_BUILD_BENCH=OFF >/dev/null
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
elif [ "$mode" = tsan ]; then
  dir=build-tsan
  # The updater's GTK is not built with ThreadSanitizer: its tests would report GTK itself.
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNS_SANITIZE=thread \
    -DNS_BUILD_BENCH=OFF -DNS_BUILD_UPDATER=OFF >/dev/null
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
else
  dir=build
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$dir" -j "$jobs"
ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 "${filter[@]}"
