// The platform half of the record: looks at, reads and dates files without following links.
#include <windows.h>

#include <algorithm>

#include "UErrors.h"
#include "UInstallRecord.h"

namespace ashveil {

namespace {

int64_t NanosOf(const FILETIME& ft) {
  return UnixNanosOfFileTime(ft.dwLowDateTime, ft.dwHighDateTime);
}

FILETIME FileTimeOf(int64_t nanos) {
  const uint64_t ticks = static_cast<uint64_t>(nanos / 100 + kUnixEpochFileTimeTicks);
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return ft;
}

std::wstring Trimmed(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  return Utf8ToWide(p);
}

TNativeEntry KindOf(DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return TNativeEntry::Link;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return TNativeEntry::Directory;
  return TNativeEntry::File;
}

class THandle {
 public:
  explicit THandle(HANDLE h) : FHandle(h) {}
  ~THandle() {
    if (FHandle != INVALID_HANDLE_VALUE) CloseHandle(FHandle);
  }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  HANDLE Get() const { return FHandle; }
  bool Valid() const { return FHandle != INVALID_HANDLE_VALUE; }

 private:
  HANDLE FHandle;
};

// The entry itself, never what a reparse point leads to; folders open too,
// so that one can be told from a file.
HANDLE OpenEntry(const std::wstring& path, DWORD access) {
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

RFileLook LookAtFile(const std::string& path) {
  RFileLook look;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(Trimmed(path).c_str(), GetFileExInfoStandard, &data)) return look;
  look.kind = KindOf(data.dwFileAttributes);
  look.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  look.mtime = NanosOf(data.ftLastWriteTime);
  return look;
}

bool ReadFileNoFollow(const std::string& path, uint64_t maxBytes, std::string& bytes, RFileLook& look) {
  bytes.clear();
  look = RFileLook();
  THandle file(OpenEntry(Trimmed(path), GENERIC_READ));
  if (!file.Valid()) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
    throw EInOutError("Cannot open file \"" + PathForMessage(path) + "\". " + SystemErrorText(error));
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file.Get(), &info))
    throw EInOutError("Cannot read file \"" + PathForMessage(path) + "\". " + SystemErrorText(GetLastError()));
  look.kind = KindOf(info.dwFileAttributes);
  look.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  look.mtime = NanosOf(info.ftLastWriteTime);
  if (look.kind != TNativeEntry::File) return false;
  if (look.size > maxBytes)
    throw EInOutError("File \"" + PathForMessage(path) + "\" is larger than " + std::to_string(maxBytes) +
                      " bytes.");
  bytes.resize(static_cast<size_t>(look.size));
  size_t done = 0;
  for (;;) {
    if (done == bytes.size()) {
      if (bytes.size() >= maxBytes) {
        char probe;
        DWORD more = 0;
        if (!ReadFile(file.Get(), &probe, 1, &more, nullptr))
          throw EInOutError("Cannot read file \"" + PathForMessage(path) + "\". " +
                            SystemErrorText(GetLastError()));
        if (more == 0) break;
        throw EInOutError("File \"" + PathForMessage(path) + "\" is larger than " + std::to_string(maxBytes) +
                          " bytes.");
      }
      bytes.resize(static_cast<size_t>(std::min<uint64_t>(maxBytes, bytes.size() + 65536)));
    }
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
    if (!ReadFile(file.Get(), &bytes[done], want, &got, nullptr))
      throw EInOutError("Cannot read file \"" + PathForMessage(path) + "\". " + SystemErrorText(GetLastError()));
    if (got == 0) break;
    done += got;
  }
  bytes.resize(done);
  look.size = done;
  return true;
}

bool SetFileTimeNoFollow(const std::string& path, int64_t mtime) {
  THandle file(OpenEntry(Trimmed(path), FILE_WRITE_ATTRIBUTES));
  if (!file.Valid()) return false;
  const FILETIME ft = FileTimeOf(mtime);
  return SetFileTime(file.Get(), nullptr, nullptr, &ft) != 0;
}

}  // namespace ashveil
