/*
 * Asks Windows for the registry texts, roaming application-data folder and executable version
 * numbers that the client lookup builds on. Names go to the system as UTF-16 and texts come back
 * as UTF-8. A registry value that exists but cannot be read as text raises, while the folder and
 * version queries answer false, so a caller can use its fallback. Only the table of version
 * functions is kept between calls, so the queries can come in any order.
 */
#include <windows.h>

#include <shlobj.h>

#include <memory>
#include <type_traits>
#include <vector>

#include "UErrors.h"
#include "UFileUtils.h"
#include "USystemLibrary_win.h"
#include "UWOTInfo.h"

namespace ashveil {

namespace {
// Lets the owner close the key on every way out of the reader, including the exceptions.
struct KeyCloser {
  void operator()(HKEY key) const { RegCloseKey(key); }
};
using KeyOwner = std::unique_ptr<std::remove_pointer<HKEY>::type, KeyCloser>;
}  // namespace

bool ReadRegistryText(TRegistryRoot root, const std::string& key, const std::string& valueName,
                      std::string& value) {
  value.clear();
  HKEY raw = nullptr;
  const HKEY base = root == TRegistryRoot::CurrentUser ? HKEY_CURRENT_USER : HKEY_CLASSES_ROOT;
  if (RegOpenKeyExW(base, Utf8ToWide(key).c_str(), 0, KEY_READ, &raw) != ERROR_SUCCESS) return false;
  KeyOwner owner(raw);
  const std::wstring name = Utf8ToWide(valueName);
  for (;;) {
    // Each round asks for type and size first and then reads; a value that grows between the two
    // calls starts a new round with a fresh size.
    DWORD type = 0, size = 0;
    LONG r = RegQueryValueExW(raw, name.c_str(), nullptr, &type, nullptr, &size);
    if (r == ERROR_FILE_NOT_FOUND) return true;
    if (r != ERROR_SUCCESS)
      throw Exception("Cannot read registry value '" + valueName + "'. " + SystemErrorText(r));
    if (type != REG_SZ && type != REG_EXPAND_SZ) throw Exception("Invalid data type for '" + valueName + "'");
    // The extra unit covers an odd byte count and keeps the buffer from being empty: 11 bytes give
    // 5 + 1 units, so 12 bytes are offered.
    std::vector<wchar_t> buf(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    r = RegQueryValueExW(raw, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got);
    if (r == ERROR_MORE_DATA) continue;  // the value grew in between
    if (r == ERROR_FILE_NOT_FOUND) return true;
    if (r != ERROR_SUCCESS)
      throw Exception("Cannot read registry value '" + valueName + "'. " + SystemErrorText(r));
    // Stored texts need not carry their terminating zero.
    size_t n = got / sizeof(wchar_t);
    while (n > 0 && buf[n - 1] == L'\0') --n;
    // A REG_EXPAND_SZ text is returned with its %NAME% parts unexpanded.
    value = WideToUtf8(std::wstring(buf.data(), n));
    return true;
  }
}

bool GetRoamingAppDataFolder(std::string& folder) {
  wchar_t path[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path))) return false;
  folder = WideToUtf8(path);
  return !folder.empty();
}

namespace {
// VERSION.dll's functions, from the system folder (see USystemLibrary_win.h).
struct TVersionApi {
  decltype(&::GetFileVersionInfoSizeW) InfoSize;
  decltype(&::GetFileVersionInfoW) Info;
  decltype(&::VerQueryValueW) QueryValue;
};

const TVersionApi* VersionApi() {
  static const TVersionApi api = {
      SystemProc<decltype(&::GetFileVersionInfoSizeW)>(L"version.dll", "GetFileVersionInfoSizeW"),
      SystemProc<decltype(&::GetFileVersionInfoW)>(L"version.dll", "GetFileVersionInfoW"),
      SystemProc<decltype(&::VerQueryValueW)>(L"version.dll", "VerQueryValueW"),
  };
  // All or nothing: callers test one pointer and need not check the three functions singly.
  return api.InfoSize && api.Info && api.QueryValue ? &api : nullptr;
}
}  // namespace

bool ReadFileVersionNumbers(const std::string& fileName, uint16_t numbers[4]) {
  const TVersionApi* api = VersionApi();
  if (!api) return false;
  const std::wstring name = Utf8ToWide(fileName);
  DWORD handle = 0;
  const DWORD size = api->InfoSize(name.c_str(), &handle);
  if (size == 0) return false;
  std::vector<unsigned char> data(size);
  if (!api->Info(name.c_str(), 0, size, data.data())) return false;
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // The root block "\" holds the fixed version data. The pointer returned leads into data, so the
  // numbers are copied out before that buffer goes.
  if (!api->QueryValue(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || !fixed ||
      length < sizeof(VS_FIXEDFILEINFO))
    return false;
  // Each DWORD packs two numbers, the high word first: 0x00010012 gives 1 and 18.
  numbers[0] = HIWORD(fixed->dwFileVersionMS);
  numbers[1] = LOWORD(fixed->dwFileVersionMS);
  numbers[2] = HIWORD(fixed->dwFileVersionLS);
  numbers[3] = LOWORD(fixed->dwFileVersionLS);
  return true;
}

}  // namespace ashveil
