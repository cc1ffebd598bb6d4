#!/usr/bin/env bash
# The updater end to end: builds, starts a request server on loopback that serves a newer
# sample client, runs the updater against it in a scratch folder, and shows that the new
# client ran and that its version was recorded. Exits 0 on success, non-zero otherwise.
#   scripts/demo.sh              the updater's window when there is a display, headless otherwise
#   scripts/demo.sh --headless   status texts on stdout, never a window
# BUILD_DIR (default: build) names the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."

headless=0
for arg in "$@"; do
  case "$arg" in
    --headless) headless=1 ;;
    *) echo "usage: $0 [--headless]" >&2; exit 2 ;;
  esac
done
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then headless=1; fi

step() { printf '\n== %s\n' "$*"; }
fail() { echo "demo: FAILED: $*" >&2; exit 1; }

step "Installing what is missing"
scripts/install-deps.sh build

build=${BUILD_DIR:-build}
step "Building lumox-updater and request-server in $build/"
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target lumox-updater request-server

work=$(mktemp -d "${TMPDIR:-/tmp}/lumox-demo.XXXXXX")
. scripts/request-server-lib.sh
cleanup() {
  stop_request_server
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A sample client: a script that records, beside itself, which version of it ran.
sample_client() {
  printf '#!/bin/sh\n# Sample Lumox client %s\ncd "$(dirname "$0")" || exit 1\n' "$1"
  printf 'echo "Lumox client %s ran" > client-ran.tmp && mv client-ran.tmp client-ran\n' "$1"
}

step "Starting request-server on loopback, serving client 2.0"
mkdir -p "$work/served" "$work/app"
sample_client 2.0 > "$work/served/LUMOX.EXE"
start_request_server "$build/bin/request-server" "$work" --root "$work/served" --version LUMOX=2.0 ||
  fail "the server did not start"
echo "listening on 127.0.0.1:$port"

step "Preparing $work/app with the updater, CliConfig.ini and client 1.0"
cp "$build/bin/lumox-updater" "$work/app/"
printf '[Application]\nServer Ip=127.0.0.1\nVersion=1.0\nServer Port=%s\n' "$port" \
  > "$work/app/CliConfig.ini"
sample_client 1.0 > "$work/app/lumox.exe"
chmod 755 "$work/app/lumox.exe"
cat "$work/app/CliConfig.ini"

args=()
if [ "$headless" -eq 1 ]; then
  args=(--headless)
  step "Running the updater (headless)"
else
  step "Running the updater (window on $DISPLAY${WAYLAND_DISPLAY:+ $WAYLAND_DISPLAY})"
fi
status=0
"$work/app/lumox-updater" "${args[@]}" || status=$?
[ "$status" -eq 0 ] || fail "the updater ended with status $status"

step "Result"
# The client is started detached; give it a moment to write its mark.
for _ in $(seq 100); do
  [ -f "$work/app/client-ran" ] && break
  sleep 0.1
done
[ -f "$work/app/client-ran" ] || fail "no client ran"
cat "$work/app/client-ran"
grep -qx 'Lumox client 2.0 ran' "$work/app/client-ran" || fail "the old client ran, not the new one"
cat "$work/app/CliConfig.ini"
grep -qx 'Version=2.0' "$work/app/CliConfig.ini" || fail "CliConfig.ini does not record version 2.0"
echo
echo "demo: OK - client 2.0 was downloaded, started, and recorded in CliConfig.ini"
