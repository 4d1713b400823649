#include "SystemDll_win.h"

#include <cwchar>

HMODULE SystemDll_Load(const wchar_t* name) {
  HMODULE dll = nullptr;
  // The host's own copy first (GDI+ as the game started it); the reference
  // taken here keeps it loaded.
  if (GetModuleHandleExW(0, name, &dll) && dll) return dll;
  wchar_t path[MAX_PATH + 64];
  const UINT n = GetSystemDirectoryW(path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH || std::wcslen(name) + n + 2 > sizeof path / sizeof path[0]) return nullptr;
  path[n] = L'\\';
  std::wcscpy(path + n + 1, name);
  // By full path; its own dependencies then come from the system folder too
  // (LOAD_LIBRARY_SEARCH_SYSTEM32 came with the update that added AddDllDirectory).
  const bool searchFlags = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "AddDllDirectory") != nullptr;
  return LoadLibraryExW(path, nullptr,
                        searchFlags ? LOAD_LIBRARY_SEARCH_SYSTEM32 : LOAD_WITH_ALTERED_SEARCH_PATH);
}
