#!/bin/sh
# Lists every package of a folder with 7zz (names only: -ba leaves out the
# headers and totals), one 7zz call per package, at most JOBS at a time.
#   list_7zz.sh JOBS FOLDER
set -eu
jobs="$1" folder="$2"
find "$folder" -name '*.pkg' -type f -print0 | sort -z | xargs -0 -n 1 -P "$jobs" sh -c '
  exec 7zz l -ba "$1" >/dev/null' sh
