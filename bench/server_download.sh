#!/usr/bin/env bash
# Aggregate download throughput of request-server against nginx on loopback.
#
# CLIENTS concurrent `ns-cli get` processes (with ns-cli's own defaults: no pause per piece,
# blocks of 1 MiB, shortened to what the server allows) each
# read the same 16 MiB file from request-server; beside it, in the same run, as many concurrent
# curl downloads of that file from nginx. Reports aggregate MB/s and server CPU seconds per GiB
# (the server's processes, nginx's workers included; the clients are not counted).
# Goal, at 50 and at 500 clients: request-server reaches at least 90% of nginx's aggregate
# throughput, at most twice its CPU seconds per GiB. Run on a Release build.
#
#   bench/server_download.sh [build-dir]      (default: build; needs request-server, ns-cli)
#   CLIENTS=50 ROUNDS=3 SIZE_MIB=16 bench/server_download.sh
#   CLIENTS=500 ...  raises the server's link limit and the descriptor limit to match
#   BLOCK=65536 ...  bytes each client asks for per FLE_NEXT (default: ns-cli's, 1 MiB)
#   REPEAT=4 ...   each client reads the file 4 times over its one connection, so that
#                  process start-up weighs less where starting a process is slow
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
clients=${CLIENTS:-50}
rounds=${ROUNDS:-3}
size_mib=${SIZE_MIB:-16}
repeat=${REPEAT:-1}
block=${BLOCK:-1048576}
server_bin=$build/bin/request-server
fetch_bin=$build/bin/ns-cli
for b in "$server_bin" "$fetch_bin"; do
  [ -x "$b" ] || { echo "missing $b: build request-server and ns-cli first" >&2; exit 2; }
done
command -v nginx >/dev/null || { echo "nginx is not installed (scripts/install-deps.sh bench)" >&2; exit 2; }
command -v curl >/dev/null || { echo "curl is not installed (scripts/install-deps.sh bench)" >&2; exit 2; }

work=$(mktemp -d /tmp/ns-bench-download-XXXXXX)
server_pid=""
nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/files" "$work/nginx/logs"
head -c $((size_mib << 20)) /dev/urandom > "$work/files/big.bin"
bytes_total=$((clients * repeat * (size_mib << 20)))
tick=$(getconf CLK_TCK)

