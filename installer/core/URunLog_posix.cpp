#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "UFileUtils.h"
#include "URunLog.h"

namespace ashveil {

namespace {
std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return home;
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  // A missing entry also returns 0, with `found` left null. The folder name lies in `buf`, so it
  // is copied into the returned string before the buffer goes.
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return found->pw_dir;
  return std::string();
}
}  // namespace

std::string DefaultRunLogPath() {
  // XDG: a relative value is invalid and to be ignored.
  const char* state = std::getenv("XDG_STATE_HOME");
  std::string base;
  if (state && state[0] == '/') {
    base = state;
  } else {
    const std::string home = HomeFolder();
    if (home.empty()) return std::string();
    base = home + "/.local/state";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/ashveil/ashveil.log";
}

bool AppendToRunLogFile(const std::string& path, const std::string& bytes, uint64_t& sizeAfter,
                        std::string& error) {
  // Only the user reads it (mode 0600): it names folders of the user's
  // system. A link at the name is not followed, and a FIFO or device there is
  // refused at once rather than waited for at the end of the run.
  TRegularFile file;
  if (!file.Open(path, TOpenFor::Append, true)) {
    error = file.Why();
    return false;
  }
  const int fd = file.Descriptor();
  bool ok = true;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = std::strerror(n < 0 ? errno : ENOSPC);
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  struct stat st;
  sizeAfter = fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  if (close(file.Release()) != 0 && ok) {
    error = std::strerror(errno);
    ok = false;
  }
  return ok;
}

bool ReplaceRunLogFile(const std::string& path, const std::string& bytes, uint32_t mode, std::string& error) {
  const std::string native = NativePath(path);
  const size_t slash = native.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : native.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? native : native.substr(slash + 1);
  const int folder = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    error = std::strerror(errno);
    return false;
  }
  const std::string temp = "." + name + "." + std::to_string(getpid()) + ".tmp";
  // Made private from the start; the log's own bits follow once it is made.
  const int fd = openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  if (!ok) error = std::strerror(errno);
  if (ok && mode != 0 && fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0) {
    error = std::strerror(errno);
    ok = false;
  }
  size_t done = 0;
  while (ok && done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = std::strerror(n < 0 ? errno : ENOSPC);
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (fd >= 0 && close(fd) != 0 && ok) {
    error = std::strerror(errno);
    ok = false;
  }
  if (ok && renameat(folder, temp.c_str(), folder, name.c_str()) != 0) {
    error = std::strerror(errno);
    ok = false;
  }
  if (!ok && fd >= 0) unlinkat(folder, temp.c_str(), 0);
  close(folder);
  return ok;
}

std::string LocalTimeText(bool withDate) {
  const std::time_t now = std::time(nullptr);
  struct tm local;
  if (!localtime_r(&now, &local)) return withDate ? "0000-00-00 00:00:00 +0000" : "00:00:00 +0000";
  char buf[64];
  std::strftime(buf, sizeof buf, withDate ? "%Y-%m-%d %H:%M:%S %z" : "%H:%M:%S %z", &local);
  return buf;
}

}  // namespace ashveil
