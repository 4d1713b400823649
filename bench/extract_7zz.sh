#!/bin/sh
# Extracts the selected items of every package with 7zz: one 7zz call per
# package, at most JOBS at a time.
#   extract_7zz.sh JOBS MODE OUTDIR TASKS
# MODE is "x" (extract into OUTDIR) or "t" (test: decompress and check, write
# nothing). TASKS has one line "<package>\t<list file>" per package, as
# select_items.py writes it. -spd: the list holds plain names, no wildcards.
set -eu
jobs="$1" mode="$2" out="$3" tasks="$4"
export ASHVEIL_BENCH_MODE="$mode" ASHVEIL_BENCH_OUT="$out"
# Two 7zz calls that both create the output folder race, and the loser fails
# ("Cannot create output directory ... File exists"): it exists beforehand.
[ "$mode" = t ] || mkdir -p "$out"
tr '\t\n' '\0\0' <"$tasks" | xargs -0 -n 2 -P "$jobs" sh -c '
  if [ "$ASHVEIL_BENCH_MODE" = t ]; then
    exec 7zz t -bso0 -bsp0 -spd "$1" "@$2"
  fi
  exec 7zz x -y -bso0 -bsp0 -spd "-o$ASHVEIL_BENCH_OUT" "$1" "@$2"' sh
