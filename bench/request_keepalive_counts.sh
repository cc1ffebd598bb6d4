#!/usr/bin/env bash
# The work behind bench/request_keepalive.sh's CPU figure, as counts that do not vary with
# the machine's load: runs that benchmark and, once its links are up, takes two 10 s windows
# of the client process:
#   1. context switches (all threads, from /proc) and CPU time, untouched;
#   2. system calls by name (strace -c -f), which slows the process while it counts.
# Prints one line per window. Needs strace (scripts/install-deps.sh bench). Same arguments
# and variables as the benchmark (LINKS, PING_INTERVAL; IDLE_SECONDS is raised to fit both
# windows).
#
#   bench/request_keepalive_counts.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
links=${LINKS:-1000}
window=10
command -v strace > /dev/null || { echo "needs strace" >&2; exit 2; }

out=$(mktemp /tmp/ns-bench-keepalive-counts-XXXXXX)
trap 'rm -f "$out" "$out.strace"' EXIT
IDLE_SECONDS=$((3 * window + 5)) bench/request_keepalive.sh "$build" > "$out" 2>&1 &
runner=$!

# The client process, once it holds a socket per link.
pid=""
for _ in $(seq 600); do
  pid=$(pgrep -n -f "bin/bench_request_keepalive" || true)
  if [ -n "$pid" ] && [ "$(ls "/proc/$pid/fd" 2>/dev/null | wc -l)" -ge "$links" ]; then break; fi
  sleep 0.1
done
[ -n "$pid" ] || { echo "the benchmark did not start" >&2; cat "$out" >&2; exit 1; }
sleep 2  # the first pings go out 1.5 s after the connects

switches() {
  cat /proc/"$pid"/task/*/status 2>/dev/null |
    awk '/^voluntary_ctxt_switches/ {v += $2} /^nonvoluntary_ctxt_switches/ {n += $2}
         END {print v, n}'
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }

read -r v0 n0 < <(switches)
c0=$(cpu_ticks)
sleep "$window"
read -r v1 n1 < <(switches)
c1=$(cpu_ticks)
hz=$(getconf CLK_TCK)
echo "window $window s: voluntary switches $((v1 - v0)), involuntary $((n1 - n0))," \
  "cpu $(((c1 - c0) * 1000 / hz)) ms, threads $(ls /proc/"$pid"/task | wc -l)"

timeout -s INT "$window" strace -c -f -p "$pid" -o "$out.strace" > /dev/null 2>&1 || true
awk '$NF ~ /^(futex|sendto|recvfrom|poll|ppoll|epoll_wait|write|read)$/ {
       calls[$NF] = $4
     }
     END {
       printf "window %d s under strace:", w
       for (c in calls) printf " %s %s", c, calls[c]
       printf "\n"
     }' w="$window" "$out.strace"

wait "$runner" || { cat "$out" >&2; exit 1; }
grep -E "BM_IdlePingedLinks" "$out" || true
