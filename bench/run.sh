#!/usr/bin/env bash
# Times the unattended install of the large sample client against 7zz
# extracting the very model files the installer handles, in rounds that run
# every command once, in turn (hyperfine, one run per command and round), then
# measures peak memory with GNU time and writes the figures to
# docs/benchmark.md.
#
#   bench/run.sh [--runs N] [--warmup N] [--jobs N] [--realistic] [--no-breakdown] [--no-doc]
#
#   --runs N        timed rounds (default 10)
#   --warmup N      untimed rounds before them (default 2)
#   --jobs N        7zz calls at a time in the parallel variant (default: nproc)
#   --realistic     the realistic fixture (make_client.py --realistic: textures
#                   of 100 KB - 1 MB, dozens of fragments per package)
#   --no-breakdown  leave out the two breakdown commands (installer scan only,
#                   7zz test only)
#   --no-doc        do not touch docs/benchmark.md
#
# Everything it builds or generates lives below build/bench/ (ASHVEIL_BENCH_DIR
# overrides): the release build, the fixture (regenerated only when the
# generator changes), the selected item lists and the results.
# Tools: cmake, ninja, python3, hyperfine, 7zz (Debian package 7zip) and GNU
# time (/usr/bin/time); scripts/bootstrap installs them.
set -euo pipefail

top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="${ASHVEIL_BENCH_DIR:-$top/build/bench}"
runs=10
warmup=2
jobs="$(nproc)"
breakdown=1
doc=1
realistic=0
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --warmup) warmup="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --no-breakdown) breakdown=0; shift ;;
    --no-doc) doc=0; shift ;;
    --realistic) realistic=1; shift ;;
    -h|--help) sed -n '2,23p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done

log() { printf '[bench] %s\n' "$*" >&2; }
for tool in cmake python3 hyperfine 7zz /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/bootstrap)" >&2; exit 2; }
done
mkdir -p "$work"
source "$top/bench/common.sh"

# ---- the release program ----
log "building the release program"
cmake --preset linux-release -B "$work/release" >/dev/null
cmake --build "$work/release" --target ashveil -j"$(nproc)" >/dev/null
program="$work/release/installer/ui/ashveil"

# ---- the large fixture, made once per generator version ----
generator="$top/scripts/fixtures/make_client.py"
fixture_args=(--preset large)
fixture="$work/fixture"
if [ "$realistic" = 1 ]; then
  fixture_args+=(--realistic)
  fixture="$work/fixture-realistic"
fi
stamp="$(sha256sum "$generator" | cut -d' ' -f1) ${fixture_args[*]}"
if [ ! -f "$fixture/stamp" ] || [ "$(cat "$fixture/stamp")" != "$stamp" ]; then
  log "generating the large sample client (once; takes a while)"
  rm -rf "$fixture"
  mkdir -p "$fixture"
  python3 "$generator" "$fixture/client" "${fixture_args[@]}" --lists-dir "$fixture/lists" \
    --manifest "$fixture/manifest.json"
  echo "$stamp" >"$fixture/stamp"
fi
client="$fixture/client"
target="$(fixture_target "$fixture")"

