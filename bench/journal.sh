#!/usr/bin/env bash
# What the install record's write-ahead journal costs a run: the native
# release `ashveil` of the working tree beside the same program built from an
# earlier commit (by default the last one whose record was written only at
# the run's checkpoints and end), both installing all six items of the
# realistic fixture into an empty res_mods folder, in alternating rounds.
#
#   bench/journal.sh [--base REV] [--runs N] [--warmup N] [--fixture-copy DIR] [--no-doc]
#
#   --base REV   the commit to compare with (default 75ea723)
#   --runs N     timed rounds (default 15); a round runs both programs once, in turn
#   --warmup N   untimed rounds before them (default 2)
#   --fixture-copy DIR  run on a copy of the fixture in DIR (a tmpfs such as
#                /dev/shm/x takes the disk's own noise out of the rounds)
#   --no-doc     do not touch docs/benchmark.md
#
# On a shared machine run it pinned (taskset -c LIST bench/journal.sh ...):
# the rounds then differ by what the two programs do, less by the neighbours.
#
# The fixture is bench/run.sh --realistic's (made here the same way when it
# is missing). Beside the times: the record's size after the run and the
# system calls of one run of each (strace -c -f, where strace is installed).
# Results go to build/bench/journal/ (ASHVEIL_BENCH_DIR overrides build/bench);
# ASHVEIL_BUILD_JOBS caps the build jobs (default: nproc).
set -euo pipefail

top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="${ASHVEIL_BENCH_DIR:-$top/build/bench}"
base=75ea723
runs=15
warmup=2
doc=1
copy_to=""
while [ $# -gt 0 ]; do
  case "$1" in
    --base) base="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --warmup) warmup="$2"; shift 2 ;;
    --fixture-copy) copy_to="$2"; shift 2 ;;
    --no-doc) doc=0; shift ;;
    -h|--help) sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done

log() { printf '[bench] %s\n' "$*" >&2; }
for tool in cmake git python3 hyperfine; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/bootstrap)" >&2; exit 2; }
done
source "$top/bench/common.sh"
out="$work/journal"
mkdir -p "$out"

# ---- the two programs ----
log "building the release program of the working tree"
cmake --preset linux-release -B "$work/release" >/dev/null
cmake --build "$work/release" --target ashveil -j"${ASHVEIL_BUILD_JOBS:-$(nproc)}" >/dev/null
base_rev="$(git -C "$top" rev-parse --short "$base")"
log "building the release program at $base_rev"
# A source tree and a build of their own for each revision: the unpacked
# files carry the commit's time, so another revision's objects in the same
# build would look newer than its sources and be linked as they are.
base_src="$out/base-src-$base_rev"
base_build="$out/base-build-$base_rev"
rm -rf "$base_src"
mkdir -p "$base_src"
git -C "$top" archive "$base_rev" | tar -x -C "$base_src"
cmake -S "$base_src" -B "$base_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DASHVEIL_TESTS=OFF >/dev/null
cmake --build "$base_build" --target ashveil -j"${ASHVEIL_BUILD_JOBS:-$(nproc)}" >/dev/null

# ---- the realistic fixture, as bench/run.sh --realistic makes it ----
generator="$top/scripts/fixtures/make_client.py"
fixture="$work/fixture-realistic"
stamp="$(sha256sum "$generator" | cut -d' ' -f1) --preset large --realistic"
if [ ! -f "$fixture/stamp" ] || [ "$(cat "$fixture/stamp")" != "$stamp" ]; then
  log "generating the realistic sample client (once; takes a while)"
  rm -rf "$fixture"
  mkdir -p "$fixture"
  python3 "$generator" "$fixture/client" --preset large --realistic --lists-dir "$fixture/lists" \
    --manifest "$fixture/manifest.json"
  echo "$stamp" >"$fixture/stamp"
fi
if [ -n "$copy_to" ]; then
  log "copying the fixture to $copy_to"
  mkdir -p "$copy_to"
  rm -rf "$copy_to/fixture"
  cp -a "$fixture" "$copy_to/fixture"
  fixture="$copy_to/fixture"
fi
client="$fixture/client"
target="$(fixture_target "$fixture")"

