#!/usr/bin/env bash
# Builds the project and runs the whole test suite.
#   scripts/test.sh             regular build in build/
#   scripts/test.sh --sanitize  AddressSanitizer + UndefinedBehaviorSanitizer build in build-sanitize/
#   scripts/test.sh --tsan [CTEST-REGEX]
#                               ThreadSanitizer build in build-tsan/; the regex picks the tests
#   scripts/test.sh --windows   cross-build for 32-bit Windows in build-windows/, tests under Wine
#                               (from build-windows64/ under wine64 where 32-bit programs can't run)
set -euo pipefail
cd "$(dirname "$0")/.."

mode=regular
filter=()
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) mode=sanitize ;;
    --windows) mode=windows ;;
    --tsan)
      mode=tsan
      if [ $# -gt 1 ]; then filter=(-R "$2"); shift; fi
      ;;
    *) echo "usage: $0 [--sanitize | --tsan [CTEST-REGEX] | --windows]" >&2; exit 2 ;;
  esac
  shift
done

# The benchmarks are built too when Google Benchmark is there (scripts/install-deps.sh bench).
if [ "$mode" = windows ]; then
  scripts/install-deps.sh windows
else
  scripts/install-deps.sh build
fi

jobs=$(nproc 2>/dev/null || echo 2)
if [ "$mode" = sanitize ]; then
  dir=build-sanitize
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DNS_SANITIZE=ON -DNS_BUILD_BENCH=OFF >/dev/null
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
elif [ "$mode" = tsan ]; then
  dir=build-tsan
  # The updater's GTK is not built with ThreadSanitizer: its tests would report GTK itself.
  # Only the test programs whose code runs threads: the single-threaded layers (wire, the
  # file client, the command-line client's process tests) add nothing under ThreadSanitizer.
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNS_SANITIZE=thread \
    -DNS_BUILD_BENCH=OFF -DNS_BUILD_UPDATER=OFF \
    "-DNS_TEST_AREAS_ONLY=system;encoding;platform;work;transport;request;server" >/dev/null
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
elif [ "$mode" = windows ]; then
  dir=build-windows
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-w64-mingw32.cmake >/dev/null
  wine=/usr/lib/wine/wine
  # 32-bit Wine is itself a 32-bit Linux program: a kernel without 32-bit support can't run
  # it. There the 32-bit build is only built, and the tests run from a 64-bit build.
  if ! "$wine" --version >/dev/null 2>&1; then
    # The 32-bit programs are compiled (they are what ships), not their tests, which would only
    # be compiled again for 64 bits.
    echo "32-bit programs can't run here: $dir's programs are built, the tests run from build-windows64" >&2
    cmake --build "$dir" -j "$jobs" --target lumox-updater
    dir=build-windows64
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-x86_64-w64-mingw32.cmake >/dev/null
    wine=/usr/lib/wine/wine64
  fi
  export WINEPREFIX="$PWD/$dir/wine-prefix" WINEDEBUG=-all
  # Wine makes its prefix on its first start, which is slow: done here, not in a test's time.
  "$wine" wineboot --init >/dev/null 2>&1 || { echo "wine could not make $WINEPREFIX" >&2; exit 1; }
  /usr/lib/wine/wineserver -w
else
  dir=build
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$dir" -j "$jobs"
ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 "${filter[@]}"
if [ "$mode" = windows ]; then
  # The updater's status window under Wine on a virtual display, checked on screen captures.
  python3 scripts/check-status-window.py "$wine" "$dir/bin/status_window_show.exe"
fi
if [ "$mode" = windows ]; then
  # The Windows updater's whole update under Wine, against the Linux request-server.
  scripts/install-deps.sh build
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j "$jobs" --target request-server
  python3 scripts/check-windows-update.py "$wine" "$dir/bin" build/bin/request-server
fi
