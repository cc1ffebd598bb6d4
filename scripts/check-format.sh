#!/usr/bin/env bash
# Checks every tracked C++ source against .clang-format with the pinned clang-format-14.
#   scripts/check-format.sh         names the files that are off; exits 1 when there are any
#   scripts/check-format.sh --fix   reformats those files in place
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0
for arg in "$@"; do
  case "$arg" in
    --fix) fix=1 ;;
    *) echo "usage: $0 [--fix]" >&2; exit 2 ;;
  esac
done

scripts/install-deps.sh format
# Another version formats some constructs differently; only this one decides.
format=clang-format-14

# Fuzz seeds are data, not sources.
mapfile -d '' files < <(git ls-files -z -- '*.h' '*.cpp' ':(exclude)fuzz/seeds/**')
if [ ${#files[@]} -eq 0 ]; then
  echo "check-format: no tracked sources found (is this a git checkout?)" >&2
  exit 2
fi

# One run over all files; each off line is reported as "<file>:<line>:<col>: error: code
# should be clang-formatted [-Wclang-format-violations]".
status=0
report=$("$format" --dry-run -Werror "${files[@]}" 2>&1) || status=$?
mapfile -t off < <(printf '%s\n' "$report" |
  sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' | sort -u)
if [ "$status" -ne 0 ] && [ ${#off[@]} -eq 0 ]; then
  printf '%s\n' "$report" >&2
  echo "check-format: $format failed" >&2
  exit 2
fi

if [ ${#off[@]} -eq 0 ]; then
  echo "check-format: ${#files[@]} files formatted"
  exit 0
fi
if [ "$fix" -eq 1 ]; then
  "$format" -i "${off[@]}"
  printf 'reformatted: %s\n' "${off[@]}"
  exit 0
fi
printf 'not formatted: %s\n' "${off[@]}"
echo "check-format: ${#off[@]} of ${#files[@]} files are off; scripts/check-format.sh --fix reformats them" >&2
exit 1
