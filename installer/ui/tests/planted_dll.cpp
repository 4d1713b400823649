// A DLL planted beside a program under a system DLL's name, as an attacker
// would leave it in a download folder. Loaded, it leaves a marker file beside
// itself (its own path + ".loaded"); called through one of VERSION.dll's
// functions that it exports, one that names the module that called it
// (".called-by-<file name>"). Each function fails, so a program that imports
// VERSION.dll still starts with it.
#include <windows.h>

namespace {
HINSTANCE g_self = nullptr;

void LeaveMarker(const wchar_t* suffix, const wchar_t* caller = L"") {
  wchar_t path[3 * MAX_PATH];
  const DWORD n = GetModuleFileNameW(g_self, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH || lstrlenW(suffix) + lstrlenW(caller) >= MAX_PATH) return;
  lstrcpyW(path + n, suffix);
  lstrcatW(path, caller);
  HANDLE f = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
}

// The file name of the module whose code is at `address` (the caller).
void MarkCall(void* address) {
  HMODULE module = nullptr;
  wchar_t path[MAX_PATH] = L"unknown";
  if (GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(address), &module))
    GetModuleFileNameW(module, path, MAX_PATH);
  const wchar_t* name = path;
  for (const wchar_t* p = path; *p; ++p) {
    if (*p == L'\\' || *p == L'/') name = p + 1;
  }
  LeaveMarker(L".called-by-", name);
}
}  // namespace

extern "C" {
BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_self = self;
    LeaveMarker(L".loaded");
  }
  return TRUE;
}

__declspec(dllexport) DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR, LPDWORD handle) {
  MarkCall(__builtin_return_address(0));
  if (handle) *handle = 0;
  SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
  return 0;
}
__declspec(dllexport) BOOL WINAPI GetFileVersionInfoW(LPCWSTR, DWORD, DWORD, LPVOID) {
  MarkCall(__builtin_return_address(0));
  SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
  return FALSE;
}
__declspec(dllexport) BOOL WINAPI VerQueryValueW(LPCVOID, LPCWSTR, LPVOID*, PUINT) {
  MarkCall(__builtin_return_address(0));
  return FALSE;
}
}
