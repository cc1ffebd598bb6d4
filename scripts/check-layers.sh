#!/usr/bin/env bash
# Checks the include graph against the layers of docs/architecture.md: a file includes only
# headers of its own folder and of the folders below it. Prints every include that runs up
# (or sideways) and exits 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each folder and the folders it may include from (besides itself).
declare -A allowed=(
  [system]=""
  [encoding]="system"
  [wire]="system encoding"
  [platform]="system encoding wire"
  [work]="system encoding wire platform"
  [transport]="system encoding wire platform work"
  [request]="system encoding wire platform work transport"
  [fileclient]="system encoding wire platform work transport request"
  [desktop]="system"
  [app]="system encoding wire platform work transport request fileclient desktop"
  [tools]="system encoding wire platform work transport request fileclient"
  # The server speaks the wire format only; of the client it includes the in-process link's
  # plain interface (request/InProcessLink.h), checked below.
  [server]="system encoding wire"
)

status=0
for folder in "${!allowed[@]}"; do
  [ -d "$folder" ] || continue
  while IFS= read -r line; do
    file=${line%%:*}
    target=$(sed -E 's/.*#include "([^/"]+)\/.*/\1/' <<<"$line")
    header=$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"$line")
    [ "$target" = "$folder" ] && continue
    [[ " ${allowed[$folder]} " == *" $target "* ]] && continue
    [ "$folder" = server ] && [ "$header" = request/InProcessLink.h ] && continue
    echo "$file includes $header: $target is not below $folder"
    status=1
  done < <(grep -rHE '^#include "[^/"]+/' "$folder" --include='*.h' --include='*.cpp' || true)
done
[ "$status" -eq 0 ] && echo "check-layers: every include runs down the layers"
exit "$status"
