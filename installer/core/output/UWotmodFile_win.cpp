/*
 * Carries a package file through the same steps with the C runtime and Win32, addressing entries
 * by full path instead of by folder descriptor. The order matters more here: a file still open
 * through the runtime's descriptors can be neither deleted nor renamed, so both the stream and
 * syncFd have to be closed before the move.
 */
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "UErrors.h"

#include "UWotmodFile.h"

namespace ashveil {

std::shared_ptr<const TOpenFolder> MakePackageFolder(const std::string& root, const std::string& folder,
                                                     TFolderStatus* status) {
  return OpenFolderBelow(root, folder + "meta.xml", true, nullptr, status);
}

TPackageFile CreatePackageTemporary(const TOpenFolder& folder, const std::string& finalName,
                                    std::string& tempName) {
  TPackageFile file;
  for (int attempt = 0; attempt < 100; ++attempt) {
    tempName = finalName + "." + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(attempt) + ".tmp";
    const std::string path = folder.NativeDir() + tempName;
    if (FileCallFails(TFileCall::Create, path)) return file;
    // _O_EXCL is CREATE_NEW: a name that exists, a link included, is refused.
    const int fd = _wopen(Utf8ToWide(path).c_str(), _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | _O_NOINHERIT,
                          _S_IREAD | _S_IWRITE);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return file;
    }
    // Closing the stream closes fd as well; the duplicate keeps the file open so that it can still
    // be synced afterwards.
    file.syncFd = _dup(fd);
    file.stream = file.syncFd < 0 ? nullptr : _fdopen(fd, "w+b");
    // Both descriptors are closed before DeleteFileW, which would fail while either is open.
    if (!file.stream) {
      _close(fd);
      if (file.syncFd >= 0) _close(file.syncFd);
      file.syncFd = -1;
      DeleteFileW(Utf8ToWide(path).c_str());
    }
    return file;
  }
  return file;
}

bool FinishPackageFile(TPackageFile& file) {
  if (file.syncFd < 0) return false;
  const bool ok = _commit(file.syncFd) == 0;
  _close(file.syncFd);
  // The reset makes a second call return false instead of closing a descriptor number that may
  // have been reused.
  file.syncFd = -1;
  return ok;
}

bool MovePackageIntoPlace(const TOpenFolder& folder, const std::string& from, const std::string& to) {
  const std::string target = folder.NativeDir() + to;
  if (FileCallFails(TFileCall::Write, target)) return false;
  // Without the replace flag the move fails when an earlier package has this name; write-through
  // delays the return until the move is on the disk.
  return MoveFileExW(Utf8ToWide(folder.NativeDir() + from).c_str(), Utf8ToWide(target).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

TSha256 Sha256OfFileNoFollow(const std::string& path, uint64_t* size) {
  // FILE_FLAG_OPEN_REPARSE_POINT: a link at the name is opened itself, and refused below.
  HANDLE file = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    throw EInOutError("Cannot open file \"" + PathForMessage(path) + "\". " + SystemErrorText(GetLastError()));
  struct Closer {
    HANDLE h;
    ~Closer() { CloseHandle(h); }
  } closer{file};
  BY_HANDLE_FILE_INFORMATION info;
  // The attributes come from the open handle, so the entry checked is the very one read below.
  if (!GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
    throw EInOutError("Cannot read file \"" + PathForMessage(path) + "\": it is no file.");
  TSha256Hasher hash;
  std::vector<uint8_t> buffer(1u << 20);
  uint64_t total = 0;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr))
      throw EInOutError("Cannot read file \"" + PathForMessage(path) + "\". " + SystemErrorText(GetLastError()));
    // At the end of the file ReadFile succeeds with zero bytes. A file of 2,500,000 bytes
    // typically gives 1,048,576 twice, then 402,848, then 0.
    if (got == 0) break;
    hash.Update(buffer.data(), got);
    total += got;
  }
  // Counts the bytes hashed, so size and hash describe the same data.
  if (size) *size = total;
  return hash.Finish();
}

}  // namespace ashveil
