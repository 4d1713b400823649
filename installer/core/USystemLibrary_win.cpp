#include "USystemLibrary_win.h"

#include <string>

namespace ashveil {

namespace {
// LOAD_LIBRARY_SEARCH_* flags came with the same update as AddDllDirectory;
// elsewhere LoadLibraryExW refuses them.
bool HasSearchFlags() {
  static const bool has = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "AddDllDirectory") != nullptr;
  return has;
}
}  // namespace

void RestrictLibrarySearch() {
  SetDllDirectoryW(L"");
  using TSetDefaultDllDirectories = BOOL(WINAPI*)(DWORD);
  const auto setDefault = reinterpret_cast<TSetDefaultDllDirectories>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")));
  if (setDefault) setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

HMODULE LoadSystemLibrary(const wchar_t* name) {
  wchar_t dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return nullptr;
  std::wstring path(dir, n);
  path += L'\\';
  path += name;
  // Always by full path: a bare name would also match a module of that name
  // already loaded from elsewhere. Its own dependencies come from the system
  // folder too.
  return LoadLibraryExW(path.c_str(), nullptr,
                        HasSearchFlags() ? LOAD_LIBRARY_SEARCH_SYSTEM32 : LOAD_WITH_ALTERED_SEARCH_PATH);
}

}  // namespace ashveil
