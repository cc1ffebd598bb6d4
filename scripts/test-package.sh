#!/usr/bin/env bash
# Builds the Debian packages from build/ (made by scripts/test.sh) and tries them as a
# deployer would, without installing anything on this machine:
#   - lists each package's contents and runs lintian on them: no error, no warning;
#   - checks that each program's manual page names every option of its --help, and that
#     the bash completions offer the options and commands;
#   - unpacks request-server into a temporary root with dpkg -x, runs its postinst there (the
#     commands that would change this machine recorded instead) and checks that it makes
#     the folders the packaged config names, checks the packaged example config (also with
#     a setting appended), starts the packaged program with it, publishes a client with the
#     packaged `publish`, asks the version and downloads the client with the packaged
#     ns-cli, scrapes the metrics and checks them with promtool, runs the packaged
#     updater's launcher for a scratch user, who gets a client folder of their own with the
#     new client in it, stops the server;
#   - verifies the unit file with systemd-analyze where it is available;
#   - builds tests/consumer with pkg-config against the unpacked nsengine-dev.
# BUILD_DIR (default: build) names the built tree; the packages land in BUILD_DIR/packages.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh build package
dir=${BUILD_DIR:-build}
version=$(sed -n 's/^project([a-z_]* VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

rm -rf "$dir/packages"
(cd "$dir" && cpack -G DEB -B packages >/dev/null)
for deb in "$dir"/packages/*.deb; do
  echo "== $(basename "$deb")"
  dpkg-deb --field "$deb" Package Version Depends
  dpkg -c "$deb"
done

echo "== lintian"
lintian --fail-on error,warning "$dir"/packages/*.deb

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

root="$work/root"
dpkg -x "$dir"/packages/request-server_*.deb "$root"
bin="$root/usr/bin"
config="$root/etc/request-server/request-server.ini"
test -f "$root/usr/lib/systemd/system/request-server.service"

uroot="$work/updater"
dpkg -x "$dir"/packages/lumox-updater_*.deb "$uroot"

echo "== manual pages and completions"
for page in ns-cli request-server; do test -f "$root/usr/share/man/man1/$page.1.gz"; done
scripts/check-man-pages.sh "$bin" "$root/usr/share/man" ns-cli request-server
scripts/check-man-pages.sh "$uroot/usr/lib/lumox" "$uroot/usr/share/man" lumox-updater
# What bash offers after the words typed so far: FILE FUNCTION WORD...
complete_words() {
  bash -c 'source "$1"; fn=$2; shift 2; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); "$fn"
    echo "${COMPREPLY[*]}"' _ "$@"
}
completions="$root/usr/share/bash-completion/completions"
[ "$(complete_words "$completions/ns-cli" _ns_cli "$bin/ns-cli" --ho)" = "--hold --host" ]
[ "$(complete_words "$completions/ns-cli" _ns_cli "$bin/ns-cli" -q un)" = "unlock unique-id" ]
[ "$(complete_words "$completions/ns-cli" _ns_cli "$bin/ns-cli" --wait "")" = "block loop" ]
[ "$(complete_words "$completions/request-server" _request_server "$bin/request-server" \
  --check)" = "--check-config" ]
[ "$(complete_words "$completions/request-server" _request_server "$bin/request-server" pu)" = \
  "publish pubkey" ]

echo "== version"
[ "$("$bin/request-server" --version)" = "request-server $version" ]
[ "$("$bin/ns-cli" --version)" = "ns-cli $version" ]

echo "== the maintainer script makes the folders the packaged config names"
# Run as dpkg would run it into the unpacked root, with the commands that would change this
# machine (its users, owners and systemd) recorded instead.
dpkg-deb -e "$dir"/packages/request-server_*.deb "$work/control"
stubs="$work/stubs"
mkdir -p "$stubs"
for command in getent adduser chown systemctl; do
  printf '#!/bin/sh\necho %s "$@" >>"%s"\n' "$command" "$work/calls" >"$stubs/$command"
  chmod +x "$stubs/$command"
done
PATH="$stubs:$PATH" DPKG_ROOT="$root" "$work/control/postinst" configure
for folder in /srv/lumox /var/lib/request-server; do
  test -d "$root$folder" || { echo "postinst made no $folder" >&2; exit 1; }
  grep -qx "chown request-server:request-server $root$folder" "$work/calls" ||
    { echo "postinst left $folder unowned by the service user" >&2; cat "$work/calls" >&2; exit 1; }
done
# The served folder is the config's root and the one the unit mounts read-only.
grep -qx 'root = /srv/lumox' "$config"
grep -qx 'ReadOnlyPaths=-/srv/lumox' "$root/usr/lib/systemd/system/request-server.service"
# A second configure leaves folders that are there as they are.
: >"$work/calls"
PATH="$stubs:$PATH" DPKG_ROOT="$root" "$work/control/postinst" configure
if grep -q '^chown' "$work/calls"; then echo "postinst changed existing folders" >&2; exit 1; fi

echo "== the packaged config, as installed"
# Its paths moved into the unpacked root; nothing else changed.
installed="$work/request-server.ini"
sed -e "s|/srv/lumox|$root/srv/lumox|" -e "s|/var/lib/request-server|$root/var/lib/request-server|" \
  "$config" >"$installed"
"$bin/request-server" --check-config --config "$installed"
# A setting appended to it is a setting, not a client version.
cp "$installed" "$work/appended.ini"
echo "max-connections = 10" >>"$work/appended.ini"
"$bin/request-server" --check-config --config "$work/appended.ini" >"$work/appended.out"
"$bin/request-server" --check-config --config "$installed" | cmp - "$work/appended.out"

echo "== the packaged config, on a scratch served folder"
served="$work/srv"
mkdir -p "$served"
set +e
"$bin/request-server" --check-config --config "$installed" --root "$work/missing" 2>/dev/null
status=$?
set -e
[ "$status" -eq 2 ] || { echo "check-config of a missing folder: status $status" >&2; exit 1; }
"$bin/request-server" --check-config --config "$installed" --root "$served"

head -c 300000 /dev/urandom >"$work/client-2.0"
head -c 200000 /dev/urandom >"$work/client-2.1"
"$bin/request-server" publish --root "$served" --name LUMOX.EXE --from "$work/client-2.0" \
  --version LUMOX=2.0

"$bin/request-server" --config "$installed" --bind 127.0.0.1 --port 0 --root "$served" \
  --database "$work/request-server.db" --log-file "$work/server.log" --metrics 127.0.0.1:0 >"$work/stdout" &
server_pid=$!
for _ in $(seq 100); do
  grep -q '^listening on' "$work/stdout" 2>/dev/null && break
  sleep 0.1
done
port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$work/stdout")
[ -n "$port" ] || { cat "$work/server.log" >&2; exit 1; }
echo "listening on port $port"

echo "== version query and download"
[ "$("$bin/ns-cli" --port "$port" version LUMOX)" = "2.0" ]
"$bin/request-server" publish --root "$served" --name LUMOX.EXE --from "$work/client-2.1" \
  --version LUMOX=2.1
[ "$("$bin/ns-cli" --port "$port" version LUMOX)" = "2.1" ]
"$bin/ns-cli" --port "$port" --quiet --output "$work/got" get LUMOX.EXE
cmp "$work/got" "$work/client-2.1"

echo "== metrics"
metrics=$(sed -n 's|.*metrics on \(http://[^ ]*\).*|\1|p' "$work/server.log" | head -1)
curl -fsS "$metrics" >"$work/metrics"
grep -E '^request_server_requests_total\{type="#FILESERV"\} [1-9]' "$work/metrics"
grep -E '^request_server_file_bytes_total 200000$' "$work/metrics"
[ "$(curl -fsS "${metrics%/metrics}/health")" = ok ]
promtool check metrics <"$work/metrics"

echo "== the updater's launcher, for a user of its own"
# The client the updater starts: it leaves a mark in its folder.
printf '#!/bin/sh\ntouch "$(dirname "$0")/client-ran"\n' >"$work/client-3.0"
"$bin/request-server" publish --root "$served" --name LUMOX.EXE --from "$work/client-3.0" \
  --version LUMOX=3.0
printf 'Server Port=%s\n' "$port" >>"$uroot/etc/lumox/CliConfig.ini"
home="$work/home"
folder="$home/.local/share/lumox"
mkdir -p "$home"
[ "$(HOME="$home" "$uroot/usr/bin/lumox-updater" --version)" = "lumox-updater $version" ]
[ ! -e "$folder" ] || { echo "--version made a client folder" >&2; exit 1; }
HOME="$home" XDG_DATA_HOME='' DISPLAY='' WAYLAND_DISPLAY='' \
  "$uroot/usr/bin/lumox-updater" --headless
cmp "$folder/lumox-updater" "$uroot/usr/lib/lumox/lumox-updater"
cmp "$folder/lumox.exe" "$work/client-3.0"
grep -qx 'Version=3.0' "$folder/CliConfig.ini"
for _ in $(seq 100); do [ -e "$folder/client-ran" ] && break; sleep 0.1; done
test -e "$folder/client-ran"
# The system's template is left as it was; the user's folder has its own copy.
! grep -q '^Version=' "$uroot/etc/lumox/CliConfig.ini"

kill -TERM "$server_pid"
wait "$server_pid"
server_pid=
grep -q 'versions served: LUMOX=2.0' "$work/server.log"
grep -q 'access user=- remote=127.0.0.1:[0-9]* file=LUMOX.EXE bytes=200000 .*result=complete' \
  "$work/server.log"

echo "== unit file"
if command -v systemd-analyze >/dev/null; then
  # The unit as installed, its programs where the package put them.
  unit="$work/request-server.service"
  sed "s|/usr/bin/request-server|$bin/request-server|g" \
    "$root/usr/lib/systemd/system/request-server.service" >"$unit"
  systemd-analyze verify "$unit"
else
  echo "systemd-analyze not available: unit not verified"
fi

echo "== nsengine-dev with pkg-config"
dev="$work/dev"
dpkg -x "$dir"/packages/nsengine-dev_*.deb "$dev"
pc=$(find "$dev" -name nsengine.pc -print -quit)
# shellcheck disable=SC2046
c++ -o "$work/consumer" tests/consumer/Consumer.cpp \
  $(PKG_CONFIG_PATH="$(dirname "$pc")" pkg-config --cflags --libs nsengine)
"$work/consumer"
echo "packages ok"
