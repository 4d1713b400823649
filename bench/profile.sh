#!/usr/bin/env bash
# Where the installer's time goes, on the fixture bench/run.sh prepared: the
# system calls of one run (strace -c) and a CPU profile split by thread and by
# library (perf). Either tool is used when it is installed (Debian packages
# strace and linux-perf; neither is needed for the benchmark itself).
#
#   bench/run.sh --runs 1 --no-doc   # once, to build and generate the fixture
#   bench/profile.sh                 # or, after bench/run.sh --realistic ...,
#   bench/profile.sh --realistic     # the realistic fixture
#
# Reports go to build/bench/profile/ (ASHVEIL_BENCH_DIR overrides build/bench).
set -euo pipefail

top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="${ASHVEIL_BENCH_DIR:-$top/build/bench}"
prog="$work/prog/ashveil"
fixture="$work/fixture"
[ "${1:-}" = --realistic ] && fixture="$work/fixture-realistic"
manifest="$fixture/manifest.json"
[ -x "$prog" ] && [ -f "$manifest" ] || { echo "run bench/run.sh first" >&2; exit 2; }
client="$fixture/client"
source "$top/bench/common.sh"
target="$(fixture_target "$fixture")"
out="$work/profile"
mkdir -p "$out"
args=(--wot-path="$client" "${colours[@]}" --no-progress)
fresh() { rm -rf "$target" && mkdir -p "$target"; }

if command -v strace >/dev/null; then
  fresh
  strace -f -c -o "$out/syscalls.txt" "$prog" "${args[@]}"
  echo "== system calls of one run, all threads (strace -c -f; times are inflated by strace)"
  head -n 16 "$out/syscalls.txt"
else
  echo "strace is not installed: no system call counts"
fi

if command -v perf >/dev/null; then
  fresh
  perf record -q -g -o "$out/perf.data" "$prog" "${args[@]}" 2>/dev/null
  perf report -i "$out/perf.data" --stdio --no-children --sort pid -g none 2>/dev/null | grep -v '^#' | grep -v '^$' \
    >"$out/threads.txt"
  perf report -i "$out/perf.data" --stdio --no-children --sort dso -g none 2>/dev/null | grep -v '^#' | grep -v '^$' \
    >"$out/libraries.txt"
  perf report -i "$out/perf.data" --stdio --no-children --sort dso,symbol -g none 2>/dev/null |
    grep -v '^#' | grep -v '^$' >"$out/symbols.txt"
  echo
  echo "== CPU samples by thread (the first line is the main thread, which saves every file)"
  head -n 12 "$out/threads.txt"
  echo
  echo "== CPU samples by library"
  cat "$out/libraries.txt"
  echo
  echo "== hottest functions"
  sed -n '1,25{s/ *- *- *$//;p}' "$out/symbols.txt"
  echo
  echo "perf data: $out/perf.data (perf report -i ... --tid <main thread> for the main thread alone)"
else
  echo "perf is not installed: no CPU profile"
fi
