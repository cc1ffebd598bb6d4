#!/usr/bin/env bash
# Checks that the manual page of each program names every option its --help names.
# Usage: scripts/check-man-pages.sh BIN_DIR MAN_DIR PROGRAM...
#   BIN_DIR holds the programs, MAN_DIR their pages as PROGRAM.1.gz (or man1/PROGRAM.1.gz).
set -euo pipefail
bin=$1 man=$2
shift 2
status=0
for program in "$@"; do
  page="$man/$program.1.gz"
  [ -f "$page" ] || page="$man/man1/$program.1.gz"
  [ -f "$page" ] || { echo "$program: no manual page in $man" >&2; status=1; continue; }
  # The page as text: roff's escaped dashes and font changes taken out.
  text=$(zcat "$page" | sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/\\f(..//g' -e 's/\\[,/]//g')
  options=$("$bin/$program" --help | grep -oE -e '(^|[ ,])--?[a-zA-Z][a-z-]*' |
    sed 's/^[ ,]*//' | sort -u)
  [ -n "$options" ] || { echo "$program: --help names no option" >&2; status=1; }
  for option in $options; do
    grep -qE -e "(^|[^a-z-])$option([^a-z-]|\$)" <<<"$text" ||
      { echo "$program: $option is in --help but not in its manual page" >&2; status=1; }
  done
done
exit $status
