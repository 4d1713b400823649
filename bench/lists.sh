#!/usr/bin/env bash
# Times `ashveil --make-lists` (reading the directories of 200 packages of
# 20,000 items each, the realistic fixture's ten packages repeated; or, with
# --shape today, the 400 packages of a client shaped like today's) against
# `7zz l -ba` over the same packages one call at a time, in rounds that run
# every command once, in turn; measures the program's peak memory and writes
# the figures to docs/benchmark.md.
#
#   bench/lists.sh [--shape large|today] [--runs N] [--warmup N] [--copies N] [--packages N] [--no-doc]
#
#   --shape S    large (default): big packages of tanks; today: many packages
#                as today's clients have them (goal 0.1 of 7zz instead of 0.5)
#   --runs N     timed rounds (default 5)
#   --warmup N   untimed rounds before them (default 1)
#   --copies N   large: times each of the ten packages is repeated (default 20: 200 packages)
#   --packages N today: packages of the client (default 400)
#   --no-doc     do not touch docs/benchmark.md
#
# Everything lives below build/bench/ (ASHVEIL_BENCH_DIR overrides): the
# release build, the realistic fixture (shared with bench/run.sh --realistic,
# regenerated only when the generator changes) and a client whose packages
# are hard links to the fixture's, so the repetition costs no disk space.
# Tools: cmake, ninja, python3, hyperfine, 7zz, GNU time, taskset.
set -euo pipefail

top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="${ASHVEIL_BENCH_DIR:-$top/build/bench}"
runs=5
warmup=1
copies=20
shape=large
today_packages=400
doc=1
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --warmup) warmup="$2"; shift 2 ;;
    --copies) copies="$2"; shift 2 ;;
    --shape) shape="$2"; shift 2 ;;
    --packages) today_packages="$2"; shift 2 ;;
    --no-doc) doc=0; shift ;;
    -h|--help) sed -n '2,25p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done

log() { printf '[bench] %s\n' "$*" >&2; }
for tool in cmake python3 hyperfine 7zz /usr/bin/time taskset; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/bootstrap)" >&2; exit 2; }
done
mkdir -p "$work"
source "$top/bench/common.sh"

log "building the release program"
cmake --preset linux-release -B "$work/release" >/dev/null
cmake --build "$work/release" --target ashveil -j"$(nproc)" >/dev/null
program="$work/release/installer/ui/ashveil"

generator="$top/scripts/fixtures/make_client.py"
# The program writes its lists into its own folder.
prog="$work/prog-lists-$shape"
rm -rf "$prog"
mkdir -p "$prog"
cp "$program" "$prog/"

if [ "$shape" = today ]; then
  # ---- a client shaped like today's, made once per generator version ----
  fixture="$work/fixture-today"
  fixture_args=(--preset today --packages "$today_packages" --tanks 3)
  stamp="$(sha256sum "$generator" | cut -d' ' -f1) ${fixture_args[*]}"
  if [ ! -f "$fixture/stamp" ] || [ "$(cat "$fixture/stamp")" != "$stamp" ]; then
    log "generating the client shaped like today's (once)"
    rm -rf "$fixture"
    mkdir -p "$fixture"
    python3 "$generator" "$fixture/client" "${fixture_args[@]}" --lists-dir "$fixture/lists" \
      --manifest "$fixture/manifest.json"
    echo "$stamp" >"$fixture/stamp"
  fi
  client="$fixture/client"
  copies=1
