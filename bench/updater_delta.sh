#!/usr/bin/env bash
# A delta update against a whole download, in the same run: a 16 MiB client of which 2% of
# the blocks changed and 100 bytes were inserted near the start. Both updates run headless
# against request-server on loopback, from the updater's start to the new client's start;
# the delta one reports the bytes it read from the server (block map included).
# Goals: at most 5% of the file's bytes read, and at most 0.15x of the whole download's time.
#   bench/updater_delta.sh [runs]      (default 3)
# BUILD_DIR (default build) and BUILD_TYPE (default Release) choose the build.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-3}
size=$((16 * 1024 * 1024))

scripts/install-deps.sh build bench
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" -DNS_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target lumox-updater request-server >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/lumox-bench.XXXXXX")
. scripts/request-server-lib.sh
cleanup() {
  stop_request_server
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The old client: a script that records when it started, padded with random bytes.
printf '#!/bin/sh\ndate +%%s%%N > "$(dirname "$0")/started"\nexit 0\n' > "$work/old"
head -c $((size - $(stat -c %s "$work/old"))) /dev/urandom >> "$work/old"
# The new one: 100 bytes inserted after the script, and 2% of the 4096-byte blocks changed.
python3 - "$work/old" "$work/new" <<'PY'
import os, random, sys
old = open(sys.argv[1], "rb").read()
head = old.index(b"exit 0\n") + 7
new = bytearray(old[:head] + os.urandom(100) + old[head:])
rng = random.Random(7)
blocks = len(new) // 4096
for b in rng.sample(range(1, blocks), blocks // 50):
    new[b * 4096 + 17:b * 4096 + 49] = os.urandom(32)
open(sys.argv[2], "wb").write(bytes(new))
PY

mkdir -p "$work/whole" "$work/delta"
cp "$work/new" "$work/whole/LUMOX.EXE"
"$build/bin/request-server" publish --root "$work/delta" --name LUMOX.EXE --from "$work/new" \
  --version LUMOX=2.0 > /dev/null
map_bytes=$(stat -c %s "$work/delta/LUMOX.EXE.MAP")

# One update from the old client; prints the milliseconds to the new client's start and
# leaves the updater's output in $app/out.
update() {
  local served=$1 app=$2
  start_request_server "$build/bin/request-server" "$work" --root "$served" --version LUMOX=2.0 \
    --database :memory:
  mkdir -p "$app"
  cp "$build/bin/lumox-updater" "$app/"
  cp "$work/old" "$app/lumox.exe"
  chmod +x "$app/lumox.exe"
  printf '[Application]\nServer Ip=127.0.0.1\nVersion=1.0\nServer Port=%s\n' "$port" > "$app/CliConfig.ini"
  local begin
  begin=$(date +%s%N)
  "$app/lumox-updater" --headless > "$app/out"
  for _ in $(seq 200); do
    [ -s "$app/started" ] && break
    sleep 0.05
  done
  stop_request_server
  [ -s "$app/started" ] || { echo "the client did not start" >&2; exit 1; }
  cmp -s "$work/new" "$app/lumox.exe" || { echo "the client differs" >&2; exit 1; }
  echo $(( ($(cat "$app/started") - begin) / 1000000 ))
}

whole=()
delta=()
read_bytes=0
for run in $(seq "$runs"); do
  ms=$(update "$work/whole" "$work/app-whole-$run")
  whole+=("$ms")
  ms=$(update "$work/delta" "$work/app-delta-$run")
  delta+=("$ms")
  line=$(grep '^delta update: reused ' "$work/app-delta-$run/out") || {
    echo "run $run: no delta update" >&2
    cat "$work/app-delta-$run/out" >&2
    exit 1
  }
  fetched=$(sed -E 's/.* read ([0-9]+) bytes of the new one .*/\1/' <<<"$line")
  read_bytes=$((fetched + map_bytes))
  echo "run $run: whole ${whole[-1]} ms, delta ${delta[-1]} ms ($line)"
  rm -rf "$work"/app-*
done

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
awk -v whole="$(median "${whole[@]}")" -v delta="$(median "${delta[@]}")" -v read="$read_bytes" \
    -v size="$size" -v map="$map_bytes" -v runs="$runs" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" 'BEGIN {
  printf "\n16 MiB client, 2%% of its blocks changed and 100 bytes inserted near the start; median of %d runs\n", runs
  printf "whole download: %d ms; delta update: %d ms -> %.3fx (goal: at most 0.15x)\n", whole, delta, delta / whole
  printf "read from the server by the delta update: %d bytes (block map %d) = %.2f%% of the file (goal: at most 5%%)\n", read, map, 100 * read / size
  printf "load average during the run: %s\n", load
}'
