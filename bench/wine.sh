#!/usr/bin/env bash
# Times the Windows program (Ashveil.exe of the win64 build) under wine64 on
# the fixture bench/run.sh prepared, against 7-Zip's own Windows console
# program (7zz.exe, x86_64, bench/build_7zz_exe.sh) extracting the very model
# files the installer writes under the same Wine prefix, and beside the native
# program on the same fixture. Checks that the Windows and native programs
# write the same files byte for byte and that 7zz.exe writes the same set of
# files. Wine's file creation is no stand-in for Windows': the figures show a
# regression of the Windows file path and how the program compares with
# another Windows program on the same path, not how it runs on Windows.
#
#   bench/run.sh [--realistic] ...        # once, to build and generate the fixture
#   bench/wine.sh [--realistic] [--runs N] [--warmup N] [--floor] [--wotmod] [--cpus LIST]
#
#   --runs N     timed rounds (default 5); a round runs every command once, in turn
#   --warmup N   untimed rounds before them (default 1)
#   --floor      time the file system floor under wine64 too (below)
#   --wotmod     time `Ashveil.exe --wotmod` (win64) too: the package form,
#                goal at most 0.2 x 7zz.exe; with --floor the loose form is
#                held to at most 1.7 x the floor's whole-file row
#   --cpus LIST  every command runs under `taskset -c LIST` (say 0,1)
#
# 7zz.exe runs as one process over all packages: the packages in a list for
# -ai@, the selected items (bench/select_items.py, as the native comparison
# in bench/run.sh) in a list for -i@, `x -y -o<dir>`, paths in Windows form.
# Where this machine runs 32-bit code (~/.cache/ashveil-deps/runs-32bit holds
# 1 and /usr/lib/wine/wine exists), the win32 pair (Ashveil.exe of the win32
# build, 7zz.exe i686) is timed too under /usr/lib/wine/wine; elsewhere a line
# says it is skipped.
#
# With --floor, bench/fs_floor_win.c (built with x86_64-w64-mingw32-gcc) makes
# the folders and files of one native run (the list bench/fs_floor.sh makes)
# again with the Windows build's file calls and nothing else, under wine64 in
# a fresh folder beside the installer's, on drive Z: as Ashveil.exe's run:
# saved as the installer does and written in place, on one thread and on as
# many as the machine has cores, in the same rounds. What Wine's own file
# calls cost for this file set, against the goal of Ashveil.exe at most 0.3 x
# 7zz.exe; its files are checked once against the list (paths and sizes).
#
# Builds the win64 (and win32) preset's Ashveil.exe and the 7zz.exe programs
# when needed (scripts/bootstrap sets up MinGW, the 7-Zip source and the Wine
# prefix; ASHVEIL_WINEPREFIX names another prefix). Results go to
# build/bench/wine/ (ASHVEIL_BENCH_DIR overrides build/bench).
set -euo pipefail

top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="${ASHVEIL_BENCH_DIR:-$top/build/bench}"
fixture="$work/fixture"
runs=5
warmup=1
floor=0
wotmod=0
cpus=""
while [ $# -gt 0 ]; do
  case "$1" in
    --realistic) fixture="$work/fixture-realistic"; shift ;;
    --runs) runs="$2"; shift 2 ;;
    --warmup) warmup="$2"; shift 2 ;;
    --floor) floor=1; shift ;;
    --wotmod) wotmod=1; shift ;;
    --cpus) cpus="$2"; shift 2 ;;
    -h|--help) sed -n '2,44p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
log() { printf '[bench-wine] %s\n' "$*" >&2; }
source "$top/bench/common.sh"
manifest="$fixture/manifest.json"
[ -x "$work/release/installer/ui/ashveil" ] && [ -f "$manifest" ] || { echo "run bench/run.sh first (with --realistic for that fixture)" >&2; exit 2; }
for tool in cmake python3 hyperfine /usr/lib/wine/wine64 /usr/lib/wine/wineserver; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/bootstrap)" >&2; exit 2; }
done
if [ "$floor" = 1 ]; then
  command -v x86_64-w64-mingw32-gcc >/dev/null ||
    { echo "missing tool: x86_64-w64-mingw32-gcc (run scripts/bootstrap)" >&2; exit 2; }
fi

export HOME="${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}"
export WINEPREFIX="${ASHVEIL_WINEPREFIX:-$HOME/.cache/ashveil-wine}"
export WINEDEBUG=-all
[ -d "$WINEPREFIX" ] || { echo "no Wine prefix at $WINEPREFIX (run scripts/bootstrap)" >&2; exit 2; }
deps="${ASHVEIL_DEPS:-$HOME/.cache/ashveil-deps}"
win32=0
if [ "$(cat "$deps/runs-32bit" 2>/dev/null)" != 1 ]; then
  log "skipping the win32 pair (Ashveil.exe win32, 7zz.exe i686): this machine runs no 32-bit code ($deps/runs-32bit is not 1)"
