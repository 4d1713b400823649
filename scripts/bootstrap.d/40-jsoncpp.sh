# jsoncpp for the Windows builds of the module, from Debian's libjsoncpp
# sources: a static library linked into ShareletDll.dll.
# Sourced by scripts/bootstrap.
build_jsoncpp() {
  local triplet="$1"
  local prefix="$DEPS/$triplet"
  local stamp="$prefix/.jsoncpp"
  [ -f "$stamp" ] && return 0
  local src
  src="$(debian_source libjsoncpp)"
  log "building jsoncpp for $triplet"
  local b="$DEPS/build/jsoncpp-$triplet"
  rm -rf "$b"
  cmake -S "$src" -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$(toolchain_for "$triplet")" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON -DBUILD_OBJECT_LIBS=OFF \
    -DJSONCPP_WITH_TESTS=OFF -DJSONCPP_WITH_POST_BUILD_UNITTEST=OFF \
    -DJSONCPP_WITH_PKGCONFIG_SUPPORT=OFF -DJSONCPP_WITH_CMAKE_PACKAGE=ON >"$b.log" 2>&1 ||
    { tail -n 30 "$b.log" >&2; return 1; }
  cmake --build "$b" -j "$JOBS" >>"$b.log" 2>&1 || { tail -n 30 "$b.log" >&2; return 1; }
  cmake --install "$b" >>"$b.log" 2>&1 || { tail -n 30 "$b.log" >&2; return 1; }
  rm -rf "$b" "$b.log"
  touch "$stamp"
}
build_jsoncpp x86_64-w64-mingw32
build_jsoncpp i686-w64-mingw32
