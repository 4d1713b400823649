#!/usr/bin/env bash
# The floor under the installer's run on this machine: the folders and files
# one run writes, made again by a small C program (bench/fs_floor.c) with the
# installer's system calls and nothing else (no archive, no patching, no
# record), on one thread and on as many threads as the machine has cores;
# once as the installer saves (a temporary file moved into place), once
# written in place as 7zz does. Timed in alternating rounds beside the
# installer itself.
#
#   bench/run.sh [--realistic] ...            # once, to build and generate the fixture
#   bench/fs_floor.sh [--realistic] [--runs N] [--warmup N]
#
#   --runs N     timed rounds (default 8); a round runs every command once, in turn
#   --warmup N   untimed rounds before them (default 1)
#
# Results go to build/bench/floor/ (ASHVEIL_BENCH_DIR overrides build/bench):
# summary.md with the table, files.txt with the files written (size and path).
set -euo pipefail

top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="${ASHVEIL_BENCH_DIR:-$top/build/bench}"
runs=8
warmup=1
fixture="$work/fixture"
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --warmup) warmup="$2"; shift 2 ;;
    --realistic) fixture="$work/fixture-realistic"; shift ;;
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done

log() { printf '[bench-floor] %s\n' "$*" >&2; }
for tool in cc python3 hyperfine; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/bootstrap)" >&2; exit 2; }
done
prog="$work/prog/ashveil"
[ -x "$prog" ] && [ -f "$fixture/manifest.json" ] || { echo "run bench/run.sh first" >&2; exit 2; }
source "$top/bench/common.sh"
client="$fixture/client"
target="$(fixture_target "$fixture")"
out="$work/floor"
mkdir -p "$out"

log "building bench/fs_floor.c"
cc -O2 -pthread -o "$out/fs_floor" "$top/bench/fs_floor.c"

# The files of one run (bench/common.sh: run_file_list).
log "listing the files of one installer run"
rm -rf "$target" && mkdir -p "$target"
"$prog" --wot-path="$client" "${colours[@]}" --no-progress
run_file_list "$target" >"$out/files.txt"
files="$(wc -l <"$out/files.txt")"
folders="$(list_folder_count "$out/files.txt")"
log "$files files in $folders folders"

# The floor's folder lies beside the installer's, on the same file system.
floor_root="$(dirname "$target")/fs-floor"
install_prep="rm -rf $(q "$target") && mkdir -p $(q "$target")"
floor_prep="rm -rf $(q "$floor_root") && mkdir -p $(q "$floor_root")"
install_cmd="$(q "$prog") --wot-path=$(q "$client") ${colours[*]} --no-progress"
floor() { printf '%s %s %s %s %s' "$(q "$out/fs_floor")" "$1" "$2" "$(q "$out/files.txt")" "$(q "$floor_root")"; }
cores="$(nproc)"
cmds=(-n "installer" -p "$install_prep" "$install_cmd"
      -n "floor: saved as the installer does, 1 thread" -p "$floor_prep" "$(floor save 1)"
      -n "floor: saved as the installer does, $cores threads" -p "$floor_prep" "$(floor save "$cores")"
      -n "floor: written in place, 1 thread" -p "$floor_prep" "$(floor inplace 1)"
      -n "floor: written in place, $cores threads" -p "$floor_prep" "$(floor inplace "$cores")")

log "timing ($warmup warm-up and $runs timed rounds; a round runs every command once, in turn)"
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
time_rounds "$out/hyperfine.json" "$warmup" "$runs" "${cmds[@]}"
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"
rm -rf "$floor_root"

{
  echo "File system floor: the $files files in $folders folders of one run (all six items); $runs alternating"
  echo "rounds; load average $load_before before, $load_after after."
  echo
  rounds_table "$out/hyperfine.json"
} >"$out/summary.md"
cat "$out/summary.md"
