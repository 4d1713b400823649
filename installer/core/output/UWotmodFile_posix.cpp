/*
 * Carries a package file through its steps on POSIX: open the folder, create a temporary in it,
 * sync, rename over the final name; a separate call hashes a file by path. Creation, clean-up and
 * rename go through the held folder's descriptor, so they stay in that folder even if its path
 * changes meanwhile.
 */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "UErrors.h"

#include "UWotmodFile.h"

namespace ashveil {

std::shared_ptr<const TOpenFolder> MakePackageFolder(const std::string& root, const std::string& folder,
                                                     TFolderStatus* status) {
  // OpenFolderBelow wants a file's path and opens the folder around it; the name only fills the
  // last part.
  return OpenFolderBelow(root, folder + "meta.xml", true, nullptr, status);
}

TPackageFile CreatePackageTemporary(const TOpenFolder& folder, const std::string& finalName,
                                    std::string& tempName) {
  TPackageFile file;
  for (int attempt = 0; attempt < 100; ++attempt) {
    tempName = finalName + "." + std::to_string(getpid()) + "-" + std::to_string(attempt) + ".tmp";
    if (FileCallFails(TFileCall::Create, folder.NativeDir() + tempName)) return file;
    const int fd = openat(folder.Descriptor(), tempName.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC,
                          0644);
    if (fd < 0) {
      // Only a taken name earns another try: in process 412, "x.412-0.tmp" is followed by
      // "x.412-1.tmp".
      if (errno == EEXIST) continue;
      return file;
    }
    file.syncFd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    file.stream = file.syncFd < 0 ? nullptr : fdopen(fd, "w+b");
    // Until fdopen succeeds, fd still belongs to this function and must be closed here.
    if (!file.stream) {
      close(fd);
      if (file.syncFd >= 0) close(file.syncFd);
      file.syncFd = -1;
      unlinkat(folder.Descriptor(), tempName.c_str(), 0);
    }
    return file;
  }
  return file;
}

bool FinishPackageFile(TPackageFile& file) {
  if (file.syncFd < 0) return false;
  // fsync covers only what has left the stdio buffer, so the stream must be flushed or closed
  // first.
  const bool ok = fsync(file.syncFd) == 0;
  close(file.syncFd);
  file.syncFd = -1;
  return ok;
}

bool MovePackageIntoPlace(const TOpenFolder& folder, const std::string& from, const std::string& to) {
  if (FileCallFails(TFileCall::Write, folder.NativeDir() + to)) return false;
  return renameat(folder.Descriptor(), from.c_str(), folder.Descriptor(), to.c_str()) == 0;
}

TSha256 Sha256OfFileNoFollow(const std::string& path, uint64_t* size) {
  // Without O_NONBLOCK a pipe at this name could block the open before fstat gets to refuse it.
  const int fd = open(NativePath(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw EInOutError("Cannot open file \"" + PathForMessage(path) + "\". " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    throw EInOutError("Cannot read file \"" + PathForMessage(path) + "\": it is no file.");
  TSha256Hasher hash;
  std::vector<uint8_t> buffer(1u << 20);
  uint64_t total = 0;
  for (;;) {
    const ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      throw EInOutError("Cannot read file \"" + PathForMessage(path) + "\". " + std::strerror(errno));
    }
    hash.Update(buffer.data(), static_cast<size_t>(got));
    total += static_cast<uint64_t>(got);
  }
  if (size) *size = total;
  return hash.Finish();
}

}  // namespace ashveil