# The program reads its package lists from its own folder: a copy of it with
# the fixture's lists, and one whose lists name a fragment no item contains
# (it opens every package and reads every item's flag and path, but extracts
# nothing).
prog="$work/prog"
scan="$work/prog-scan"
rm -rf "$prog" "$scan"
mkdir -p "$prog" "$scan"
cp "$program" "$fixture"/lists/*.cfg "$prog/"
cp "$program" "$fixture"/lists/*.cfg "$scan/"
python3 - "$scan/CrashTanks.cfg" "$scan/MapTanks.cfg" "$scan/Trains.cfg" <<'PY'
import sys
for path in sys.argv[1:]:
    with open(path, "rb") as f:
        lines = f.read().decode().splitlines()
    out = []
    for line in lines:
        # The list's own fragments are dropped: one that matches nothing stands for them.
        if line.startswith((" ", "\t")) and line.strip():
            continue
        out.append(line)
        if line.strip().endswith(".pkg"):
            out.append(" no item path contains this")
    with open(path, "wb") as f:
        f.write(("\r\n".join(out) + "\r\n").encode())
PY

# ---- the items 7zz extracts: those the installer's rules pick ----
sel="$work/selection"
selected="$(python3 "$top/bench/select_items.py" --manifest "$fixture/manifest.json" --lists-dir "$fixture/lists" \
  --client "$client" --out "$sel")"
packages="$(wc -l <"$sel/tasks.txt")"
log "$selected model files in $packages packages"

out7="$work/out-7zz"
install_cmd="$(q "$prog/ashveil") --wot-path=$(q "$client") ${colours[*]} --no-progress"
scan_cmd="$(q "$scan/ashveil") --wot-path=$(q "$client") ${colours[*]} --no-progress"
install_prep="rm -rf $(q "$target") && mkdir -p $(q "$target")"
x7_par="$(q "$top/bench/extract_7zz.sh") $jobs x $(q "$out7") $(q "$sel/tasks.txt")"
x7_seq="$(q "$top/bench/extract_7zz.sh") 1 x $(q "$out7") $(q "$sel/tasks.txt")"
t7_par="$(q "$top/bench/extract_7zz.sh") $jobs t $(q "$out7") $(q "$sel/tasks.txt")"
x7_prep="rm -rf $(q "$out7")"

# ---- both sides produce the same set of model files ----
log "checking that both sides write the same files"
sh -c "$install_prep"
sh -c "$install_cmd" || { echo "the installer failed (exit code $?)" >&2; exit 1; }
sh -c "$x7_prep"
sh -c "$x7_par"
# The install record lists the files with their times: it is the installer's own, no model file.
(cd "$target" && find . -type f ! -name '*.dds' ! -name 'Ashveil-install-record.txt' | sort) >"$work/files-installer.txt"
(cd "$out7" && find . -type f | sort) >"$work/files-7zz.txt"
if ! cmp -s "$work/files-installer.txt" "$work/files-7zz.txt"; then
  echo "the installer and 7zz wrote different files: compare $work/files-installer.txt and $work/files-7zz.txt" >&2
  exit 1
fi
[ "$(wc -l <"$work/files-7zz.txt")" -eq "$selected" ] || { echo "7zz wrote an unexpected number of files" >&2; exit 1; }

# ---- timing ----
log "timing ($warmup warm-up and $runs timed rounds; a round runs every command once, in turn)"
cmds=(-n "installer" -p "$install_prep" "$install_cmd"
      -n "7zz x, $jobs at a time" -p "$x7_prep" "$x7_par"
      -n "7zz x, one at a time" -p "$x7_prep" "$x7_seq")
if [ "$breakdown" = 1 ]; then
  cmds+=(-n "installer, scan only" -p "$install_prep" "$scan_cmd"
         -n "7zz t, $jobs at a time" -p "$x7_prep" "$t7_par")
fi
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
# Rounds: each runs every command once, in turn, so the programs alternate run
# by run and a change of the machine's load falls on all of them alike.
rounds="$work/rounds"
rm -rf "$rounds"
mkdir -p "$rounds"
for ((i = 1; i <= warmup; i++)); do
  hyperfine --style none --runs 1 "${cmds[@]}" >/dev/null
done
for ((i = 1; i <= runs; i++)); do
  printf '\r[bench] round %d of %d' "$i" "$runs" >&2
  hyperfine --style none --runs 1 --export-json "$rounds/$i.json" "${cmds[@]}" >/dev/null
done
echo >&2
python3 "$top/bench/merge_rounds.py" "$work/hyperfine.json" "$rounds"/*.json
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

# ---- peak memory: the largest of three runs, from GNU time ----
log "measuring peak memory"
peak() {  # largest "Maximum resident set size" (KiB) of /usr/bin/time -v over three runs
  local best=0 kb
  for _ in 1 2 3; do
    sh -c "$1"
    /usr/bin/time -v -o "$work/time-v.txt" sh -c "$2" >/dev/null
    kb="$(sed -n 's/.*Maximum resident set size (kbytes): *//p' "$work/time-v.txt")"
    [ "$kb" -gt "$best" ] && best="$kb"
  done
  echo "$best"
}
# sh execs its last command, so the figure is the program's own; for 7zz one
# call at a time, the largest single 7zz process.
rss_installer="$(peak "$install_prep" "$install_cmd")"
rss_7zz="$(peak "$x7_prep" "$x7_seq")"

# ---- report ----
report_args=(--json "$work/hyperfine.json" --rss-installer "$rss_installer" --rss-7zz "$rss_7zz"
  --jobs "$jobs" --selected "$selected" --packages "$packages" --manifest "$fixture/manifest.json"
  --client "$client" --install-cmd "$install_cmd" --install-prep "$install_prep" --x7-cmd "$x7_par"
  --x7-seq-cmd "$x7_seq" --x7-prep "$x7_prep" --scan-cmd "$scan_cmd" --t7-cmd "$t7_par"
  --runs "$runs" --warmup "$warmup" --top "$top" --build "$work/release"
  --load "$load_before" --load-after "$load_after")
if [ "$realistic" = 1 ]; then report_args+=(--realistic); fi
python3 "$top/bench/report.py" "${report_args[@]}" >"$work/summary.md"
cat "$work/summary.md"
if [ "$doc" = 1 ]; then
  python3 "$top/bench/report.py" "${report_args[@]}" --doc "$top/docs/benchmark.md" >/dev/null
  log "figures written to docs/benchmark.md"
fi
