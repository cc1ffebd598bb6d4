#!/usr/bin/env bash
# Fan-out latency of pushed messages: one client broadcasts to LISTENERS listener processes
# through request-server, and, in the same run, one client publishes to as many subscriber
# processes through a private redis-server. Each message carries its send time (monotonic
# clock, microseconds); each receiver notes its receipt time. Prints p50 and p99 of
# receipt - send over all receivers and messages. Goal: our p99 within 1.5x of Redis's.
#
#   bench/push_fanout.sh [build-dir]          (default: build; needs request-server, ns-cli)
#   LISTENERS=100 MESSAGES=200 INTERVAL_MS=10 bench/push_fanout.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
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

work=$(mktemp -d /tmp/ns-bench-push-XXXXXX)
server_pid=""
redis_pid=""
children=()
cleanup() {
  local pid
  for pid in "${children[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "$redis_pid" ] && kill -TERM "$redis_pid" 2>/dev/null && wait "$redis_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

. bench/fanout-lib.sh

# --- request-server ---
"$server_bin" --port 0 --threads 2 --max-connections 1024 > "$work/server.out" 2> "$work/server.err" &
server_pid=$!
for _ in $(seq 100); do grep -q "listening on" "$work/server.out" 2>/dev/null && break; sleep 0.05; done
port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$work/server.out")
[ -n "$port" ] || { echo "request-server did not start" >&2; cat "$work/server.err" >&2; exit 1; }

for i in $(seq "$listeners"); do
  "$cli_bin" --port "$port" --user "l$i" --stamp listen > "$work/ns-$i.out" 2> /dev/null &
  children+=($!)
done
# Ready when a broadcast reaches every listener.
for _ in $(seq 200); do
  reached=$("$cli_bin" --port "$port" --user sender send WARMUP x 2> /dev/null || true)
  [ "$reached" = "$listeners" ] && break
  sleep 0.1
done
[ "$reached" = "$listeners" ] || { echo "only $reached of $listeners listeners joined" >&2; exit 1; }
"$cli_bin" --port "$port" --user sender --quiet --stamp --repeat "$messages" \
  --interval "$interval_ms" send BENCH
sleep 1
for pid in "${children[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
wait "${children[@]}" 2>/dev/null || true
children=()
read -r ns_p50 ns_p99 ns_n < <(cat "$work"/ns-*.out |
  sed -n 's/.*command=BENCH data=\([0-9]*\) .*received=\([0-9]*\)$/\1 \2/p' |
  awk '{ print $2 - $1 }' | percentiles)

# --- redis-server, the same fan-out ---
redis_fanout

printf "%-16s %10s %10s %8s\n" "fan-out to $listeners" "p50 (us)" "p99 (us)" "samples"
printf "%-16s %10s %10s %8s\n" "request-server" "$ns_p50" "$ns_p99" "$ns_n"
printf "%-16s %10s %10s %8s\n" "redis-server" "$redis_p50" "$redis_p99" "$redis_n"
awk -v a="$ns_p99" -v b="$redis_p99" 'BEGIN { printf "p99 ratio: %.2f (goal: at most 1.50)\n", a / b }'
