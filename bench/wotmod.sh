#!/usr/bin/env bash
# The package form natively: `ashveil --wotmod` against 7zz extracting the
# same model files with one call per package, one at a time, and the loose
# form against the file system floor's whole-file row (bench/fs_floor.c:
# saved as the installer does), in the same alternating rounds; then the
# peak RSS of both forms on the fixture and on two fixtures that differ in
# the number of packages only (10 and 100 packages of 2000 items each,
# realistic textures and lists), where the bound must not grow; with
# --many-items also on 10 packages of 70,000 items (a package whose directory
# alone is some 17 MiB in the archive library).
#
#   bench/run.sh --realistic ...     # once, to build and generate the fixture
#   bench/wotmod.sh [--runs N] [--warmup N] [--cpus LIST] [--no-rss] [--many-items]
#
#   --runs N      timed rounds (default 6); a round runs every command once, in turn
#   --warmup N    untimed rounds before them (default 1)
#   --cpus LIST   every command runs under `taskset -c LIST` (say 0,1)
#   --no-rss      leave the peak memory runs out
#   --many-items  the peak memory of 10 packages of 70,000 items too (made
#                 once: about 5 minutes and 0.7 GB)
#
# The goals: --wotmod at most 0.2 x 7zz one call per package one at a time;
# the loose form at most 2.6 x the floor's whole-file row on as many threads
# as the program may use; peak RSS at most 64 MiB, flat in the number of
# packages. Results go to build/bench/wotmod[-cpus<LIST>]/summary.md
# (ASHVEIL_BENCH_DIR overrides build/bench).
set -euo pipefail

top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="${ASHVEIL_BENCH_DIR:-$top/build/bench}"
fixture="$work/fixture-realistic"
runs=6
warmup=1
cpus=""
rss=1
many=0
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --warmup) warmup="$2"; shift 2 ;;
    --cpus) cpus="$2"; shift 2 ;;
    --no-rss) rss=0; shift ;;
    --many-items) many=1; shift ;;
    -h|--help) sed -n '2,27p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
log() { printf '[bench-wotmod] %s\n' "$*" >&2; }
for tool in cc python3 hyperfine 7zz /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/bootstrap)" >&2; exit 2; }
done
source "$top/bench/common.sh"
[ -f "$fixture/manifest.json" ] || { echo "run bench/run.sh --realistic first" >&2; exit 2; }

log "building the release program"
cmake --preset linux-release -B "$work/release" >/dev/null
cmake --build "$work/release" --target ashveil -j"$(nproc)" >/dev/null

