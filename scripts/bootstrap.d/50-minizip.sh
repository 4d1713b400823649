# zlib and its minizip (the ZIP writer of the .wotmod package) for the Windows
# builds, from Debian's zlib sources: two static libraries linked into
# Ashveil.exe. Natively the program takes Debian's libminizip-dev.
# Sourced by scripts/bootstrap.
build_minizip() {
  local triplet="$1"
  local prefix="$DEPS/$triplet"
  local stamp="$prefix/.minizip"
  [ -f "$stamp" ] && return 0
  local src
  src="$(debian_source zlib)"
  log "building zlib and minizip for $triplet"
  local b="$DEPS/build/minizip-$triplet"
  rm -rf "$b" && mkdir -p "$b/z" "$b/mz"
  local cc="$triplet-gcc-posix" ar="$triplet-ar"
  local f
  (
    set -e
    for f in adler32 crc32 deflate inflate inffast inftrees trees zutil compress uncompr \
      gzclose gzlib gzread gzwrite infback; do
      "$cc" -O2 -c "$src/$f.c" -I"$src" -o "$b/z/$f.o"
    done
    "$ar" rcs "$b/libz.a" "$b"/z/*.o
    for f in zip unzip ioapi iowin32; do
      "$cc" -O2 -c "$src/contrib/minizip/$f.c" -I"$src" -I"$src/contrib/minizip" -o "$b/mz/$f.o"
    done
    "$ar" rcs "$b/libminizip.a" "$b"/mz/*.o
  ) >"$b.log" 2>&1 || { tail -n 30 "$b.log" >&2; return 1; }
  mkdir -p "$prefix/lib" "$prefix/include/minizip"
  cp "$b/libz.a" "$b/libminizip.a" "$prefix/lib/"
  cp "$src/zlib.h" "$src/zconf.h" "$prefix/include/"
  for f in zip.h unzip.h ioapi.h iowin32.h crypt.h; do
    cp "$src/contrib/minizip/$f" "$prefix/include/minizip/"
  done
  rm -rf "$b" "$b.log"
  touch "$stamp"
}
build_minizip x86_64-w64-mingw32
build_minizip i686-w64-mingw32
