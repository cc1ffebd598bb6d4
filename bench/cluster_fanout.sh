#!/usr/bin/env bash
# Fan-out latency of pushed messages across a cluster: INSTANCES request-servers on one
# private PostgreSQL, LISTENERS listener processes spread over them in turn, one client
# broadcasting from the first instance; and, in the same run, one client publishing to as
# many subscriber processes through a private redis-server. Each message carries its send
# time (monotonic clock, microseconds); each receiver notes its receipt time. Prints p50
# and p99 of receipt - send over all receivers and messages, also for the listeners on the
# sender's own instance and on the others. Goal: our p99 within 1.5x of Redis's.
#
#   bench/cluster_fanout.sh [build-dir]       (default: build; needs request-server, ns-cli)
#   INSTANCES=3 LISTENERS=100 MESSAGES=200 INTERVAL_MS=10 bench/cluster_fanout.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/postgres-lib.sh

build=${1:-build}
instances=${INSTANCES:-3}
listeners=${LISTENERS:-100}
messages=${MESSAGES:-200}
interval_ms=${INTERVAL_MS:-10}
server_bin=$build/bin/request-server
cli_bin=$build/bin/ns-cli
for b in "$server_bin" "$cli_bin"; do
  [ -x "$b" ] || { echo "missing $b: build request-server and ns-cli first" >&2; exit 2; }
done
command -v redis-server >/dev/null || { echo "redis-server is not installed (scripts/install-deps.sh bench)" >&2; exit 2; }
command -v python3 >/dev/null || { echo "python3 is needed for the Redis clients" >&2; exit 2; }

work=$(mktemp -d /tmp/ns-bench-cluster-XXXXXX)
chmod 755 "$work"
server_pids=()
redis_pid=""
children=()
cleanup() {
  local pid
  for pid in "${children[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${server_pids[@]}"; do kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  [ -n "$redis_pid" ] && kill -TERM "$redis_pid" 2>/dev/null && wait "$redis_pid" 2>/dev/null || true
  stop_postgres
  rm -rf "$work"
}
trap cleanup EXIT

. bench/fanout-lib.sh
latencies() {
  cat "$@" | sed -n 's/.*command=BENCH data=\([0-9]*\) .*received=\([0-9]*\)$/\1 \2/p' |
    awk '{ print $2 - $1 }'
}

# --- PostgreSQL and the instances ---
start_postgres "$work/pg"
ports=()
for n in $(seq 0 $((instances - 1))); do
  "$server_bin" --port 0 --threads 2 --max-connections 1024 --database "$pg_uri" \
    --instance "i$n" > "$work/server$n.out" 2> "$work/server$n.err" &
  server_pids+=($!)
done
for n in $(seq 0 $((instances - 1))); do
  for _ in $(seq 200); do grep -q "listening on" "$work/server$n.out" 2>/dev/null && break; sleep 0.05; done
  p=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$work/server$n.out")
  [ -n "$p" ] || { echo "instance $n did not start" >&2; cat "$work/server$n.err" >&2; exit 1; }
  ports+=("$p")
done

for i in $(seq "$listeners"); do
  n=$((i % instances))
  "$cli_bin" --port "${ports[$n]}" --user "l$i" --stamp listen > "$work/ns-$n-$i.out" 2> /dev/null &
  children+=($!)
done
# Ready when a broadcast from the first instance reaches every listener.
for _ in $(seq 300); do
  reached=$("$cli_bin" --port "${ports[0]}" --user sender send WARMUP x 2> /dev/null || true)
  [ "$reached" = "$listeners" ] && break
  sleep 0.1
done
[ "$reached" = "$listeners" ] || { echo "only $reached of $listeners listeners joined" >&2; exit 1; }
sleep 1
"$cli_bin" --port "${ports[0]}" --user sender --quiet --stamp --repeat "$messages" \
  --interval "$interval_ms" send BENCH
sleep 1
for pid in "${children[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
wait "${children[@]}" 2>/dev/null || true
children=()
read -r ns_p50 ns_p99 ns_n < <(latencies "$work"/ns-*.out | percentiles)
read -r own_p50 own_p99 own_n < <(latencies "$work"/ns-0-*.out | percentiles)
read -r far_p50 far_p99 far_n < <(latencies $(ls "$work"/ns-*.out | grep -v '/ns-0-') | percentiles)

# --- redis-server, the same fan-out ---
redis_fanout

printf "%-24s %10s %10s %8s\n" "fan-out to $listeners" "p50 (us)" "p99 (us)" "samples"
printf "%-24s %10s %10s %8s\n" "$instances instances, all" "$ns_p50" "$ns_p99" "$ns_n"
printf "%-24s %10s %10s %8s\n" "  sender's instance" "$own_p50" "$own_p99" "$own_n"
printf "%-24s %10s %10s %8s\n" "  other instances" "$far_p50" "$far_p99" "$far_n"
printf "%-24s %10s %10s %8s\n" "redis-server" "$redis_p50" "$redis_p99" "$redis_n"
awk -v a="$ns_p99" -v b="$redis_p99" 'BEGIN { printf "p99 ratio: %.2f (goal: at most 1.50)\n", a / b }'
