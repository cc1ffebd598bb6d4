#!/usr/bin/env bash
# Several servers as one: starts a private PostgreSQL and three request-servers on loopback
# that share it and one served folder, publishes a release once, runs the updater (headless)
# against each instance, sends a broadcast from a client on the first instance to listeners
# on the other two, prints what happened, and stops everything. Exits 0 on success.
#   scripts/cluster-demo.sh       BUILD_DIR (default: build) names the build folder
set -euo pipefail
cd "$(dirname "$0")/.."

step() { printf '\n== %s\n' "$*"; }
fail() { echo "cluster-demo: FAILED: $*" >&2; exit 1; }

build=${BUILD_DIR:-build}
step "Building lumox-updater, request-server and ns-cli in $build/"
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target lumox-updater request-server ns-cli \
  >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/lumox-cluster-demo.XXXXXX")
chmod 755 "$work"
. scripts/postgres-lib.sh
server_pids=()
listener_pids=()
cleanup() {
  local pid
  for pid in "${listener_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${server_pids[@]}"; do kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  stop_postgres
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

sample_client() {
  printf '#!/bin/sh\n# Sample Lumox client %s\ncd "$(dirname "$0")" || exit 1\n' "$1"
  printf 'echo "Lumox client %s ran" > client-ran.tmp && mv client-ran.tmp client-ran\n' "$1"
}
millis() { date +%s%3N; }

step "Starting PostgreSQL in $work/pg (Unix socket only)"
start_postgres "$work/pg" || fail "PostgreSQL did not start"
echo "database $pg_uri"

step "Starting three instances on one database and one served folder"
mkdir -p "$work/served"
ports=()
for n in 0 1 2; do
  "$build/bin/request-server" --bind 127.0.0.1 --port 0 --database "$pg_uri" --instance "node$n" \
    --root "$work/served" --version LUMOX=1.0 > "$work/server$n.out" 2> "$work/server$n.log" &
  server_pids+=($!)
done
for n in 0 1 2; do
  p=""
  for _ in $(seq 200); do
    p=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$work/server$n.out")
    [ -n "$p" ] && break
    sleep 0.05
  done
  [ -n "$p" ] || { cat "$work/server$n.log" >&2; fail "instance node$n did not start"; }
  ports+=("$p")
  echo "node$n listening on 127.0.0.1:$p"
done

# Each instance joins the cluster once its storage has registered it.
for n in 0 1 2; do
  for _ in $(seq 200); do grep -q "cluster: listening" "$work/server$n.log" && break; sleep 0.05; done
  grep -q "cluster: listening" "$work/server$n.log" || fail "node$n did not join the cluster"
done

step "Publishing client 2.0 once, into the database"
sample_client 2.0 > "$work/lumox-2.0"
published=$(millis)
"$build/bin/request-server" publish --root "$work/served" --name LUMOX.EXE --from "$work/lumox-2.0" \
  --version LUMOX=2.0 --database "$pg_uri"
echo "the publish took $(( $(millis) - published )) ms"
for n in 0 1 2; do
  for _ in $(seq 200); do
    [ "$("$build/bin/ns-cli" --port "${ports[$n]}" version LUMOX 2>/dev/null)" = 2.0 ] && break
    sleep 0.02
  done
  version=$("$build/bin/ns-cli" --port "${ports[$n]}" version LUMOX)
  picked=$(grep -m1 "release LUMOX=2.0 served from the database" "$work/server$n.log" | cut -d' ' -f1)
  echo "node$n answers LUMOX $version; it took the release up $(( $(date -d "$picked" +%s%3N) - published )) ms after the publish began"
  [ "$version" = 2.0 ] || fail "node$n does not serve 2.0"
done

step "Running the updater against each instance"
for n in 0 1 2; do
  app="$work/app$n"
  mkdir -p "$app"
  cp "$build/bin/lumox-updater" "$app/"
  printf '[Application]\nServer Ip=127.0.0.1\nVersion=1.0\nServer Port=%s\n' "${ports[$n]}" \
    > "$app/CliConfig.ini"
  sample_client 1.0 > "$app/lumox.exe"
  chmod 755 "$app/lumox.exe"
  "$app/lumox-updater" --headless > "$work/updater$n.out" 2>&1 || fail "the updater against node$n failed"
  for _ in $(seq 100); do [ -f "$app/client-ran" ] && break; sleep 0.1; done
  grep -qx 'Lumox client 2.0 ran' "$app/client-ran" 2>/dev/null || fail "client 2.0 did not run for node$n"
  echo "node$n: $(cat "$app/client-ran"); CliConfig.ini records $(grep '^Version=' "$app/CliConfig.ini")"
done

step "A broadcast from a client on node0 to listeners on node1 and node2"
for n in 1 2; do
  "$build/bin/ns-cli" --port "${ports[$n]}" --user "listener$n" listen > "$work/listen$n.out" 2>&1 &
  listener_pids+=($!)
done
# Sent again until both listeners are known on node0 (their logins travel there first).
reached=""
for _ in $(seq 100); do
  reached=$("$build/bin/ns-cli" --port "${ports[0]}" --user alice send CHAT '@listener1,listener2 hello from node0' 2>/dev/null) &&
    break
  sleep 0.1
done
[ "$reached" = 2 ] || fail "the broadcast reached ${reached:-no} sessions, not 2"
echo "alice on node0: sent, reached $reached sessions"
for n in 1 2; do
  for _ in $(seq 100); do grep -q "hello from node0" "$work/listen$n.out" && break; sleep 0.05; done
  grep -q "hello from node0" "$work/listen$n.out" || fail "listener$n got nothing"
  echo "listener$n on node$n got: $(grep "hello from node0" "$work/listen$n.out" | tail -1)"
done

step "Result"
for n in 0 1 2; do grep -h "cluster: listening\|served from the database" "$work/server$n.log" | sed "s/^/node$n: /"; done
echo
echo "cluster-demo: OK - one release published once was served by three instances, and a broadcast crossed them"
