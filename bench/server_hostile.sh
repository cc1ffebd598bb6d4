#!/usr/bin/env bash
# Builds request-server and server_hostile in Release (in build-release) and runs every
# hostile-user attack against the program, one line per figure.
#
#   bench/server_hostile.sh [build-dir] [seconds]     (defaults: build-release, 3)
#   ATTACK=5 bench/server_hostile.sh                  (one attack only)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-release}
seconds=${2:-3}
attack=${ATTACK:-all}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DNS_BUILD_UPDATER=OFF -DNS_BUILD_BENCH=ON \
      "${launcher[@]}" >/dev/null
cmake --build "$build" -j"${JOBS:-2}" --target server_hostile request-server >/dev/null
"$build/bin/server_hostile" --server "$build/bin/request-server" --attack "$attack" \
    --seconds "$seconds"
