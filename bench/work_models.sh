#!/usr/bin/env bash
# The work models under pushes from a real request-server: starts the server and runs
# bench_work_models (see bench/work_models.cpp for the cases and the goals).
#
#   bench/work_models.sh [build-dir]      (default: build; needs request-server and
#                                          bench_work_models)
#   PUSHES=100000 bench/work_models.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/request-server-lib.sh

build=${1:-build}
server_bin=$build/bin/request-server
bench_bin=$build/bin/bench_work_models
for b in "$server_bin" "$bench_bin"; do
  [ -x "$b" ] || { echo "missing $b: build with -DNS_BUILD_BENCH=ON first" >&2; exit 2; }
done

work=$(mktemp -d /tmp/ns-bench-workmodels-XXXXXX)
trap 'stop_request_server; rm -rf "$work"' EXIT
# The pusher does not wait for the receiver: a model slower than the pusher holds many of
# the 100,000 pushes in the server's output, more than the default 8 MiB before a reader is
# cut as slow. Every model is to run the whole series.
start_request_server "$server_bin" "$work" --push-queue-limit $((256 << 20))
NS_BENCH_PORT=$port "$bench_bin"
