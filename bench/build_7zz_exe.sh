#!/usr/bin/env bash
# Builds 7-Zip's Windows console program 7zz.exe (the Alone2 bundle: every
# format handler built in, no DLL) with MinGW, from the 7-Zip source that
# scripts/bootstrap unpacked for 7za.dll, and built the same way (makefile.gcc
# in MinGW mode, no assembler, no RAR: the Debian source carries none).
# bench/wine.sh times it under Wine as the Windows peer of Ashveil.exe.
#
#   bench/build_7zz_exe.sh [--jobs N] [TRIPLET...]
#
#   TRIPLET   x86_64-w64-mingw32 and/or i686-w64-mingw32 (default: both)
#   --jobs N  compile jobs (default: nproc)
#
# Each program lands in build/bench/7zz-exe/<triplet>/7zz.exe
# (ASHVEIL_BENCH_DIR overrides build/bench) and is built only when missing;
# delete it to build it again. Prints the path of each program.
set -euo pipefail

top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="${ASHVEIL_BENCH_DIR:-$top/build/bench}"
export HOME="${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}"
deps="${ASHVEIL_DEPS:-$HOME/.cache/ashveil-deps}"
jobs="$(nproc)"
triplets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --jobs) jobs="$2"; shift 2 ;;
    x86_64-w64-mingw32|i686-w64-mingw32) triplets+=("$1"); shift ;;
    -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option or target: $1" >&2; exit 2 ;;
  esac
done
[ ${#triplets[@]} -gt 0 ] || triplets=(x86_64-w64-mingw32 i686-w64-mingw32)
log() { printf '[bench-7zz-exe] %s\n' "$*" >&2; }

# The unpacked Debian source package: the one folder below src/7zip.
src="$(find "$deps/src/7zip" -mindepth 1 -maxdepth 1 -type d 2>/dev/null | head -n 1)"
[ -n "$src" ] && [ -f "$src/CPP/7zip/Bundles/Alone2/makefile.gcc" ] ||
  { echo "no 7-Zip source below $deps/src/7zip (run scripts/bootstrap)" >&2; exit 2; }

build_one() {
  local triplet="$1"
  local dest="$work/7zz-exe/$triplet"
  local exe="$dest/7zz.exe"
  if [ -f "$exe" ]; then
    echo "$exe"
    return 0
  fi
  for tool in "$triplet-gcc-posix" "$triplet-g++-posix" "$triplet-windres" "$triplet-strip"; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/bootstrap)" >&2; return 2; }
  done
  local extra=()
  [ "$triplet" = x86_64-w64-mingw32 ] && extra+=(IS_X64=1)
  # A private copy: the makefile writes its objects into the source tree.
  local b="$work/7zz-exe/build-$triplet"
  log "building 7zz.exe for $triplet (several minutes; log: $b/build.log)"
  rm -rf "$b" && mkdir -p "$b/src" && cp -a "$src/." "$b/src/"
  # SystemDrive and MSYSTEM put makefile.gcc in MinGW mode with Unix tools
  # (rm, mkdir -p); LOCAL_FLAGS_ST and CFLAGS_WARN empty as for 7za.dll.
  if ! (cd "$b/src/CPP/7zip/Bundles/Alone2" &&
    make -j "$jobs" -f makefile.gcc SystemDrive=C: MSYSTEM=1 DISABLE_RAR=1 "${extra[@]}" \
      CC="$triplet-gcc-posix" CXX="$triplet-g++-posix" RC="$triplet-windres" \
      LOCAL_FLAGS_ST= CFLAGS_WARN= >"$b/build.log" 2>&1); then
    tail -n 30 "$b/build.log" >&2
    echo "building 7zz.exe for $triplet failed (log: $b/build.log)" >&2
    return 1
  fi
  local built
  built="$(find "$b/src/CPP/7zip/Bundles/Alone2" -name 7zz.exe | head -n 1)"
  [ -n "$built" ] || { echo "the build of 7zz.exe for $triplet made no 7zz.exe" >&2; return 1; }
  mkdir -p "$dest"
  "$triplet-strip" -o "$exe.tmp" "$built"
  mv "$exe.tmp" "$exe"
  rm -rf "$b"
  echo "$exe"
}

for t in "${triplets[@]}"; do
  build_one "$t"
done
