#!/usr/bin/env bash
# The work models under pushes from a real request-server: starts the server and runs
# bench_work_models (see bench/work_models.cpp for the cases and the goals).
#
#   bench/work_models.sh [build-dir [bench options]]
#       build-dir defaults to build, built with -DNS_BUILD_BENCH=ON; bench options such as
#       --benchmark_filter=QueuedPushes go to bench_work_models
#   PUSHES=100000 bench/work_models.sh
#   SPLIT_CPUS=1 bench/work_models.sh
#       the server on CPU 0 and the bench on the others, as with the server on another
#       machine: on a small machine the server's sending otherwise takes the cores that a
#       threaded model's workers need
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/request-server-lib.sh

build=${1:-build}
shift $(($# > 0 ? 1 : 0))  # the rest goes to the bench (--benchmark_filter=...)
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
bench_cpus=()
if [ "${SPLIT_CPUS:-0}" = 1 ]; then
  last=$(($(nproc) - 1))
  [ "$last" -ge 1 ] || { echo "SPLIT_CPUS needs two CPUs" >&2; exit 2; }
  taskset -a -p -c 0 "$server_pid" > /dev/null
  bench_cpus=(taskset -c "1-$last")
fi
NS_BENCH_PORT=$port "${bench_cpus[@]}" "$bench_bin" "$@"
