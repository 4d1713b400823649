// The platform half of the record: looks at, reads and dates files without following links.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "UErrors.h"
#include "UInstallRecord.h"

namespace ashveil {

namespace {

std::string Trimmed(const std::string& path) {
  std::string p = NativePath(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

TNativeEntry KindOf(mode_t mode) {
  if (S_ISLNK(mode)) return TNativeEntry::Link;
  if (S_ISDIR(mode)) return TNativeEntry::Directory;
  return TNativeEntry::File;
}

int64_t MtimeOf(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

RFileLook LookAtFile(const std::string& path) {
  RFileLook look;
  struct stat st;
  if (lstat(Trimmed(path).c_str(), &st) != 0) return look;
  look.kind = KindOf(st.st_mode);
  // Only a regular file is a file here: a device or pipe is "something else".
  if (look.kind == TNativeEntry::File && !S_ISREG(st.st_mode)) look.kind = TNativeEntry::Directory;
  look.size = static_cast<uint64_t>(st.st_size);
  look.mtime = MtimeOf(st);
  return look;
}

bool ReadFileNoFollow(const std::string& path, uint64_t maxBytes, std::string& bytes, RFileLook& look) {
  bytes.clear();
  look = RFileLook();
  const std::string native = Trimmed(path);
  // O_NONBLOCK: a pipe planted at the name must not hang the run.
  const int fd = open(native.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return false;
    if (error == ELOOP) {
      look.kind = TNativeEntry::Link;
      return false;
    }
    throw EInOutError("Cannot open file \"" + PathForMessage(path) + "\". " + std::strerror(error));
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0)
    throw EInOutError("Cannot read file \"" + PathForMessage(path) + "\". " + std::strerror(errno));
  // O_NOFOLLOW: no link comes this far; anything but a regular file is "something else".
  look.kind = S_ISREG(st.st_mode) ? TNativeEntry::File : TNativeEntry::Directory;
  look.size = static_cast<uint64_t>(st.st_size);
  look.mtime = MtimeOf(st);
  if (!S_ISREG(st.st_mode)) return false;
  if (look.size > maxBytes)
    throw EInOutError("File \"" + PathForMessage(path) + "\" is larger than " + std::to_string(maxBytes) +
                      " bytes.");
  bytes.resize(static_cast<size_t>(look.size));
  size_t done = 0;
  for (;;) {
    if (done == bytes.size()) {
      // The file may have grown since fstat: look for more, within the bound.
      if (bytes.size() >= maxBytes) {
        char probe;
        const ssize_t more = read(fd, &probe, 1);
        if (more == 0) break;
        if (more > 0)
          throw EInOutError("File \"" + PathForMessage(path) + "\" is larger than " + std::to_string(maxBytes) +
                            " bytes.");
        if (errno == EINTR) continue;
        throw EInOutError("Cannot read file \"" + PathForMessage(path) + "\". " + std::strerror(errno));
      }
      bytes.resize(std::min<size_t>(static_cast<size_t>(maxBytes), bytes.size() + 65536));
    }
    const ssize_t got = read(fd, &bytes[done], bytes.size() - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw EInOutError("Cannot read file \"" + PathForMessage(path) + "\". " + std::strerror(errno));
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  bytes.resize(done);
  look.size = done;
  return true;
}

bool SetFileTimeNoFollow(const std::string& path, int64_t mtime) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(mtime / 1000000000);
  times[1].tv_nsec = static_cast<long>(mtime % 1000000000);
  if (times[1].tv_nsec < 0) {
    times[1].tv_nsec += 1000000000;
    --times[1].tv_sec;
  }
  return utimensat(AT_FDCWD, Trimmed(path).c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace ashveil
