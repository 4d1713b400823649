# 7-Zip's archive library for the Windows builds, from Debian's 7zip sources.
# The Format7zF bundle is the library with every format handler (ZIP among
# them); it is installed as 7za.dll, the name the installer looks for.
# Sourced by scripts/bootstrap.
build_7zip_dll() {
  local triplet="$1" x64="$2"
  local out="$DEPS/$triplet/bin/7za.dll"
  [ -f "$out" ] && return 0
  local src
  src="$(debian_source 7zip)"
  local b="$DEPS/build/7zip-$triplet"
  log "building 7za.dll for $triplet (several minutes)"
  rm -rf "$b" && mkdir -p "$b" && cp -a "$src/." "$b/"
  local extra=()
  [ "$x64" = 1 ] && extra+=(IS_X64=1)
  (cd "$b/CPP/7zip/Bundles/Format7zF" &&
    make -j "$JOBS" -f makefile.gcc SystemDrive=C: MSYSTEM=1 DISABLE_RAR=1 "${extra[@]}" \
      CC="$triplet-gcc-posix" CXX="$triplet-g++-posix" RC="$triplet-windres" \
      LOCAL_FLAGS_ST= CFLAGS_WARN= >"$b/build.log" 2>&1) ||
    { tail -n 30 "$b/build.log" >&2; return 1; }
  mkdir -p "$DEPS/$triplet/bin"
  "$triplet-strip" -o "$out" "$(find "$b/CPP/7zip/Bundles/Format7zF" -name 7z.dll | head -n 1)"
  rm -rf "$b"
}
build_7zip_dll x86_64-w64-mingw32 1
build_7zip_dll i686-w64-mingw32 0
