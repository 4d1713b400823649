// Starts the installer, waits until its progress window counts model files
// and closes the window as a user would (WM_CLOSE, what the close box sends).
//
//   close_progress <seconds> <program> [arguments...]
//
// The arguments are passed on joined by blanks, unquoted, as a user would
// type them. Prints "window closed after N ms" and "program exit N".
// Exit code: 0 the window was closed and the program ended; 2 the program
// ended before its window could be closed; 3 the program did not end in time
// (it is terminated); 4 it could not be started.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "TestDesktop_win.h"

namespace {

struct Search {
  DWORD pid = 0;
  HWND window = nullptr;
  bool counting = false;  // the run is in its wait for workers
};

std::wstring TextOf(HWND w) {
  // Another process's control: WM_GETTEXT is marshalled; bounded, since that
  // process handles messages only between its polling passes.
  wchar_t buf[256] = {};
  DWORD_PTR got = 0;
  if (!SendMessageTimeoutW(w, WM_GETTEXT, 255, reinterpret_cast<LPARAM>(buf), SMTO_ABORTIFHUNG, 2000, &got))
    return std::wstring();
  return buf;
}

BOOL CALLBACK ChildProc(HWND child, LPARAM lp) {
  Search& s = *reinterpret_cast<Search*>(lp);
  const std::wstring text = TextOf(child);
  // "Creating a visual-file... 12" (or its Russian counterpart): the count text.
  if (text.find(L"visual") != std::wstring::npos && !text.empty() && iswdigit(text.back())) s.counting = true;
  return TRUE;
}

BOOL CALLBACK TopProc(HWND w, LPARAM lp) {
  Search& s = *reinterpret_cast<Search*>(lp);
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  wchar_t cls[64] = {};
  GetClassNameW(w, cls, 64);
  if (pid == s.pid && IsWindowVisible(w) && wcscmp(cls, L"TFConsoleProgress") == 0) {
    s.window = w;
    EnumChildWindows(w, ChildProc, lp);
    return FALSE;
  }
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: close_progress <seconds> <program> [arguments...]\n");
    return 4;
  }
  const DWORD limitMs = static_cast<DWORD>(_wtoi(argv[1])) * 1000;
  std::wstring command = L"\"" + std::wstring(argv[2]) + L"\"";
  for (int i = 3; i < argc; ++i) command += L" " + std::wstring(argv[i]);

  // The tests' own desktop; the program runs on it too.
  wchar_t desktopName[] = L"ashveil_tests";
  HDESK desk = ashveil_tests::UseTestDesktop();
  if (!desk) {
    std::printf("cannot use a desktop of our own: error %lu\n", GetLastError());
    return 4;
  }
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.lpDesktop = desktopName;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    std::printf("cannot start the program: error %lu\n", GetLastError());
    return 4;
  }
  const DWORD start = GetTickCount();
  Search s;
  s.pid = pi.dwProcessId;
  bool closed = false;
  while (GetTickCount() - start < limitMs) {
    if (WaitForSingleObject(pi.hProcess, 10) == WAIT_OBJECT_0) break;
    s.window = nullptr;
    s.counting = false;
    EnumWindows(TopProc, reinterpret_cast<LPARAM>(&s));
    if (s.window && s.counting) {
      PostMessageW(s.window, WM_CLOSE, 0, 0);
      closed = true;
      std::printf("window closed after %lu ms\n", GetTickCount() - start);
      break;
    }
  }
  int result = 0;
  if (!closed) {
    std::printf("program ended or time ran out before its window could be closed\n");
    result = 2;
  }
  const DWORD left = limitMs > GetTickCount() - start ? limitMs - (GetTickCount() - start) : 0;
  if (WaitForSingleObject(pi.hProcess, left + 5000) != WAIT_OBJECT_0) {
    std::printf("program did not end in time\n");
    TerminateProcess(pi.hProcess, 99);
    WaitForSingleObject(pi.hProcess, 5000);
    result = 3;
  }
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  std::printf("program exit %lu after %lu ms\n", code, GetTickCount() - start);
  std::fflush(stdout);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return result;
}
