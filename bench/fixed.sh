#!/usr/bin/env bash
# Measures the fixed cost of one install run: the native release `ashveil`
# and `Ashveil.exe` (win64) under wine64, with all six items but package lists
# that name no package (the fixture's lists cut to their comment lines), on a
# real but small client (the fixture's client files, hard-linked, with a
# res_mods folder of its own). Such a run still does everything a run does
# besides the packages: start, locate the client and read its version, place
# and load the archive library, write the six textures and the install
# record, read the three lists, write the run log, exit.
#
#   bench/run.sh [--realistic] ...   # once, for the release build and the fixture
#   bench/fixed.sh [--realistic] [--runs N] [--warmup N] [--no-wine]
#
#   --runs N     timed rounds (default 10); a round runs every command once, in turn
#   --warmup N   untimed rounds before them (default 2)
#   --no-wine    the native program only
#
# Timed beside the runs, as floors and differences: /bin/true (a process
# start), `ashveil --help` (the program's start and exit), the native run with
# the system's 7z.so and with its own library copy (ASHVEIL_IGNORE_SYSTEM_7Z=1),
# `wine64 cmd /c exit` (Wine's start with a running wineserver) and
# Ashveil.exe with its own library copy and with 7za.dll beside it, and with
# its own copy once more after Wine's desktop process (explorer.exe, started
# by the program's first window call and ended a few seconds after the last
# program) has ended, as for a single run. Then one
# native run under `strace -f -ttt` split into its steps
# (bench/fixed_phases.py), the system call counts (strace -c -f) and CPU
# counters (perf stat) where those tools are installed.
#
# Results go to build/bench/fixed/ (ASHVEIL_BENCH_DIR overrides build/bench);
# ASHVEIL_WINEPREFIX names another Wine prefix than ~/.cache/ashveil-wine.
set -euo pipefail

top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="${ASHVEIL_BENCH_DIR:-$top/build/bench}"
fixture="$work/fixture"
runs=10
warmup=2
wine=1
while [ $# -gt 0 ]; do
  case "$1" in
    --realistic) fixture="$work/fixture-realistic"; shift ;;
    --runs) runs="$2"; shift 2 ;;
    --warmup) warmup="$2"; shift 2 ;;
    --no-wine) wine=0; shift ;;
    -h|--help) sed -n '2,31p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
log() { printf '[bench-fixed] %s\n' "$*" >&2; }
source "$top/bench/common.sh"
program="$work/release/installer/ui/ashveil"
[ -x "$program" ] && [ -f "$fixture/manifest.json" ] || { echo "run bench/run.sh first (with --realistic for that fixture)" >&2; exit 2; }
tools=(python3 hyperfine)
[ "$wine" = 1 ] && tools+=(cmake /usr/lib/wine/wine64 /usr/lib/wine/wineserver)
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/bootstrap)" >&2; exit 2; }
done
export HOME="${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}"

out="$work/fixed"
rm -rf "$out"
mkdir -p "$out/native" "$out/win" "$out/win-dll"

