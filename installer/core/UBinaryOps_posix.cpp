#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "UBinaryOps.h"
#include "UErrors.h"
#include "UFileUtils.h"

namespace ashveil {

namespace {

// Owns a file descriptor (invalid at -1); Close() reports the result, the
// destructor only cleans up after errors.
class TFileDescriptor {
 public:
  explicit TFileDescriptor(int fd) : FFd(fd) {}
  ~TFileDescriptor() {
    if (Valid()) ::close(FFd);
  }
  TFileDescriptor(TFileDescriptor&& other) noexcept : FFd(std::exchange(other.FFd, -1)) {}
  TFileDescriptor& operator=(TFileDescriptor&& other) noexcept {
    if (this != &other) {
      if (Valid()) ::close(FFd);
      FFd = std::exchange(other.FFd, -1);
    }
    return *this;
  }
  TFileDescriptor(const TFileDescriptor&) = delete;
  TFileDescriptor& operator=(const TFileDescriptor&) = delete;

  bool Valid() const { return FFd >= 0; }
  int Get() const { return FFd; }
  bool Close() { return ::close(std::exchange(FFd, -1)) == 0; }

 private:
  int FFd;
};

}  // namespace

namespace {

// Files are written in pieces of this size: a model file is at most a few of
// them, and a failure between two pieces is what the seam can stage.
constexpr size_t kWriteChunk = 1 << 20;

void WriteAll(int fd, const std::string& fileName, const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    if (FileCallFails(TFileCall::Write, fileName))
      throw EInOutError("Cannot write file \"" + PathForMessage(fileName) + "\". " + std::strerror(ENOSPC));
    const ssize_t written = ::write(fd, data + done, std::min(size - done, kWriteChunk));
    if (written < 0) {
      if (errno == EINTR) continue;
      throw EInOutError("Cannot write file \"" + PathForMessage(fileName) + "\". " + std::strerror(errno));
    }
    if (written == 0)
      throw EInOutError("Cannot write file \"" + PathForMessage(fileName) + "\". Nothing was written.");
    done += static_cast<size_t>(written);
  }
}

std::atomic<unsigned> g_tempCounter{0};

// ".<process id>-": the temporary names' own part, taken once rather than with
// a system call per saved file.
const std::string& TempNameTag() {
  static const std::string tag = "." + std::to_string(::getpid()) + "-";
  return tag;
}

}  // namespace

std::string TemporaryNameRunId() {
  const std::string& tag = TempNameTag();  // ".<id>-"
  return tag.substr(1, tag.size() - 2);
}

namespace {

// Moves `temp` to `name`, both in the folder `dir`. With refuseLink a link
// standing at the name fails the move: the move is first tried without
// replacing anything (one call when the target is new), and only a target
// that is there is looked at, and told to `events` before it is replaced.
bool MoveOver(int dir, const std::string& temp, const std::string& name, const std::string& fileName,
              bool refuseLink, TSaveEvents* events) {
  if (refuseLink) {
    if (FileCallFails(TFileCall::MoveNoReplace, fileName))
      errno = EINVAL;
    else if (::renameat2(dir, temp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0)
      return true;
    // File systems without the flag answer EINVAL: they get the look first.
    if (errno != EEXIST && errno != EINVAL && errno != ENOSYS) return false;
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      throw EInOutError("Cannot create file \"" + PathForMessage(fileName) + "\". " + kLinkOnTheWay);
  }
  if (events && events->beforeReplace) events->beforeReplace();
  // renameat() replaces the target in one step and never follows a link there.
  return ::renameat(dir, temp.c_str(), dir, name.c_str()) == 0;
}

}  // namespace

void ReplaceFileInFolder(const TOpenFolder& folder, const std::string& name, const std::string& fileName,
                         const uint8_t* data, size_t size, bool refuseLink, TSaveEvents* events) {
  const int dir = folder.Descriptor();
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    throw EInOutError("Cannot create file \"" + PathForMessage(fileName) + "\". It has no file name.");
  if (FileCallFails(TFileCall::Create, fileName))
    throw EInOutError("Cannot create file \"" + PathForMessage(fileName) + "\". " + std::strerror(EACCES));
  // O_EXCL with O_NOFOLLOW: never a file or link that someone else put there.
  // A name taken (left by a run of the same id that died) makes the next one
  // be tried.
  std::string temp;
  TFileDescriptor file(-1);
  for (int attempt = 0; attempt < 16 && !file.Valid(); ++attempt) {
    temp = name + TempNameTag() + std::to_string(g_tempCounter.fetch_add(1)) + ".tmp";
    file = TFileDescriptor(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file.Valid() && errno != EEXIST) break;
  }
  if (!file.Valid())
    throw EInOutError("Cannot create file \"" + PathForMessage(fileName) + "\". " + std::strerror(errno));
  try {
    WriteAll(file.Get(), fileName, data, size);
    if (events) {
      // The last write set the time; neither the close nor the move changes it.
      struct stat st;
      if (::fstat(file.Get(), &st) != 0)
        throw EInOutError("Cannot read file \"" + PathForMessage(fileName) + "\". " + std::strerror(errno));
      events->mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    if (!file.Close())
      throw EInOutError("Cannot close file \"" + PathForMessage(fileName) + "\". " + std::strerror(errno));
    if (!MoveOver(dir, temp, name, fileName, refuseLink, events))
      throw EInOutError("Cannot replace file \"" + PathForMessage(fileName) + "\". " + std::strerror(errno));
  } catch (...) {
    ::unlinkat(dir, temp.c_str(), 0);
    throw;
  }
}

}  // namespace ashveil
