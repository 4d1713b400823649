#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "UBinaryOps.h"
#include "UErrors.h"
#include "UFileUtils.h"

namespace ashveil {

namespace {

// Owns a file handle (invalid at INVALID_HANDLE_VALUE); closing is checked by
// the caller through Close(), the destructor only cleans up after errors.
class TFileHandle {
 public:
  explicit TFileHandle(HANDLE h) : FHandle(h) {}
  ~TFileHandle() {
    if (Valid()) CloseHandle(FHandle);
  }
  TFileHandle(TFileHandle&& other) noexcept : FHandle(std::exchange(other.FHandle, INVALID_HANDLE_VALUE)) {}
  TFileHandle& operator=(TFileHandle&& other) noexcept {
    if (this != &other) {
      if (Valid()) CloseHandle(FHandle);
      FHandle = std::exchange(other.FHandle, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  TFileHandle(const TFileHandle&) = delete;
  TFileHandle& operator=(const TFileHandle&) = delete;

  bool Valid() const { return FHandle != INVALID_HANDLE_VALUE; }
  HANDLE Get() const { return FHandle; }
  bool Close() { return CloseHandle(std::exchange(FHandle, INVALID_HANDLE_VALUE)) != 0; }

 private:
  HANDLE FHandle;
};

}  // namespace

namespace {

// Files are written in pieces of this size: a model file is at most a few of
// them, and a failure between two pieces is what the seam can stage.
constexpr size_t kWriteChunk = 1 << 20;

void WriteAll(HANDLE file, const std::string& fileName, const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const size_t left = size - done;
    const DWORD chunk = static_cast<DWORD>(std::min(left, kWriteChunk));
    DWORD written = 0;
    if (FileCallFails(TFileCall::Write, fileName))
      throw EInOutError("Cannot write file \"" + PathForMessage(fileName) + "\". " +
                        SystemErrorText(ERROR_DISK_FULL));
    if (!WriteFile(file, data + done, chunk, &written, nullptr) || written == 0)
      throw EInOutError("Cannot write file \"" + PathForMessage(fileName) + "\". " +
                        SystemErrorText(GetLastError()));
    done += written;
  }
}

std::atomic<unsigned> g_tempCounter{0};

// The NT form of a path ("\??\C:\...", "\??\UNC\server\share\..."), which a
// rename by handle takes.
std::wstring NtPathOf(const std::wstring& path) {
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), &full[0], nullptr);
    if (n == 0) return L"\\??\\" + path;  // the rename then fails with the reason
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);
  }
  if (full.compare(0, 4, L"\\\\?\\") == 0) return L"\\??\\" + full.substr(4);
  if (full.compare(0, 2, L"\\\\") == 0) return L"\\??\\UNC\\" + full.substr(2);
  return L"\\??\\" + full;
}

// Gives the open file the name `ntTarget`, replacing a file there only with
// `replace`; a link standing there is replaced itself, never followed. False
// with the error in GetLastError().
bool RenameOpenFile(HANDLE file, const std::wstring& ntTarget, bool replace) {
  std::vector<uint8_t> buffer(offsetof(FILE_RENAME_INFO, FileName) + (ntTarget.size() + 1) * sizeof(wchar_t));
  FILE_RENAME_INFO* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(ntTarget.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, ntTarget.c_str(), info->FileNameLength);
  return SetFileInformationByHandle(file, FileRenameInfo, info, static_cast<DWORD>(buffer.size())) != 0;
}

}  // namespace

std::string TemporaryNameRunId() {
  return std::to_string(GetCurrentProcessId());
}

void ReplaceFileInFolder(const TOpenFolder& folder, const std::string& name, const std::string& fileName,
                         const uint8_t* data, size_t size, bool refuseLink, TSaveEvents* events) {
  if (name.empty() || name.find_first_of("\\/:") != std::string::npos || name == "." || name == "..")
    throw EInOutError("Cannot create file \"" + PathForMessage(fileName) + "\". It has no file name.");
  const std::wstring target = Utf8ToWide(folder.NativeDir() + name);
  if (FileCallFails(TFileCall::Create, fileName))
    throw EInOutError("Cannot create file \"" + PathForMessage(fileName) + "\". " +
                      SystemErrorText(ERROR_ACCESS_DENIED));
  // CREATE_NEW: never a file that someone else put there. The file is moved
  // into place through its own handle: moving it by name would open it again,
  // one more walk of its path (and one more scan where a virus scanner
  // watches every open). A name taken (left by a run of the same id that
  // died) makes the next one be tried.
  std::wstring temp;
  TFileHandle file(INVALID_HANDLE_VALUE);
  for (int attempt = 0; attempt < 16 && !file.Valid(); ++attempt) {
    temp = target + L"." + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(g_tempCounter.fetch_add(1)) + L".tmp";
    file = TFileHandle(CreateFileW(temp.c_str(), GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES, 0, nullptr,
                                   CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid() && GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  if (!file.Valid())
    throw EInOutError("Cannot create file \"" + PathForMessage(fileName) + "\". " +
                      SystemErrorText(GetLastError()));
  try {
    WriteAll(file.Get(), fileName, data, size);
    if (events) {
      // GetFileTime asks for the times alone (GetFileInformationByHandle would
      // also have the file's name looked up, a costly call under Wine).
      FILETIME written;
      if (!GetFileTime(file.Get(), nullptr, nullptr, &written))
        throw EInOutError("Cannot read file \"" + PathForMessage(fileName) + "\". " +
                          SystemErrorText(GetLastError()));
      events->mtime = UnixNanosOfFileTime(written.dwLowDateTime, written.dwHighDateTime);
    }
    const std::wstring ntTarget = NtPathOf(target);
    // With refuseLink the move is first tried without replacing anything (one
    // call when the target is new); only a target that is there is looked at.
    bool moved = false;
    if (refuseLink) {
      moved = RenameOpenFile(file.Get(), ntTarget, false);
      if (!moved) {
        const DWORD error = GetLastError();
        if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS)
          throw EInOutError("Cannot replace file \"" + PathForMessage(fileName) + "\". " +
                            SystemErrorText(error));
        if (folder.EntryKind(name) == TNativeEntry::Link)
          throw EInOutError("Cannot create file \"" + PathForMessage(fileName) + "\". " + kLinkOnTheWay);
      }
    }
    if (!moved) {
      if (events && events->beforeReplace) events->beforeReplace();
      // Replaces the target in one step.
      if (!RenameOpenFile(file.Get(), ntTarget, true))
        throw EInOutError("Cannot replace file \"" + PathForMessage(fileName) + "\". " +
                          SystemErrorText(GetLastError()));
    }
    // Every byte was written before the move; a local file's close does not fail.
    file.Close();
  } catch (...) {
    if (file.Valid()) {
      // Removed through the handle: the very file this save made, whatever its name.
      FILE_DISPOSITION_INFO remove = {TRUE};
      const bool marked = SetFileInformationByHandle(file.Get(), FileDispositionInfo, &remove, sizeof remove) != 0;
      file.Close();
      if (!marked) DeleteFileW(temp.c_str());
    } else {
      DeleteFileW(temp.c_str());
    }
    throw;
  }
}

}  // namespace ashveil