out="$work/wotmod${cpus:+-cpus${cpus//,/_}}"
rm -rf "$out"
mkdir -p "$out/prog"
cp "$work/release/installer/ui/ashveil" "$fixture"/lists/*.cfg "$out/prog/"
cc -O2 -pthread -o "$out/fs_floor" "$top/bench/fs_floor.c"
pin=""
[ -n "$cpus" ] && pin="taskset -c $cpus "
threads="$(${pin}nproc)"

client="$fixture/client"
target="$(fixture_target "$fixture")"
version="$(basename "$target")"
packages_dir="$client/mods/$version"
prog="$out/prog/ashveil"
prep="rm -rf $(q "$target") $(q "$packages_dir") && mkdir -p $(q "$target")"
loose_cmd="$pin$(q "$prog") --wot-path=$(q "$client") ${colours[*]} --no-progress"
wotmod_cmd="$loose_cmd --wotmod"

sel="$out/selection"
selected="$(python3 "$top/bench/select_items.py" --manifest "$fixture/manifest.json" --lists-dir "$fixture/lists" \
  --client "$client" --out "$sel")"
packages="$(wc -l <"$sel/tasks.txt")"
out7="$out/out-7zz"
x7_prep="rm -rf $(q "$out7")"
x7_cmd="$pin$(q "$top/bench/extract_7zz.sh") 1 x $(q "$out7") $(q "$sel/tasks.txt")"

# ---- both forms and 7zz write the same files ----
log "checking the package against the loose form and 7zz"
sh -c "$prep" && sh -c "$loose_cmd"
run_file_list "$target" >"$out/files.txt"
rm -rf "$out/loose" && cp -r "$target" "$out/loose" && rm -f "$out/loose/Ashveil-install-record.txt"
sh -c "$prep" && sh -c "$wotmod_cmd"
python3 - "$out/loose" "$packages_dir" <<'PY'
import os, sys, zipfile
loose, folder = sys.argv[1:]
tree = {}
for d, _, names in os.walk(loose):
    for n in names:
        p = os.path.join(d, n)
        tree["res/" + os.path.relpath(p, loose).replace(os.sep, "/")] = open(p, "rb").read()
got = {}
for n in sorted(os.listdir(folder)):
    with zipfile.ZipFile(os.path.join(folder, n)) as z:
        for i in z.infolist():
            if i.compress_type != zipfile.ZIP_STORED:
                sys.exit(f"{n}: {i.filename} is not stored")
            if not i.is_dir() and i.filename != "meta.xml":
                got[i.filename] = z.read(i)
if got != tree:
    sys.exit(f"the package differs from the loose form ({len(got)} against {len(tree)} files)")
PY
sh -c "$x7_prep" && sh -c "$x7_cmd"
(cd "$out7" && find . -type f | sort) >"$out/files-7zz.txt"
[ "$(wc -l <"$out/files-7zz.txt")" -eq "$selected" ] || { echo "7zz wrote an unexpected number of files" >&2; exit 1; }
files="$(wc -l <"$out/files.txt")"
log "$selected model files in $packages packages; the package holds the loose form's files byte for byte"

floor_root="$(dirname "$target")/fs-floor"
floor_prep="rm -rf $(q "$floor_root") && mkdir -p $(q "$floor_root")"
floor() { printf '%s%s save %s %s %s' "$pin" "$(q "$out/fs_floor")" "$1" "$(q "$out/files.txt")" "$(q "$floor_root")"; }

cmds=(-n "ashveil --wotmod" -p "$prep" "$wotmod_cmd"
      -n "7zz x, one call per package, one at a time" -p "$x7_prep" "$x7_cmd"
      -n "ashveil (loose)" -p "$prep" "$loose_cmd"
      -n "floor: saved as the installer does, $threads threads" -p "$floor_prep" "$(floor "$threads")"
      -n "floor: saved as the installer does, 1 thread" -p "$floor_prep" "$(floor 1)")
log "timing ($warmup warm-up and $runs timed rounds${cpus:+, on CPUs $cpus})"
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
time_rounds "$out/hyperfine.json" "$warmup" "$runs" "${cmds[@]}"
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"
rm -rf "$floor_root" "$out7"

# ---- peak memory: the largest of three runs ----
peak() {  # $1 prep, $2 command: the largest maximum RSS (KiB) of three runs
  local best=0 kb
  for _ in 1 2 3; do
    sh -c "$1"
    /usr/bin/time -v -o "$out/time-v.txt" sh -c "$2" >/dev/null
    kb="$(sed -n 's/.*Maximum resident set size (kbytes): *//p' "$out/time-v.txt")"
    [ "$kb" -gt "$best" ] && best="$kb"
  done
  echo "$best"
}
rss_rows=()
if [ "$rss" = 1 ]; then
  log "measuring peak memory"
  rss_rows+=("fixture ($packages packages)|$(peak "$prep" "$wotmod_cmd")|$(peak "$prep" "$loose_cmd")")
  shapes=("10 2000" "100 2000")
  [ "$many" = 1 ] && shapes+=("10 70000")
  for shape in "${shapes[@]}"; do
    read -r n items <<<"$shape"
    fx="$work/fixture-packages-$n"
    [ "$items" = 2000 ] || fx="$fx-items-$items"
    stamp="$(sha256sum "$top/scripts/fixtures/make_client.py" | cut -d' ' -f1) $n $items"
    [ "$items" = 2000 ] && stamp="$(sha256sum "$top/scripts/fixtures/make_client.py" | cut -d' ' -f1) $n"
    if [ ! -f "$fx/stamp" ] || [ "$(cat "$fx/stamp")" != "$stamp" ]; then
      log "generating a client of $n packages of $items items (once)"
      rm -rf "$fx"
      python3 "$top/scripts/fixtures/make_client.py" "$fx/client" --preset large --realistic --packages "$n" \
        --items "$items" --lists-dir "$fx/lists" --manifest "$fx/manifest.json" >/dev/null
      echo "$stamp" >"$fx/stamp"
    fi
    mkdir -p "$out/prog-$n-$items"
    cp "$prog" "$fx"/lists/*.cfg "$out/prog-$n-$items/"
    t="$(fixture_target "$fx")"
    p="rm -rf $(q "$t") $(q "$fx/client/mods") && mkdir -p $(q "$t")"
    c="$pin$(q "$out/prog-$n-$items/ashveil") --wot-path=$(q "$fx/client") ${colours[*]} --no-progress"
    rss_rows+=("$n packages of $items items|$(peak "$p" "$c --wotmod")|$(peak "$p" "$c")")
  done
fi

python3 - "$out/hyperfine.json" "$selected" "$packages" "$files" "$threads" "$load_before" "$load_after" \
  "${cpus:-all}" "${rss_rows[@]}" >"$out/summary.md" <<'PY'
import json, statistics, sys
path, selected, packages, files, threads, load_before, load_after, cpus, *rss = sys.argv[1:]
res = {r["command"]: r for r in json.load(open(path))["results"]}
ms = lambda t: f"{t * 1000:.0f} ms"
n = len(next(iter(res.values()))["times"])
print(f"{selected} model files from {packages} packages ({files} files in the floor's list); CPUs: {cpus} "
      f"({threads}); {n} alternating rounds; load average {load_before} before, {load_after} after\n")
print("| command | median | mean ± σ | min | user | system |")
print("|---|---|---|---|---|---|")
for name, r in res.items():
    print(f"| {name} | {ms(r['median'])} | {ms(r['mean'])} ± {ms(r['stddev'] or 0.0)} | {ms(r['min'])} | "
          f"{ms(r['user'])} | {ms(r['system'])} |")
print()
def ratio(a, b, goal, label):
    ra, rb = res[a], res[b]
    per = [x / y for x, y in zip(ra["times"], rb["times"])]
    v = ra["median"] / rb["median"]
    print(f"- {label}: **{v:.2f}** on the medians ({statistics.median(per):.2f} median of the per-round ratios, "
          f"{min(per):.2f}–{max(per):.2f}); goal at most {goal}: {'met' if v <= goal else 'NOT met'}")
ratio("ashveil --wotmod", "7zz x, one call per package, one at a time", 0.2, "--wotmod / 7zz one call per package")
ratio("ashveil (loose)", f"floor: saved as the installer does, {threads} threads", 2.6,
      f"loose / floor's whole-file row ({threads} threads)")
if rss:
    print("\n| peak RSS | --wotmod | loose |")
    print("|---|---|---|")
    for row in rss:
        name, a, b = row.split("|")
        print(f"| {name} | {int(a) / 1024:.1f} MiB | {int(b) / 1024:.1f} MiB |")
PY
cat "$out/summary.md"
