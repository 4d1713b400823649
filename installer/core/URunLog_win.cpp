#include <windows.h>

#include <shlobj.h>

#include <cstdio>

#include "UFileUtils.h"
#include "URunLog.h"

namespace ashveil {

std::string DefaultRunLogPath() {
  wchar_t buf[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buf)) || !buf[0])
    return std::string();
  return IncludeTrailingBackslash(WideToUtf8(buf)) + "Ashveil\\Ashveil.log";
}

bool AppendToRunLogFile(const std::string& path, const std::string& bytes, uint64_t& sizeAfter,
                        std::string& error) {
  // A reparse point at the name is never written through, and a pipe or
  // device there is refused rather than waited for.
  TRegularFile opened;
  if (!opened.Open(path, TOpenFor::Append, true)) {
    error = opened.Why();
    return false;
  }
  HANDLE file = static_cast<HANDLE>(opened.Release());
  bool ok = true;
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(bytes.size() - done > (1u << 20) ? (1u << 20) : bytes.size() - done);
    if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr) || written == 0) {
      error = SystemErrorText(GetLastError());
      ok = false;
      break;
    }
    done += written;
  }
  LARGE_INTEGER size;
  sizeAfter = GetFileSizeEx(file, &size) ? static_cast<uint64_t>(size.QuadPart) : 0;
  if (!CloseHandle(file) && ok) {
    error = SystemErrorText(GetLastError());
    ok = false;
  }
  return ok;
}

bool ReplaceRunLogFile(const std::string& path, const std::string& bytes, uint32_t, std::string& error) {
  // The new file takes the access list of its folder, as the log did when it was made.
  const std::wstring temp = Utf8ToWide(path + "." + std::to_string(GetCurrentProcessId()) + ".tmp");
  HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = SystemErrorText(GetLastError());
    return false;
  }
  bool ok = true;
  size_t done = 0;
  while (ok && done < bytes.size()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(bytes.size() - done > (1u << 20) ? (1u << 20) : bytes.size() - done);
    if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr) || written == 0) {
      error = SystemErrorText(GetLastError());
      ok = false;
    }
    done += written;
  }
  if (!CloseHandle(file) && ok) {
    error = SystemErrorText(GetLastError());
    ok = false;
  }
  if (ok && !MoveFileExW(temp.c_str(), Utf8ToWide(path).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    error = SystemErrorText(GetLastError());
    ok = false;
  }
  if (!ok) DeleteFileW(temp.c_str());
  return ok;
}

std::string LocalTimeText(bool withDate) {
  SYSTEMTIME t;
  GetLocalTime(&t);
  TIME_ZONE_INFORMATION zone;
  const DWORD which = GetTimeZoneInformation(&zone);
  // Bias is the minutes to add to local time to get UTC, hence the sign change below: -60 with a
  // daylight part of -60 gives -120, shown as +0200.
  long bias = zone.Bias;
  if (which == TIME_ZONE_ID_DAYLIGHT) bias += zone.DaylightBias;
  if (which == TIME_ZONE_ID_STANDARD) bias += zone.StandardBias;
  const long offset = -bias;  // minutes east of UTC
  const char sign = offset < 0 ? '-' : '+';
  // The sign is printed apart, so hours and minutes are split from the absolute value: -210
  // becomes -0330.
  const long a = offset < 0 ? -offset : offset;
  char buf[64];
  if (withDate)
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u %c%02ld%02ld", t.wYear, t.wMonth, t.wDay, t.wHour,
                  t.wMinute, t.wSecond, sign, a / 60, a % 60);
  else
    std::snprintf(buf, sizeof buf, "%02u:%02u:%02u %c%02ld%02ld", t.wHour, t.wMinute, t.wSecond, sign, a / 60,
                  a % 60);
  return buf;
}

}  // namespace ashveil