else
  # ---- the realistic fixture, made once per generator version ----
  fixture="$work/fixture-realistic"
  fixture_args=(--preset large --realistic)
  stamp="$(sha256sum "$generator" | cut -d' ' -f1) ${fixture_args[*]}"
  if [ ! -f "$fixture/stamp" ] || [ "$(cat "$fixture/stamp")" != "$stamp" ]; then
    log "generating the realistic sample client (once; takes a while)"
    rm -rf "$fixture"
    mkdir -p "$fixture"
    python3 "$generator" "$fixture/client" "${fixture_args[@]}" --lists-dir "$fixture/lists" \
      --manifest "$fixture/manifest.json"
    echo "$stamp" >"$fixture/stamp"
  fi

  # ---- a client of 10 x copies packages: hard links to the fixture's ----
  client="$work/lists-client"
  rm -rf "$client"
  mkdir -p "$client/res/packages"
  cp "$fixture/client/WorldOfTanks.exe" "$fixture/client/paths.xml" "$fixture/client/version.xml" "$client/"
  for ((k = 1; k <= copies; k++)); do
    for pkg in "$fixture"/client/res/packages/*.pkg; do
      ln "$pkg" "$client/res/packages/$(basename "$pkg" .pkg)_copy$(printf '%02d' "$k").pkg"
    done
  done
fi
packages="$(find "$client/res/packages" -name '*.pkg' | wc -l)"

lists_cmd="$(q "$prog/ashveil") --wot-path=$(q "$client") --make-lists --no-progress"
lists_one_core="taskset -c 0 $lists_cmd"
l7_seq="$(q "$top/bench/list_7zz.sh") 1 $(q "$client/res/packages")"

# ---- both sides read every package whole ----
log "checking both sides on $packages packages"
sh -c "$lists_cmd" >/dev/null || { echo "ashveil --make-lists failed (exit code $?)" >&2; exit 1; }
if [ "$shape" = today ]; then
  # The made lists name what the generator's hand-written ones name.
  for list in CrashTanks.cfg MapTanks.cfg Trains.cfg; do
    diff <(grep -v "^#" "$prog/$list" | tr -d "\r") <(grep -v "^#" "$fixture/lists/$list" | tr -d "\r") >/dev/null ||
      { echo "$list differs from the generator's" >&2; exit 1; }
  done
  items="$(7zz l -ba "$client/res/packages/vehicles_level_08-part3.pkg" | wc -l)"
  all_items="$(python3 -c 'import json,sys; print(sum(len(v) for v in json.load(open(sys.argv[1]))["packages"].values()))' "$fixture/manifest.json")"
  log "the three lists name what the generator's do; $all_items items in all"
else
  listed="$(grep -vc '^#' "$prog/CrashTanks.cfg" || true)"
  [ "$listed" -eq "$packages" ] || { echo "the list names $listed of $packages packages" >&2; exit 1; }
  items="$(7zz l -ba "$fixture/client/res/packages/vehicles_level_01.pkg" | wc -l)"
  all_items=$((items * packages))
  log "7zz lists $items items in one package; the list names all $listed packages"
fi

# ---- timing, in alternating rounds ----
log "timing ($warmup warm-up and $runs timed rounds; a round runs every command once, in turn)"
cmds=(-n "ashveil --make-lists" "$lists_cmd"
      -n "ashveil --make-lists, one core" "$lists_one_core"
      -n "7zz l -ba, one call at a time" "$l7_seq")
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
rounds="$work/lists-rounds-$shape"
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
python3 "$top/bench/merge_rounds.py" "$work/lists-hyperfine-$shape.json" "$rounds"/*.json
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

log "measuring peak memory"
/usr/bin/time -v -o "$work/lists-time-v-$shape.txt" sh -c "$lists_cmd" >/dev/null
rss="$(sed -n 's/.*Maximum resident set size (kbytes): *//p' "$work/lists-time-v-$shape.txt")"

report_args=(--json "$work/lists-hyperfine-$shape.json" --shape "$shape" --all-items "$all_items"
  --rss "$rss" --packages "$packages" --items "$items"
  --copies "$copies" --client "$client" --lists-cmd "$lists_cmd" --one-core-cmd "$lists_one_core"
  --l7-cmd "$l7_seq" --runs "$runs" --warmup "$warmup" --top "$top" --build "$work/release"
  --load "$load_before" --load-after "$load_after")
python3 "$top/bench/lists_report.py" "${report_args[@]}" >"$work/lists-summary-$shape.md"
cat "$work/lists-summary-$shape.md"
if [ "$doc" = 1 ]; then
  python3 "$top/bench/lists_report.py" "${report_args[@]}" --doc "$top/docs/benchmark.md" >/dev/null
  log "figures written to docs/benchmark.md"
fi