elif [ ! -x /usr/lib/wine/wine ]; then
  log "skipping the win32 pair (Ashveil.exe win32, 7zz.exe i686): /usr/lib/wine/wine is not installed"
else
  win32=1
fi

log "building the Windows program (win64)"
(cd "$top" && cmake --preset win64 >/dev/null && cmake --build build/win64 --target Ashveil -j"$(nproc)" >/dev/null)
seven64="$("$top/bench/build_7zz_exe.sh" x86_64-w64-mingw32)"
if [ "$win32" = 1 ]; then
  log "building the Windows program (win32)"
  (cd "$top" && cmake --preset win32 >/dev/null && cmake --build build/win32 --target Ashveil -j"$(nproc)" >/dev/null)
  seven32="$("$top/bench/build_7zz_exe.sh" i686-w64-mingw32)"
fi

# Each program reads its package lists from its own folder: copies of them
# with this fixture's lists.
out="$work/wine${cpus:+-cpus${cpus//,/_}}"
pin=""
[ -n "$cpus" ] && pin="taskset -c $cpus "
rm -rf "$out"
mkdir -p "$out/prog" "$out/native"
cp "$top/build/win64/installer/ui/Ashveil.exe" "$fixture"/lists/*.cfg "$out/prog/"
cp "$work/release/installer/ui/ashveil" "$fixture"/lists/*.cfg "$out/native/"
if [ "$win32" = 1 ]; then
  mkdir -p "$out/prog32"
  cp "$top/build/win32/installer/ui/Ashveil.exe" "$fixture"/lists/*.cfg "$out/prog32/"
fi
native="$out/native/ashveil"
if [ "$floor" = 1 ]; then
  log "building bench/fs_floor_win.c (x86_64)"
  x86_64-w64-mingw32-gcc -O2 -municode -o "$out/fs_floor_win.exe" "$top/bench/fs_floor_win.c"
fi

client="$fixture/client"
target="$(fixture_target "$fixture")"
client_win="$(win_path "$client")"
win_args="$(q "--wot-path=$client_win") ${colours[*]} --no-progress --no-error"
win_cmd="${pin}/usr/lib/wine/wine64 $(q "$out/prog/Ashveil.exe") $win_args"
win32_cmd="${pin}/usr/lib/wine/wine $(q "$out/prog32/Ashveil.exe") $win_args"
native_cmd="$pin$(q "$native") --wot-path=$(q "$client") ${colours[*]} --no-progress"
prep="rm -rf $(q "$target") && mkdir -p $(q "$target")"
# The package form: its folder goes too, so every run writes its package anew.
wotmod_prep="rm -rf $(q "$target") $(q "$client/mods") && mkdir -p $(q "$target")"
# The floor's folder lies beside the installer's, on the same drive.
floor_root="$(dirname "$target")/fs-floor"
floor_list="$out/floor-files.txt"
floor_prep="rm -rf $(q "$floor_root") && mkdir -p $(q "$floor_root")"
floor_cmd() {  # $1: save or inplace, $2: threads
  printf '%s/usr/lib/wine/wine64 %s %s %s %s %s' "$pin" "$(q "$out/fs_floor_win.exe")" "$1" "$2" \
    "$(q "$(win_path "$floor_list")")" "$(q "$(win_path "$floor_root")")"
}
cores="$(${pin}nproc)"

# ---- 7zz.exe: one process over every package, with the items the installer picks ----
sel="$out/selection"
selected="$(python3 "$top/bench/select_items.py" --manifest "$manifest" --lists-dir "$fixture/lists" \
  --client "$client" --out "$sel")"
packages="$(wc -l <"$sel/tasks.txt")"
log "$selected model files in $packages packages"
# -ai@ names the packages, -i@ the items (applied to every package: the
# native comparison's per-package lists put together); -an because no
# archive name follows on the command line; -spd: plain names, no wildcards.
python3 - "$sel/tasks.txt" "$out/7zz-archives.txt" "$out/7zz-items.txt" <<'PY'
import sys
tasks, arcs_path, items_path = sys.argv[1:]
arcs, items, seen = [], [], set()
with open(tasks, encoding="utf-8") as f:
    for line in f:
        pkg, lst = line.rstrip("\n").split("\t")
        arcs.append("Z:" + pkg.replace("/", "\\"))
        with open(lst, encoding="utf-8") as g:
            for name in g.read().splitlines():
                name = name.replace("/", "\\")
                if name and name not in seen:
                    seen.add(name)
                    items.append(name)
for path, lines in ((arcs_path, arcs), (items_path, items)):
    with open(path, "w", encoding="utf-8", newline="\r\n") as f:
        f.write("\n".join(lines) + "\n")
PY
out7="$out/out-7zz"
x7_args="x -y -bso0 -bsp0 -spd -scsUTF-8 -an $(q "-ai@$(win_path "$out/7zz-archives.txt")") $(q "-i@$(win_path "$out/7zz-items.txt")") $(q "-o$(win_path "$out7")")"
x7_cmd="${pin}/usr/lib/wine/wine64 $(q "$seven64") $x7_args"
x7_32_cmd="${pin}/usr/lib/wine/wine $(q "${seven32:-}") $x7_args"
x7_prep="rm -rf $(q "$out7")"

# One wineserver for all runs, so each run pays no prefix start-up; one that
# was running already (wineserver -p then exits 2) is left running.
if /usr/lib/wine/wineserver -p 2>/dev/null; then
  trap '/usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
fi
/usr/lib/wine/wine64 wineboot </dev/null >/dev/null 2>&1 || true

log "checking that the programs write the same files"
sh -c "$prep" && sh -c "$native_cmd"
rm -rf "$out/native-files" && cp -r "$target" "$out/native-files"
(cd "$out/native-files" && find . -type f ! -name '*.dds' ! -name 'Ashveil-install-record.txt' | sort) >"$out/files-native.txt"
[ "$(wc -l <"$out/files-native.txt")" -eq "$selected" ] ||
  { echo "the native program wrote $(wc -l <"$out/files-native.txt") model files, not $selected" >&2; exit 1; }
check_windows_program() {  # $1: command, $2: name
  sh -c "$prep" && sh -c "$1" || { echo "$2 failed (exit code $?)" >&2; exit 1; }
  # The install records differ in their file times and line ends only.
  diff -r -x Ashveil-install-record.txt "$out/native-files" "$target" >/dev/null ||
    { echo "$2 and the native program wrote different files: compare $out/native-files and $target" >&2; exit 1; }
}
check_7zz_exe() {  # $1: command, $2: name
  sh -c "$x7_prep" && sh -c "$1" || { echo "$2 failed (exit code $?)" >&2; exit 1; }
  # The same files as the installer's model files: 7zz.exe did extract them.
  (cd "$out7" && find . -type f | sort) >"$out/files-7zz-exe.txt"
  cmp -s "$out/files-native.txt" "$out/files-7zz-exe.txt" ||
    { echo "$2 wrote $(wc -l <"$out/files-7zz-exe.txt") files, not the installer's $selected: compare $out/files-native.txt and $out/files-7zz-exe.txt" >&2; exit 1; }
}
check_windows_program "$win_cmd" "Ashveil.exe (win64)"
check_7zz_exe "$x7_cmd" "7zz.exe (x86_64)"
if [ "$win32" = 1 ]; then
  check_windows_program "$win32_cmd" "Ashveil.exe (win32)"
  check_7zz_exe "$x7_32_cmd" "7zz.exe (i686)"
fi
log "same $(find "$out/native-files" -type f | wc -l) files from the Windows and native programs; 7zz.exe extracted the same $selected model files"
if [ "$floor" = 1 ]; then
  run_file_list "$out/native-files" >"$floor_list"
  floor_files="$(wc -l <"$floor_list")"
  floor_folders="$(list_folder_count "$floor_list")"
  check_floor() {  # $1: save or inplace
    sh -c "$floor_prep" && sh -c "$(floor_cmd "$1" "$cores")" ||
      { echo "fs_floor_win.exe $1 failed (exit code $?)" >&2; exit 1; }
    run_file_list "$floor_root" >"$out/floor-files-$1.txt"
    cmp -s "$floor_list" "$out/floor-files-$1.txt" ||
      { echo "fs_floor_win.exe $1 wrote other files than the installer: compare $floor_list and $out/floor-files-$1.txt" >&2; exit 1; }
  }
  check_floor save
  check_floor inplace
  rm -rf "$floor_root"
  log "the floor (fs_floor_win.exe, saved and in place) made the installer's $floor_files files in $floor_folders folders, same paths and sizes"
fi
rm -rf "$out/native-files"

# ---- timing ----
cmds=(-n "Ashveil.exe (win64) under wine64" -p "$prep" "$win_cmd"
      -n "7zz.exe (x86_64) under wine64" -p "$x7_prep" "$x7_cmd")
if [ "$win32" = 1 ]; then
  cmds+=(-n "Ashveil.exe (win32) under wine" -p "$prep" "$win32_cmd"
         -n "7zz.exe (i686) under wine" -p "$x7_prep" "$x7_32_cmd")
fi
if [ "$floor" = 1 ]; then
  cmds+=(-n "floor: saved as the installer does, 1 thread" -p "$floor_prep" "$(floor_cmd save 1)"
         -n "floor: saved as the installer does, $cores threads" -p "$floor_prep" "$(floor_cmd save "$cores")"
         -n "floor: written in place, 1 thread" -p "$floor_prep" "$(floor_cmd inplace 1)"
         -n "floor: written in place, $cores threads" -p "$floor_prep" "$(floor_cmd inplace "$cores")")
fi
if [ "$wotmod" = 1 ]; then
  cmds+=(-n "Ashveil.exe --wotmod (win64) under wine64" -p "$wotmod_prep" "$win_cmd --wotmod")
fi
cmds+=(-n "ashveil (native)" -p "$prep" "$native_cmd")
log "timing ($warmup warm-up and $runs timed rounds; a round runs every command once, in turn)"
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
time_rounds "$out/hyperfine.json" "$warmup" "$runs" "${cmds[@]}"
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$floor" = 1 ]; then rm -rf "$floor_root"; fi

python3 - "$out/hyperfine.json" "$selected" "$packages" "$load_before" "$load_after" \
  "${floor_files:-}" "${floor_folders:-}" >"$out/summary.md" <<'PY'
import json, statistics, sys
path, selected, packages, load_before, load_after, floor_files, floor_folders = sys.argv[1:]
results = {r["command"]: r for r in json.load(open(path))["results"]}
s = lambda t: f"{t:.2f} s"
floor_note = (f"; the floor (fs_floor_win.exe under wine64): the {floor_files} files in {floor_folders} folders of one run"
              if floor_files else "")
print(f"{selected} model files from {packages} packages{floor_note}; "
      f"{len(next(iter(results.values()))['times'])} alternating rounds; "
      f"load average {load_before} before, {load_after} after\n")
print("| command | median | mean ± σ | min | user | system |")
print("|---|---|---|---|---|---|")
for name, r in results.items():
    print(f"| {name} | {s(r['median'])} | {s(r['mean'])} ± {s(r['stddev'] or 0.0)} | {s(r['min'])} | "
          f"{s(r['user'])} | {s(r['system'])} |")
print()
pairs = [("Ashveil.exe (win64) under wine64", "7zz.exe (x86_64) under wine64", "win64"),
         ("Ashveil.exe (win32) under wine", "7zz.exe (i686) under wine", "win32"),
         ("Ashveil.exe --wotmod (win64) under wine64", "7zz.exe (x86_64) under wine64",
          "win64 --wotmod (goal at most 0.2)")]
for a, b, label in pairs:
    if a not in results or b not in results:
        continue
    ra, rb = results[a], results[b]
    # Both ran once in each round: the ratio of each round, then their median.
    per_round = [x / y for x, y in zip(ra["times"], rb["times"])]
    print(f"- {label}: Ashveil.exe / 7zz.exe = **{ra['median'] / rb['median']:.2f}** on the medians "
          f"({statistics.median(per_round):.2f} median of the per-round ratios, "
          f"{min(per_round):.2f}–{max(per_round):.2f})")
# The floor against the goal: what Wine's file calls alone take for the
# installer's files, as a share of 7zz.exe's run in the same rounds.
GOAL = 0.3
ashveil, seven = results.get("Ashveil.exe (win64) under wine64"), results.get("7zz.exe (x86_64) under wine64")
floor_rows = [name for name in results if name.startswith("floor: ")]
# The loose form's regression bound: at most 1.7 x the floor's whole-file
# row (saved as the installer does, on as many threads as it may use).
whole = [name for name in floor_rows if name.startswith("floor: saved as the installer does") and "1 thread" not in name]
if whole and ashveil:
    r = results[whole[0]]
    per_round = [x / y for x, y in zip(ashveil["times"], r["times"])]
    v = ashveil["median"] / r["median"]
    print(f"- loose form: Ashveil.exe (win64) / {whole[0][7:]} = **{v:.2f}** on the medians "
          f"({statistics.median(per_round):.2f} median of the per-round ratios, {min(per_round):.2f}–{max(per_round):.2f}); "
          f"bound at most 1.7: {'met' if v <= 1.7 else 'NOT met'}")
if floor_rows and ashveil and seven:
    print(f"- goal: Ashveil.exe (win64) at most {GOAL} × 7zz.exe (x86_64), {s(GOAL * seven['median'])} on this "
          f"median of 7zz.exe; the floor's rows against it:")
    for name in floor_rows:
        r = results[name]
        per_round = [x / y for x, y in zip(r["times"], seven["times"])]
        print(f"- {name}: **{r['median'] / seven['median']:.2f}** × 7zz.exe on the medians "
              f"({statistics.median(per_round):.2f} median of the per-round ratios, "
              f"{min(per_round):.2f}–{max(per_round):.2f}); {r['median'] / ashveil['median']:.2f} × Ashveil.exe")
PY
cat "$out/summary.md"
