#!/usr/bin/env bash
# A whole update of a 16 MiB client, headless, against request-server on loopback: from the
# updater's start to the new client's start. Reports the wall time, the updater's peak RSS,
# and the ratio to the floor of the described pacing: one 1 ms pause per 8192-byte block
# (2048 blocks; the reply arrives during the pause) plus about 50 ms to start, connect and
# sync, 2.10 s in all (goal: within 1.08x). For comparison it also reports the pause and
# the raw loopback round trip as measured in the same run by bench_updater_pingpong.
# Starts and stops everything it uses.
#   bench/updater_update.sh [runs]      (default 5)
# BUILD_DIR (default build) and BUILD_TYPE (default Release) choose the build.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-5}
size=$((16 * 1024 * 1024))
blocks=$((size / 8192))

scripts/install-deps.sh build bench
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" -DNS_BUILD_BENCH=ON >/dev/null
# At most 6 jobs: the machine may be shared.
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 6 ] && jobs=6
cmake --build "$build" -j "$jobs" \
  --target lumox-updater request-server bench_updater_pingpong >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/lumox-bench.XXXXXX")
. scripts/request-server-lib.sh
cleanup() {
  stop_request_server
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The served client: a script that records when it started, padded to 16 MiB with random
# bytes that the shell never reaches.
mkdir -p "$work/served"
client="$work/served/LUMOX.EXE"
printf '#!/bin/sh\ndate +%%s%%N > "$(dirname "$0")/started"\nexit 0\n' > "$client"
head -c $((size - $(stat -c %s "$client"))) /dev/urandom >> "$client"

start_request_server "$build/bin/request-server" "$work" --root "$work/served" --version LUMOX=2.0

times=()
peak_rss=0
for run in $(seq "$runs"); do
  app="$work/app$run"
  mkdir -p "$app"
  cp "$build/bin/lumox-updater" "$app/"
  printf '[Application]\nServer Ip=127.0.0.1\nVersion=1.0\nServer Port=%s\n' "$port" > "$app/CliConfig.ini"
  start=$(date +%s%N)
  /usr/bin/time -f '%M' -o "$app/rss" "$app/lumox-updater" --headless > /dev/null
  for _ in $(seq 200); do
    [ -s "$app/started" ] && break
    sleep 0.05
  done
  [ -s "$app/started" ] || { echo "run $run: the client did not start" >&2; exit 1; }
  cmp -s "$client" "$app/lumox.exe" || { echo "run $run: the client differs" >&2; exit 1; }
  ms=$(( ($(cat "$app/started") - start) / 1000000 ))
  rss=$(tail -1 "$app/rss")
  echo "run $run: client started after $ms ms; updater peak RSS $rss KiB"
  times+=("$ms")
  [ "$rss" -gt "$peak_rss" ] && peak_rss=$rss
  rm -rf "$app"
done

"$build/bin/bench_updater_pingpong" --benchmark_format=json > "$work/pingpong.json" 2>/dev/null
median_of() {  # the median real_time (us) of a benchmark, from the JSON report
  awk -v want="$1/iterations:$blocks/" '
    /"name":/ { name = $0 }
    /"real_time":/ && index(name, want) && name ~ /_median"/ { gsub(/[^0-9.e+-]/, "", $2); print $2; exit }
  ' "$work/pingpong.json"
}
rtt_us=$(median_of BM_BlockRoundTrip)
paused_us=$(median_of BM_BlockRoundTripWithPause)
median_ms=$(printf '%s\n' "${times[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')

awk -v ms="$median_ms" -v rtt="$rtt_us" -v paused="$paused_us" -v blocks="$blocks" \
    -v rss="$peak_rss" -v runs="$runs" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" 'BEGIN {
  floor = blocks * 1 + 50
  rtt_floor = blocks * (1000 + rtt) / 1000
  paused_floor = blocks * paused / 1000
  printf "\nupdate of a 16 MiB client (%d blocks), median of %d runs: %d ms to the client start\n", blocks, runs, ms
  printf "updater peak RSS: %.1f MiB (goal: under 16 MiB)\n", rss / 1024
  printf "floor, 1 ms per block + 50 ms to start, connect and sync: %.0f ms -> ratio %.2fx (goal: within 1.08x)\n", floor, ms / floor
  printf "raw loopback round trip per block: %.1f us; with the 1 ms pause as slept here: %.1f us\n", rtt, paused
  printf "1 ms + round trip per block: %.0f ms -> ratio %.2fx\n", rtt_floor, ms / rtt_floor
  printf "the pause as slept by the raw ping-pong: %.0f ms -> ratio %.2fx\n", paused_floor, ms / paused_floor
  printf "load average during the run: %s\n", load
}'
