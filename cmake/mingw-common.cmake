# Shared part of the MinGW toolchains: posix-thread compilers so std::thread and
# std::mutex work, and a per-machine prefix where the bootstrap installs the
# third-party libraries Debian does not ship for MinGW.
set(CMAKE_C_COMPILER ${ASHVEIL_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ASHVEIL_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ASHVEIL_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${ASHVEIL_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${ASHVEIL_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

if(DEFINED ENV{ASHVEIL_DEPS})
  set(ASHVEIL_DEPS_ROOT "$ENV{ASHVEIL_DEPS}")
else()
  set(ASHVEIL_DEPS_ROOT "$ENV{HOME}/.cache/ashveil-deps")
endif()
set(ASHVEIL_DEPS_PREFIX "${ASHVEIL_DEPS_ROOT}/${ASHVEIL_MINGW_TRIPLET}")

set(CMAKE_FIND_ROOT_PATH /usr/${ASHVEIL_MINGW_TRIPLET} ${ASHVEIL_DEPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A player's PC has no MinGW runtime: link it in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
