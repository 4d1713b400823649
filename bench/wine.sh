#!/usr/bin/env bash
# Times the Windows program (Ashveil.exe of the win64 build) under wine64 on
# the fixture bench/run.sh prepared, beside the native program on the same
# fixture, and checks that both write the same files byte for byte. Wine's
# file creation is no stand-in for Windows': the figure is there to show a
# regression of the Windows file path, not to be compared with 7zz.
#
#   bench/run.sh [--realistic] ...        # once, to build and generate the fixture
#   bench/wine.sh [--realistic] [--runs N] [--warmup N]
#
# Builds the win64 preset's Ashveil.exe when needed (scripts/bootstrap sets up
# MinGW, 7-Zip and the Wine prefix). Results go to build/bench/wine/
# (ASHVEIL_BENCH_DIR overrides build/bench).
set -euo pipefail

top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="${ASHVEIL_BENCH_DIR:-$top/build/bench}"
fixture="$work/fixture"
runs=5
warmup=1
while [ $# -gt 0 ]; do
  case "$1" in
    --realistic) fixture="$work/fixture-realistic"; shift ;;
    --runs) runs="$2"; shift 2 ;;
    --warmup) warmup="$2"; shift 2 ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
log() { printf '[bench-wine] %s\n' "$*" >&2; }
source "$top/bench/common.sh"
manifest="$fixture/manifest.json"
[ -x "$work/release/installer/ui/ashveil" ] && [ -f "$manifest" ] || { echo "run bench/run.sh first (with --realistic for that fixture)" >&2; exit 2; }
for tool in hyperfine /usr/lib/wine/wine64 /usr/lib/wine/wineserver; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/bootstrap)" >&2; exit 2; }
done

export HOME="${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}"
export WINEPREFIX="${ASHVEIL_WINEPREFIX:-$HOME/.cache/ashveil-wine}"
export WINEDEBUG=-all
[ -d "$WINEPREFIX" ] || { echo "no Wine prefix at $WINEPREFIX (run scripts/bootstrap)" >&2; exit 2; }

log "building the Windows program (win64)"
(cd "$top" && cmake --preset win64 >/dev/null && cmake --build build/win64 --target Ashveil -j"$(nproc)" >/dev/null)

# Each program reads its package lists from its own folder: copies of both
# with this fixture's lists.
out="$work/wine"
rm -rf "$out"
mkdir -p "$out/prog" "$out/native"
cp "$top/build/win64/installer/ui/Ashveil.exe" "$fixture"/lists/*.cfg "$out/prog/"
cp "$work/release/installer/ui/ashveil" "$fixture"/lists/*.cfg "$out/native/"
native="$out/native/ashveil"

client="$fixture/client"
target="$(fixture_target "$fixture")"
client_win="Z:$(printf '%s' "$client" | tr '/' '\\')"
win_cmd="/usr/lib/wine/wine64 $(q "$out/prog/Ashveil.exe") $(q "--wot-path=$client_win") ${colours[*]} --no-progress --no-error"
native_cmd="$(q "$native") --wot-path=$(q "$client") ${colours[*]} --no-progress"
prep="rm -rf $(q "$target") && mkdir -p $(q "$target")"

# One wineserver for all runs, so each run pays no prefix start-up; one that
# was running already (wineserver -p then exits 2) is left running.
if /usr/lib/wine/wineserver -p 2>/dev/null; then
  trap '/usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
fi
/usr/lib/wine/wine64 wineboot </dev/null >/dev/null 2>&1 || true

log "checking that both programs write the same files"
sh -c "$prep" && sh -c "$native_cmd"
rm -rf "$out/native-files" && cp -r "$target" "$out/native-files"
sh -c "$prep" && sh -c "$win_cmd" || { echo "the Windows program failed (exit code $?)" >&2; exit 1; }
# The install records differ in their file times and line ends only.
diff -r -x Ashveil-install-record.txt "$out/native-files" "$target" >/dev/null ||
  { echo "the Windows and native programs wrote different files: compare $out/native-files and $target" >&2; exit 1; }
rm -rf "$out/native-files"
log "same $(find "$target" -type f | wc -l) files"

hyperfine --warmup "$warmup" --runs "$runs" --export-markdown "$out/hyperfine.md" \
  -n "Ashveil.exe (win64) under wine64" -p "$prep" "$win_cmd" \
  -n "ashveil (native)" -p "$prep" "$native_cmd"
cat "$out/hyperfine.md"
