#!/usr/bin/env bash
# CPU cost of idle links kept alive by the ping thread: starts request-server and runs
# bench_request_keepalive (1000 links with PingInterval 1, idle for 30 s, in one process).
#
#   bench/request_keepalive.sh [build-dir]      (default: build; needs request-server and
#                                                bench_request_keepalive)
#   LINKS=1000 IDLE_SECONDS=30 bench/request_keepalive.sh
#   PING_INTERVAL=0 ...        the same links without keep-alive (the floor)
#   PING_INTERVAL=100000 ...   the keep-alive threads ticking, never pinging
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/request-server-lib.sh

build=${1:-build}
links=${LINKS:-1000}
server_bin=$build/bin/request-server
bench_bin=$build/bin/bench_request_keepalive
for b in "$server_bin" "$bench_bin"; do
  [ -x "$b" ] || { echo "missing $b: build with -DNS_BUILD_BENCH=ON first" >&2; exit 2; }
done
# Each link is a socket at both ends.
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d /tmp/ns-bench-keepalive-XXXXXX)
trap 'stop_request_server; rm -rf "$work"' EXIT
start_request_server "$server_bin" "$work" --max-connections $((links + 100)) --idle-timeout 300
NS_BENCH_PORT=$port LINKS=$links "$bench_bin"
