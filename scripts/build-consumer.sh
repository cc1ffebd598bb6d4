#!/usr/bin/env bash
# Builds tests/consumer, a small project on the engine, in the three ways another project
# takes the engine in, and runs its program each time:
#   1. add_subdirectory of this source tree;
#   2. find_package(nsengine) against an engine installed with `cmake --install`;
#   3. pkg-config --cflags --libs nsengine against the same installed tree.
# Exits non-zero when the engine no longer builds, installs or links as another project's
# part. BUILD_DIR (default: build-consumer) names the folder all three work in; with
# ENGINE_BUILD=DIR the installed engine comes from that already built tree.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh build

dir=${BUILD_DIR:-build-consumer}
jobs=$(nproc 2>/dev/null || echo 2)

echo "== consumer: add_subdirectory"
cmake -S tests/consumer -B "$dir/source" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir/source" -j "$jobs" --target consumer
"$dir/source/consumer"

echo "== consumer: find_package against an installed engine"
prefix=$(realpath -m "$dir/prefix")
rm -rf "$prefix"
if [ -n "${ENGINE_BUILD:-}" ]; then
  # An engine already built (CI's plain build): installed from there, not compiled again.
  cmake --install "$ENGINE_BUILD" --component dev --prefix "$prefix" >/dev/null
else
  cmake -S . -B "$dir/engine" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNS_BUILD_TESTS=OFF \
    -DNS_BUILD_UPDATER=OFF -DNS_BUILD_BENCH=OFF -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
  cmake --build "$dir/engine" -j "$jobs" --target ns_system ns_encoding ns_wire ns_platform \
    ns_work ns_transport ns_request ns_fileclient
  cmake --install "$dir/engine" --component dev >/dev/null
fi
cmake -S tests/consumer -B "$dir/installed" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNSENGINE_FROM=installed -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$dir/installed" -j "$jobs" --target consumer
"$dir/installed/consumer"

echo "== consumer: pkg-config against the installed engine"
pc=$(find "$prefix" -name nsengine.pc -print -quit)
# shellcheck disable=SC2046
c++ -o "$dir/consumer-pkg-config" tests/consumer/Consumer.cpp \
  $(PKG_CONFIG_PATH="$(dirname "$pc")" pkg-config --cflags --libs nsengine)
"$dir/consumer-pkg-config"
