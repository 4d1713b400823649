// Small pieces shared by the Windows test programs that stand in for the game.
#pragma once

#include <windows.h>

#include <string>

// The folder of the running program, with its trailing backslash.
inline std::wstring SelfFolder() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, n);
  return path.substr(0, path.find_last_of(L'\\') + 1);
}

// Opens a pipe end the way the scripts do, waiting up to 20 s for the module
// to create it. INVALID_HANDLE_VALUE when it never came or refused us.
inline HANDLE OpenPipe(const wchar_t* name, DWORD access) {
  const DWORD start = GetTickCount();
  for (;;) {
    HANDLE h = CreateFileW(name, access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    DWORD error = GetLastError();
    if ((error != ERROR_FILE_NOT_FOUND && error != ERROR_PIPE_BUSY) || GetTickCount() - start > 20000) {
      return INVALID_HANDLE_VALUE;
    }
    Sleep(10);
  }
}
