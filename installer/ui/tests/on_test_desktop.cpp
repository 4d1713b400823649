// Runs a Windows GUI test on the tests' own desktop from its first
// instruction and passes its exit code on.
//
//   on_test_desktop <program> [arguments...]
//
// A process takes its display driver from the desktop it is on when it first
// needs one, once. A test that sets its desktop itself can be too late: a
// library that it imports (the common controls register their classes while
// they load) may already have needed one, on a desktop without our display.
#include <windows.h>

#include <cstdio>
#include <string>

#include "TestDesktop_win.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: on_test_desktop <program> [arguments...]\n");
    return 4;
  }
  std::wstring command;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) command += L' ';
    // The arguments of our tests hold no double quotes of their own.
    command += L'"' + std::wstring(argv[i]) + L'"';
  }
  if (!ashveil_tests::UseTestDesktop()) {
    std::printf("cannot use a desktop of our own: error %lu\n", GetLastError());
    return 4;
  }
  wchar_t desktopName[sizeof(ashveil_tests::kTestDesktopName) / sizeof(wchar_t)];
  lstrcpyW(desktopName, ashveil_tests::kTestDesktopName);
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.lpDesktop = desktopName;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    std::printf("cannot start %ls: error %lu\n", argv[1], GetLastError());
    return 4;
  }
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 4;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}
