#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>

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
    file.syncFd = _dup(fd);
    file.stream = file.syncFd < 0 ? nullptr : _fdopen(fd, "w+b");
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
  file.syncFd = -1;
  return ok;
}

bool MovePackageIntoPlace(const TOpenFolder& folder, const std::string& from, const std::string& to) {
  const std::string target = folder.NativeDir() + to;
  if (FileCallFails(TFileCall::Write, target)) return false;
  return MoveFileExW(Utf8ToWide(folder.NativeDir() + from).c_str(), Utf8ToWide(target).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

}  // namespace ashveil
