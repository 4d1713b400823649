# Release packages (scripts/release runs cpack in each build):
#   win32 / win64:  Ashveil-<version>-win32.zip / -win64.zip
#                   Ashveil.exe, ShareletDll.dll, Make lists.cmd, README.md
#   linux-release:  ashveil-<version>-linux-x86_64.tar.gz
#                   ashveil, ashveil-help.txt (its --help text), README.md
# The version is project(VERSION). With a code-signing certificate in the
# environment the Windows programs are signed before they are packed
# (cmake/SignRelease.cmake).
set(CPACK_PACKAGE_NAME Ashveil)
set(CPACK_PACKAGE_VENDOR Ashveil)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Ashveil: flat-colour visual modification installer for World of Tanks")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# cpack installs what scripts/release has built; it must not build every test first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(ashveil_package_system win64)
  else()
    set(ashveil_package_system win32)
  endif()
  install(PROGRAMS $<TARGET_FILE:Ashveil> $<TARGET_FILE:ShareletDll> DESTINATION .)
  # A player who wants the package lists before installing makes them with this; extra
  # words (such as --wot-path="...") go on to the program. A batch file waits
  # for the windowed program and passes its exit code on.
  set(ashveil_make_lists "${PROJECT_BINARY_DIR}/Make lists.cmd")
  file(CONFIGURE OUTPUT "${ashveil_make_lists}" NEWLINE_STYLE CRLF CONTENT [[
@echo off
rem Makes CrashTanks.cfg, MapTanks.cfg and Trains.cfg beside Ashveil.exe from
rem the World of Tanks client of this computer, and lists-report.txt. Ashveil.exe
rem also makes them on its way when they are missing or out of date.
"%~dp0Ashveil.exe" --make-lists %*
exit /b %errorlevel%
]])
  install(FILES "${ashveil_make_lists}" DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "Ashveil-${PROJECT_VERSION}-${ashveil_package_system}")
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/SignRelease.cmake)
else()
  # The help text as a file beside the program, the program's folder written
  # as the player will read it rather than the build folder.
  set(ashveil_help ${PROJECT_BINARY_DIR}/ashveil-help.txt)
  add_custom_command(OUTPUT ${ashveil_help}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:ashveil> -DOUT=${ashveil_help}
            -P ${PROJECT_SOURCE_DIR}/cmake/HelpText.cmake
    DEPENDS ashveil ${PROJECT_SOURCE_DIR}/cmake/HelpText.cmake VERBATIM)
  add_custom_target(ashveil_help_text ALL DEPENDS ${ashveil_help})
  install(PROGRAMS $<TARGET_FILE:ashveil> DESTINATION .)
  install(FILES ${ashveil_help} DESTINATION .)
  set(CPACK_GENERATOR TGZ)
  string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" ashveil_arch)
  set(CPACK_PACKAGE_FILE_NAME "ashveil-${PROJECT_VERSION}-linux-${ashveil_arch}")
endif()
include(CPack)