# Each program reads its lists from its own folder.
new="$out/prog-new"
old="$out/prog-base"
rm -rf "$new" "$old"
mkdir -p "$new" "$old"
cp "$work/release/installer/ui/ashveil" "$fixture"/lists/*.cfg "$new/"
cp "$base_build/installer/ui/ashveil" "$fixture"/lists/*.cfg "$old/"
prep="rm -rf $(q "$target") && mkdir -p $(q "$target")"
cmd_new="$(q "$new/ashveil") --wot-path=$(q "$client") ${colours[*]} --no-progress"
cmd_old="$(q "$old/ashveil") --wot-path=$(q "$client") ${colours[*]} --no-progress"

# ---- both write the same files ----
log "checking that both write the same files"
for c in "$cmd_old" "$cmd_new"; do
  sh -c "$prep"
  sh -c "$c" || { echo "a run failed (exit code $?): $c" >&2; exit 1; }
  run_file_list "$target" >"$out/files-$([ "$c" = "$cmd_new" ] && echo new || echo base).txt"
  stat -c %s "$target/Ashveil-install-record.txt" >"$out/record-$([ "$c" = "$cmd_new" ] && echo new || echo base).txt"
done
cmp -s "$out/files-new.txt" "$out/files-base.txt" || { echo "the two programs wrote different files" >&2; exit 1; }
files="$(wc -l <"$out/files-new.txt")"

# ---- timing ----
log "timing ($warmup warm-up and $runs timed rounds)"
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
time_rounds "$out/hyperfine.json" "$warmup" "$runs" \
  -n "record written at the end ($base_rev)" -p "$prep" "$cmd_old" \
  -n "write-ahead record (working tree)" -p "$prep" "$cmd_new"
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

# ---- system calls of one run each ----
calls() {  # "<write calls> <all calls>" of one run under strace -c -f
  sh -c "$prep"
  strace -f -c -o "$out/strace.txt" sh -c "$1" >/dev/null 2>&1
  awk '$NF == "write" { w = $4 } $NF == "total" { t = $4 } END { printf "%s %s\n", w, t }' "$out/strace.txt"
}
strace_line=""
if command -v strace >/dev/null; then
  read -r w_old t_old <<<"$(calls "$cmd_old")"
  read -r w_new t_new <<<"$(calls "$cmd_new")"
  strace_line="| system calls of one run (write / all, strace -c -f) | $w_old / $t_old | $w_new / $t_new |"
fi

# The CPUs this runs on, when it was pinned to fewer than the machine has.
cpus="$(taskset -pc $$ 2>/dev/null | sed 's/.*: //')"
[ "$(nproc)" = "$(nproc --all)" ] && cpus=""
python3 - "$out/hyperfine.json" "$out/summary.md" "$base_rev" "$(git -C "$top" rev-parse --short HEAD)" \
  "$files" "$(cat "$out/record-base.txt")" "$(cat "$out/record-new.txt")" "$runs" "$warmup" \
  "$load_before" "$load_after" "$strace_line" "$cpus" "$copy_to" <<'PY'
import json, statistics, sys, datetime
(res_path, summary, base, head, files, rec_old, rec_new, runs, warmup, load_b, load_a, strace_line, cpus, copy) = sys.argv[1:]
where = (f", pinned to CPUs {cpus}" if cpus else "") + (f", the fixture copied to {copy}" if copy else "")
res = json.load(open(res_path))["results"]
old, new = res[0], res[1]
ms = lambda t: f"{t * 1000:.0f} ms"
diff_mean = (new["mean"] / old["mean"] - 1) * 100
diff_median = (new["median"] / old["median"] - 1) * 100
# The rounds pair the runs: the difference of each round, then its median.
pairs = [(b / a - 1) * 100 for a, b in zip(old["times"], new["times"])]
quart = statistics.quantiles(pairs, n=4) if len(pairs) > 1 else [pairs[0]] * 3
when = datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M UTC")
lines = [
    f"Measured {when} by `bench/journal.sh` ({warmup} warm-up and {runs} timed rounds; each round runs both "
    f"programs once, in turn), working tree at {head} against {base}{where}.",
    "",
    f"| realistic fixture, {files} model files | record written at the end ({base}) | write-ahead record |",
    "|---|---|---|",
    f"| median | {ms(old['median'])} | {ms(new['median'])} ({diff_median:+.1f} %) |",
    f"| mean ± σ | {ms(old['mean'])} ± {ms(old['stddev'] or 0)} | {ms(new['mean'])} ± {ms(new['stddev'] or 0)} "
    f"({diff_mean:+.1f} %) |",
    f"| min | {ms(old['min'])} | {ms(new['min'])} |",
    f"| user + system | {ms(old['user'] + old['system'])} | {ms(new['user'] + new['system'])} |",
    f"| difference of the paired rounds (median, quartiles, min … max) | | {statistics.median(pairs):+.1f} % "
    f"({quart[0]:+.1f} / {quart[2]:+.1f} %; {min(pairs):+.1f} … {max(pairs):+.1f} %) |",
    f"| the record after the run | {int(rec_old):,} bytes | {int(rec_new):,} bytes |",
]
if strace_line:
    lines.append(strace_line)
lines += ["", f"Load average (1, 5, 15 min): {load_b} before, {load_a} after (a shared machine)."]
open(summary, "w").write("\n".join(lines) + "\n")
PY
cat "$out/summary.md"
if [ "$doc" = 1 ]; then
  python3 - "$top/docs/benchmark.md" "$out/summary.md" <<'PY'
import sys
doc, summary = sys.argv[1:]
text = open(doc, encoding="utf-8").read()
begin, end = "<!-- journal:begin -->", "<!-- journal:end -->"
if begin not in text or end not in text:
    raise SystemExit(f"{doc} has no {begin} ... {end} block")
head, rest = text.split(begin, 1)
_, tail = rest.split(end, 1)
block = open(summary, encoding="utf-8").read()
open(doc, "w", encoding="utf-8").write(head + begin + "\n" + block + end + tail)
PY
  log "figures written to docs/benchmark.md"
fi
