#!/usr/bin/env bash
# Builds tests/consumer, a small project that takes the engine in with add_subdirectory
# (tests, updater and benchmarks off), and runs its program. Exits non-zero when the engine
# no longer builds or links as another project's part.
# BUILD_DIR (default: build-consumer) names the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh build

dir=${BUILD_DIR:-build-consumer}
cmake -S tests/consumer -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j "$(nproc 2>/dev/null || echo 2)" --target consumer
"$dir/consumer"
