#!/usr/bin/env bash
# 1,000 concurrent downloads against one request-server, from one client program that holds
# every link (bench/server_many_downloads.cpp): each link reads the same 16 MiB file block by
# block, over and over. Prints the throughput each second, the server's resident memory and
# descriptors, their peaks, and the bytes of the slowest and the fastest link.
# Goal: the throughput stays steady, memory and descriptors stay bounded, no link starves.
#
#   bench/server_many_downloads.sh [build-dir]     (default: build; a Release build is meant)
#   LINKS=1000 DURATION=20 BLOCK=65536 SIZE_MIB=16 bench/server_many_downloads.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
links=${LINKS:-1000}
seconds=${DURATION:-20}
block=${BLOCK:-65536}
size_mib=${SIZE_MIB:-16}
server_bin=$build/bin/request-server
client_bin=$build/bin/server_many_downloads
for b in "$server_bin" "$client_bin"; do
  [ -x "$b" ] || { echo "missing $b: build request-server and server_many_downloads first" >&2; exit 2; }
done
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
[ "$(ulimit -n)" -ge $((links * 2 + 256)) ] ||
  { echo "$links links need $((links * 2 + 256)) descriptors; ulimit -n is $(ulimit -n)" >&2; exit 2; }

work=$(mktemp -d /tmp/ns-bench-many-XXXXXX)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/files"
head -c $((size_mib << 20)) /dev/urandom > "$work/files/big.bin"
"$server_bin" --port 0 --root "$work/files" --max-connections $((links + 16)) \
  2>"$work/server.log" >"$work/server.out" &
server_pid=$!
for _ in $(seq 100); do grep -q listening "$work/server.out" 2>/dev/null && break; sleep 0.05; done
port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$work/server.out")
[ -n "$port" ] || { echo "request-server did not start" >&2; cat "$work/server.log" >&2; exit 1; }

echo "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); server RSS before: $(awk '/VmRSS/ {print $2}' /proc/$server_pid/status) KiB"
"$client_bin" --port "$port" --server-pid "$server_pid" --links "$links" --seconds "$seconds" \
  --block "$block" --file big.bin
