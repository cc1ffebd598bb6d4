#!/bin/sh
# lumox-updater: runs the packaged updater from the user's own client folder, where it can
# read CliConfig.ini and write lumox.exe beside itself (see lumox-updater(1)).
set -e
here=$(dirname "$0")
packaged="$here/../lib/lumox/lumox-updater"

# Help, the version and a wrong command line are the updater's to answer, with no folder made.
for arg in "$@"; do
  [ "$arg" = --headless ] || exec "$packaged" "$@"
done

folder=${LUMOX_HOME:-${XDG_DATA_HOME:-$HOME/.local/share}/lumox}
mkdir -p "$folder"
if ! cmp -s "$packaged" "$folder/lumox-updater"; then
  # Replaced by a rename, so that an updater still running keeps its file.
  cp "$packaged" "$folder/.lumox-updater.new"
  chmod 0755 "$folder/.lumox-updater.new"
  mv -f "$folder/.lumox-updater.new" "$folder/lumox-updater"
fi
if [ ! -e "$folder/CliConfig.ini" ]; then
  config="$here/../../etc/lumox/CliConfig.ini"
  [ -f "$config" ] || config=/etc/lumox/CliConfig.ini
  [ -f "$config" ] && cp "$config" "$folder/CliConfig.ini"
fi
exec "$folder/lumox-updater" "$@"