# ---- a small client of our own: the fixture's files, hard-linked ----
client="$out/client"
version="$(basename "$(fixture_target "$fixture")")"
mkdir -p "$client/res_mods/$version"
for entry in "$fixture/client"/*; do
  [ "$(basename "$entry")" = res_mods ] || cp -al "$entry" "$client/"
done
target="$client/res_mods/$version"

# ---- lists that name no package: the fixture's own, comment lines only ----
for list in CrashTanks.cfg MapTanks.cfg Trains.cfg; do
  if [ -f "$fixture/lists/$list" ]; then grep '^#' "$fixture/lists/$list" || true; fi >"$out/native/$list"
done
cp "$program" "$out/native/"

native_log="$out/native.log"
native_args="--wot-path=$(q "$client") ${colours[*]} --no-progress --log=$(q "$native_log")"
native_cmd="$(q "$out/native/ashveil") $native_args"
prep="rm -rf $(q "$target") && mkdir -p $(q "$target")"

# What a run must leave: six textures, the record, no model file, a log that ends well.
check_output() {  # $1: name, $2: log file
  local dds models
  dds="$(find "$target" -type f -name '*.dds' | wc -l)"
  models="$(find "$target" -type f \( -name '*.visual' -o -name '*.visual_processed' \) | wc -l)"
  [ "$dds" -eq 6 ] && [ "$models" -eq 0 ] && [ -f "$target/Ashveil-install-record.txt" ] ||
    { echo "$1 left $dds textures and $models model files in $target (6 and 0 expected, with the record)" >&2; exit 1; }
  tail -n 1 "$2" | grep -q 'exit code: 0' || { echo "$1: its run log $2 does not end with exit code 0" >&2; exit 1; }
}
log "checking a native run"
sh -c "$prep" && sh -c "$native_cmd" || { echo "the native program failed (exit code $?)" >&2; exit 1; }
check_output "the native program" "$native_log"

# hyperfine takes a preparation for every command or for none: "true" where none is needed.
cmds=(-n "process start floor (/bin/true)" -p true /bin/true
      -n "ashveil --help (program start and exit)" -p true "$(q "$out/native/ashveil") --help >/dev/null")
if [ -f /usr/lib/p7zip/7z.so ]; then
  cmds+=(-n "ashveil, lists with no package, system 7z.so" -p "$prep" "env -u ASHVEIL_IGNORE_SYSTEM_7Z $native_cmd")
fi
cmds+=(-n "ashveil, lists with no package, own library copy" -p "$prep" "ASHVEIL_IGNORE_SYSTEM_7Z=1 $native_cmd")

if [ "$wine" = 1 ]; then
  export WINEPREFIX="${ASHVEIL_WINEPREFIX:-$HOME/.cache/ashveil-wine}"
  export WINEDEBUG=-all
  [ -d "$WINEPREFIX" ] || { echo "no Wine prefix at $WINEPREFIX (run scripts/bootstrap)" >&2; exit 2; }
  log "building the Windows program (win64)"
  (cd "$top" && cmake --preset win64 >/dev/null && cmake --build build/win64 --target Ashveil -j"$(nproc)" >/dev/null)
  cp "$top/build/win64/installer/ui/Ashveil.exe" "$out/native"/*.cfg "$out/win/"
  cp "$top/build/win64/installer/ui/Ashveil.exe" "$out/native"/*.cfg "$out/win-dll/"
  deps="${ASHVEIL_DEPS:-$HOME/.cache/ashveil-deps}"
  dll="$deps/x86_64-w64-mingw32/bin/7za.dll"
  [ -f "$dll" ] || { echo "no $dll (run scripts/bootstrap)" >&2; exit 2; }
  cp "$dll" "$out/win-dll/"
  win_log="$out/win.log"
  win_args="$(q "--wot-path=$(win_path "$client")") ${colours[*]} --no-progress --no-error $(q "--log=$(win_path "$win_log")")"
  win_cmd="/usr/lib/wine/wine64 $(q "$out/win/Ashveil.exe") $win_args"
  win_dll_cmd="/usr/lib/wine/wine64 $(q "$out/win-dll/Ashveil.exe") $win_args"
  # One wineserver for all runs, so each run pays no prefix start-up; one
  # that was running already (wineserver -p then exits 2) is left running.
  if /usr/lib/wine/wineserver -p 2>/dev/null; then
    trap '/usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
  fi
  /usr/lib/wine/wine64 wineboot </dev/null >/dev/null 2>&1 || true
  log "checking the Windows program's runs"
  sh -c "$prep" && sh -c "$win_cmd" || { echo "Ashveil.exe failed (exit code $?)" >&2; exit 1; }
  check_output "Ashveil.exe" "$win_log"
  sh -c "$prep" && sh -c "$win_dll_cmd" || { echo "Ashveil.exe with 7za.dll beside it failed (exit code $?)" >&2; exit 1; }
  check_output "Ashveil.exe with 7za.dll beside it" "$win_log"
  # The program's first window call makes Wine start its desktop process
  # (explorer.exe /desktop), which ends a few seconds after the prefix's last
  # program: runs in quick succession find it running, a single run does not.
  # The cold variant waits for it to end before each run.
  desktop_gone="$out/wait-desktop-gone.sh"
  cat >"$desktop_gone" <<'SH'
#!/bin/sh
# Waits (at most 30 s) until no explorer.exe of the Wine prefix $1 runs.
i=0
while [ "$i" -lt 300 ]; do
  found=0
  for p in $(pgrep -f 'explorer\.exe' 2>/dev/null); do
    tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$1" && found=1
  done
  [ "$found" = 0 ] && exit 0
  sleep 0.1
  i=$((i + 1))
done
echo "the desktop process of the Wine prefix $1 did not end" >&2
exit 1
SH
  chmod +x "$desktop_gone"
  cmds+=(-n "wine64 cmd /c exit (Wine start floor)" -p true "/usr/lib/wine/wine64 cmd /c exit"
         -n "Ashveil.exe under wine64, lists with no package, own library copy" -p "$prep" "$win_cmd"
         -n "Ashveil.exe under wine64, lists with no package, 7za.dll beside it" -p "$prep" "$win_dll_cmd"
         -n "Ashveil.exe under wine64, lists with no package, own library copy, Wine desktop not running" \
         -p "$prep && $(q "$desktop_gone") $(q "$WINEPREFIX")" "$win_cmd")
fi

log "timing ($warmup warm-up and $runs timed rounds; a round runs every command once, in turn)"
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
time_rounds "$out/hyperfine.json" "$warmup" "$runs" "${cmds[@]}"
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

{
  echo "Fixed cost of one run: all six items, lists that name no package; $runs alternating rounds;"
  echo "load average $load_before before, $load_after after."
  echo
  rounds_table "$out/hyperfine.json"
} >"$out/summary.md"

# ---- where the native run's time goes ----
copy_median_ms="$(python3 - "$out/hyperfine.json" <<'PY'
import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    if r["command"].startswith("ashveil,") and r["command"].endswith("own library copy"):
        print(f"{r['median'] * 1000:.3f}")
PY
)"
native_argv=(--wot-path="$client" "${colours[@]}" --no-progress --log="$native_log")
if command -v strace >/dev/null; then
  sh -c "$prep"
  strace -f -ttt -E ASHVEIL_IGNORE_SYSTEM_7Z=1 -o "$out/trace.txt" "$out/native/ashveil" "${native_argv[@]}"
  sh -c "$prep"
  strace -f -c -E ASHVEIL_IGNORE_SYSTEM_7Z=1 -o "$out/syscalls.txt" "$out/native/ashveil" "${native_argv[@]}"
  {
    echo
    echo "Steps of one native run with its own library copy (strace -f -ttt; the last column applies each"
    echo "step's share to the untraced median of $copy_median_ms ms):"
    echo
    python3 "$top/bench/fixed_phases.py" "$out/trace.txt" --client "$client" --target "$target" \
      --log "$native_log" --wall-ms "$copy_median_ms"
    echo
    echo "System calls of that run (strace -c -f, the most frequent):"
    echo
    echo '```'
    head -n 2 "$out/syscalls.txt"
    sed -n '3,$p' "$out/syscalls.txt" | grep -v -- '------' | grep -v ' total$' | sort -k4,4nr | head -n 12
    tail -n 1 "$out/syscalls.txt"
    echo '```'
  } >>"$out/summary.md"
else
  echo "strace is not installed: no split into steps" >>"$out/summary.md"
fi
if command -v perf >/dev/null && perf stat -e task-clock true >/dev/null 2>&1; then
  sh -c "$prep"
  perf_stat() {  # $1: name, $2: ASHVEIL_IGNORE_SYSTEM_7Z (empty: unset), then the command
    local name="$1" ignore="$2"
    shift 2
    local envs=(-u ASHVEIL_IGNORE_SYSTEM_7Z)
    [ -n "$ignore" ] && envs=("ASHVEIL_IGNORE_SYSTEM_7Z=$ignore")
    env "${envs[@]}" perf stat -r 20 -x, -o "$out/perf.txt" -e task-clock,page-faults,context-switches "$@" \
      >/dev/null 2>&1 || return 0
    python3 - "$name" "$out/perf.txt" <<'PY'
import sys
name, path = sys.argv[1:]
vals = {}
for line in open(path):
    parts = line.strip().split(",")
    if len(parts) > 3 and not line.startswith("#"):
        vals[parts[2]] = parts[0]
print(f"| {name} | {float(vals.get('task-clock', 'nan')):.2f} ms | {vals.get('page-faults', '?')} | "
      f"{vals.get('context-switches', '?')} |")
PY
  }
  {
    echo
    echo "CPU counters (perf stat, mean of 20 runs; the install runs write into a target left from the"
    echo "run before, so the textures and the record are replaced):"
    echo
    echo "| command | CPU (task-clock) | page faults | context switches |"
    echo "|---|---|---|---|"
    perf_stat "/bin/true" "" /bin/true
    perf_stat "ashveil --help" "" "$out/native/ashveil" --help
    if [ -f /usr/lib/p7zip/7z.so ]; then
      perf_stat "ashveil, system 7z.so" "" "$out/native/ashveil" "${native_argv[@]}"
    fi
    perf_stat "ashveil, own library copy" 1 "$out/native/ashveil" "${native_argv[@]}"
  } >>"$out/summary.md"
fi
cat "$out/summary.md"
