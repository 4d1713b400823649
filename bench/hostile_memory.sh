#!/usr/bin/env bash
# Peak memory of the native program on hostile inputs of huge sizes, which it
# must handle within a bounded buffer: a CrashTanks.cfg of 4 GiB (sparse: it
# takes no disk room) for --make-lists and for an installation, a run log of
# 100 MiB, and --make-lists over a package with one item folder of 65,000
# bytes among 40,000 folders; a list whose lines come after 256 MiB of short
# lines. Prints one line per case: the exit code, the peak resident memory
# (GNU time's maximum resident set size), the wall time, and the size of what
# the run left (the log, the report).
#
#   bench/hostile_memory.sh [--program PATH]
#
#   --program PATH  the ashveil to measure (default: the linux-release build,
#                   made when missing)
#
# Everything lives below build/bench/hostile/ (ASHVEIL_BENCH_DIR overrides
# build/bench). Tools: cmake, ninja, python3, GNU time.
set -euo pipefail

top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="${ASHVEIL_BENCH_DIR:-$top/build/bench}/hostile"
program=""
while [ $# -gt 0 ]; do
  case "$1" in
    --program) program="$2"; shift 2 ;;
    -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
log() { printf '[bench] %s\n' "$*" >&2; }

if [ -z "$program" ]; then
  program="$top/build/linux-release/installer/ui/ashveil"
  if [ ! -x "$program" ]; then
    log "building linux-release"
    cmake --preset linux-release >/dev/null
    cmake --build --preset linux-release >/dev/null
  fi
fi

rm -rf "$work"
mkdir -p "$work"
client="$work/client"
prog="$work/program"
python3 "$top/scripts/fixtures/make_client.py" "$client" --lists-dir "$prog" >/dev/null
cp "$program" "$prog/ashveil"
export XDG_STATE_HOME="$work/state"

# One measured run: label, then the program's arguments.
measure() {
  local label="$1"
  shift
  local out="$work/time.txt"
  set +e
  /usr/bin/time -v -o "$out" "$prog/ashveil" "$@" >/dev/null 2>&1
  local code=$?
  set -e
  local kib
  kib="$(sed -n 's/^\s*Maximum resident set size (kbytes): //p' "$out")"
  local secs
  secs="$(sed -n 's/^\s*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$out")"
  printf '%-48s exit %d, peak %6.1f MiB, %s\n' "$label" "$code" "$(echo "$kib / 1024" | bc -l)" "$secs"
}

# A CrashTanks.cfg of 4 GiB: the list's own lines, then a hole.
cp "$prog/CrashTanks.cfg" "$work/CrashTanks.cfg.real"
truncate -s 4G "$prog/CrashTanks.cfg"
measure "install, CrashTanks.cfg of 4 GiB" --wot-path="$client" --DPT-mod=#FF0000 --no-progress --no-error
measure "--make-lists, CrashTanks.cfg of 4 GiB" --wot-path="$client" --make-lists --no-progress --no-error
# The list's own lines after 256 MiB of short comment lines (LF only): read
# in pieces of 1 MiB, each piece scanned once for its line ends.
python3 - "$prog/CrashTanks.cfg" "$work/CrashTanks.cfg.real" <<'EOF'
import sys
with open(sys.argv[1], "wb") as f:
    block = b"#c\n" * (1 << 20)
    for _ in range(256 // 3 + 1):
        f.write(block)
    f.write(open(sys.argv[2], "rb").read())
EOF
measure "install, 256 MiB of 3-byte lines first" --wot-path="$client" --DPT-mod=#FF0000 --no-progress --no-error
rm -f "$prog/CrashTanks.cfg" "$prog/CrashTanks.cfg.new" "$prog/lists-report.txt"
cp "$work/CrashTanks.cfg.real" "$prog/CrashTanks.cfg"

# A run log of 100 MiB.
mkdir -p "$XDG_STATE_HOME/ashveil"
python3 - "$XDG_STATE_HOME/ashveil/ashveil.log" <<'EOF'
import sys
with open(sys.argv[1], "w") as f:
    n = 0
    while f.tell() < 100 << 20:
        f.write(f"==== old run {n} ====\n" + "x" * 4000 + "\n")
        n += 1
EOF
measure "a run with a log of 100 MiB" --wot-path="$client" --uninstall --no-error
printf '%-48s %d bytes\n' "  the log afterwards" "$(stat -c %s "$XDG_STATE_HOME/ashveil/ashveil.log")"

# One package whose items lie in 40,000 folders outside vehicles\, one of
# them with a name of 65,000 bytes.
python3 - "$client/res/packages/zz_hostile.pkg" <<'EOF'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as z:
    z.writestr("content/" + "h" * 65000 + "/normal/m.visual", b"x")
    for i in range(40000):
        z.writestr(f"content/F{i:05d}/normal/m.visual", b"x")
EOF
measure "--make-lists, 40,000 folders, a 65,000-byte one" --wot-path="$client" --make-lists --no-progress --no-error
printf '%-48s %d bytes\n' "  lists-report.txt" "$(stat -c %s "$prog/lists-report.txt")"