# CPU time used so far by a process and its children that are still running, in
# nanoseconds: from the scheduler's own count of each thread where the system keeps it
# (rounds last a fraction of a second, less than a few clock ticks of nginx's CPU), else
# from the clock ticks of /proc/PID/stat.
cpu_of() {
  local total=0 pid task
  for pid in "$@" $(ps -o pid= --ppid "$1" 2>/dev/null); do
    [ -r "/proc/$pid/stat" ] || continue
    if [ -r "/proc/$pid/schedstat" ]; then
      for task in /proc/"$pid"/task/*/schedstat; do
        total=$((total + $(cut -d' ' -f1 "$task" 2>/dev/null || echo 0)))
      done
    else
      # Fields 14 and 15 (user, system) counted after the ") " that ends the command name.
      total=$((total + $(awk -v ns=$((1000000000 / tick)) '{ sub(/^.*\) /, ""); print ($12 + $13) * ns }' "/proc/$pid/stat")))
    fi
  done
  echo "$total"
}
now() { date +%s.%N; }

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Each side holds a descriptor per client, and the clients one each as well.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
[ "$(ulimit -n)" -ge $((clients * 2 + 256)) ] ||
  { echo "$clients clients need $((clients * 2 + 256)) descriptors; ulimit -n is $(ulimit -n)" >&2; exit 2; }

# ---- request-server ----
"$server_bin" --port 0 --root "$work/files" --max-connections $((clients + 16)) \
  2>"$work/server.log" >"$work/server.out" &
server_pid=$!
for _ in $(seq 100); do grep -q listening "$work/server.out" 2>/dev/null && break; sleep 0.05; done
server_port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$work/server.out")
[ -n "$server_port" ] || { echo "request-server did not start" >&2; cat "$work/server.log" >&2; exit 1; }

# ---- nginx, private prefix, current user ----
nginx_port=$(free_port)
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes auto;
user $(id -un) $(id -gn);
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
worker_rlimit_nofile $((clients * 2 + 1024));
events { worker_connections $((clients + 1024)); }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $work/nginx/client_body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/files;
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' 2>>"$work/nginx/logs/stderr.log" &
nginx_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/big.bin" && break; sleep 0.05; done

run_engine() {
  local i
  for i in $(seq "$clients"); do
    "$fetch_bin" --port "$server_port" --bulk-packet-size 0 --block-size "$block" --quiet \
      --repeat "$repeat" --output /dev/null get big.bin &
  done
  wait_children
}
run_curl() {
  local i r urls=()
  for r in $(seq "$repeat"); do urls+=(-o /dev/null "http://127.0.0.1:$nginx_port/big.bin"); done
  for i in $(seq "$clients"); do
    curl -s -f "${urls[@]}" &
  done
  wait_children
}
# Waits for the clients of one round; any failed client fails the benchmark.
wait_children() {
  local pid failed=0
  for pid in $(jobs -p); do
    [ "$pid" = "$server_pid" ] || [ "$pid" = "$nginx_pid" ] && continue
    wait "$pid" || failed=1
  done
  [ "$failed" = 0 ] || { echo "a client failed" >&2; exit 1; }
}

# One measured round: prints "MB/s cpu-seconds-per-GiB".
measure() {
  local what=$1 pid=$2 cpu0 cpu1 t0 t1
  cpu0=$(cpu_of "$pid")
  t0=$(now)
  "run_$what"
  t1=$(now)
  cpu1=$(cpu_of "$pid")
  awk -v b="$bytes_total" -v t0="$t0" -v t1="$t1" -v c=$((cpu1 - cpu0)) \
    'BEGIN { printf "%.1f %.3f\n", b / (t1 - t0) / 1e6, (c / 1e9) / (b / 1073741824) }'
}

echo "$clients clients x $size_mib MiB x $repeat reads, blocks of $block bytes, $rounds rounds, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-6s %-16s %12s %18s\n" round server "MB/s" "CPU s per GiB"
engine_results=()
nginx_results=()
for r in $(seq "$rounds"); do
  e=$(measure engine "$server_pid")
  n=$(measure curl "$nginx_pid")
  engine_results+=("$e")
  nginx_results+=("$n")
  printf "%-6s %-16s %12s %18s\n" "$r" "request-server" ${e}
  printf "%-6s %-16s %12s %18s\n" "$r" "nginx" ${n}
done

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
e_mbs=$(printf '%s\n' "${engine_results[@]}" | awk '{print $1}' | median)
e_cpu=$(printf '%s\n' "${engine_results[@]}" | awk '{print $2}' | median)
n_mbs=$(printf '%s\n' "${nginx_results[@]}" | awk '{print $1}' | median)
n_cpu=$(printf '%s\n' "${nginx_results[@]}" | awk '{print $2}' | median)
echo "median request-server: $e_mbs MB/s, $e_cpu CPU s/GiB"
echo "median nginx:          $n_mbs MB/s, $n_cpu CPU s/GiB"
awk -v e="$e_mbs" -v n="$n_mbs" -v ec="$e_cpu" -v nc="$n_cpu" 'BEGIN {
  r = e / n * 100
  c = ec / nc
  printf "request-server reaches %.0f%% of nginx (goal: at least 90%%): %s\n", r, (r >= 90 ? "met" : "not met")
  printf "request-server uses %.2fx the CPU per GiB of nginx (goal: at most 2x): %s\n", c, (c <= 2 ? "met" : "not met")
}'
