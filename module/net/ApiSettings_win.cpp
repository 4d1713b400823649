/*
 * Locates the module by an address inside its own code, then measures the settings file beside it
 * and reads it with a single call. A missing file or folder counts as absent; a failing system
 * call is reported with the name of its step and the Windows error code.
 */
#include <windows.h>

#include <cstdio>
#include <string>

#include "ApiSettings.h"
#include "Handles_win.h"

namespace {

// The module holding this code: the DLL in the game, a test's own program.
bool ModuleFolder(std::wstring& folder) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&ApiSettings_ReadFile), &module))
    return false;
  // Long paths are allowed: grow the room until the whole name fits.
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(module, &path[0], static_cast<DWORD>(path.size()));
    if (n == 0) return false;
    // A name that does not fit is cut and fills the room, so only a smaller n proves it whole. The
    // room grows 260, 520 and so on up to 33280, where the search gives up.
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    if (path.size() >= 32768) return false;
    path.resize(path.size() * 2);
  }
  const std::size_t slash = path.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return false;
  folder = path.substr(0, slash + 1);
  return true;
}

std::string ErrorReason(const char* what, DWORD error) {
  char text[96];
  std::snprintf(text, sizeof(text), "%s: GLE=%lu", what, static_cast<unsigned long>(error));
  return text;
}

}  // namespace

int ApiSettings_ReadFile(std::string& text, std::string& reason) {
  text.clear();
  std::wstring folder;
  if (!ModuleFolder(folder)) {
    reason = ErrorReason("module path", GetLastError());
    return -1;
  }
  const std::wstring path = folder + L"Sharelet.ini";
  // Sharing for writing lets the open succeed while another program, such as an editor, holds the
  // file open to write.
  CUniqueFileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return 0;
    reason = ErrorReason("open", error);
    return -1;
  }
  LARGE_INTEGER size = {};
  if (!GetFileSizeEx(file.get(), &size)) {
    reason = ErrorReason("size", GetLastError());
    return -1;
  }
  // Tested before the resize, which bounds the allocation and keeps the later cast to DWORD exact.
  if (size.QuadPart > static_cast<LONGLONG>(kApiSettingsMaxFileSize)) {
    reason = "larger than 64 KiB";
    return -1;
  }
  text.resize(static_cast<std::size_t>(size.QuadPart));
  DWORD read = 0;
  // An empty file skips the call and leaves read at 0, so it still counts as read.
  if (!text.empty() && !ReadFile(file.get(), &text[0], static_cast<DWORD>(text.size()), &read, nullptr)) {
    reason = ErrorReason("read", GetLastError());
    text.clear();
    return -1;
  }
  // The file may have shrunk since it was measured; this drops the zeros that the first resize put
  // behind the bytes received.
  text.resize(read);
  return 1;
}
