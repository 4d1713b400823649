#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "UFileUtils.h"
#include "UProgramStart.h"
#include "URunLog.h"

// The archive library linked into the native program (SevenZipBlob.S).
extern "C" const unsigned char ashveil_7z_so_start[];
extern "C" const unsigned char ashveil_7z_so_end[];

namespace ashveil {

const char* const kSevenZipLibraryName = "7z.so";

const char* SystemSevenZipLibraryFile = "/usr/lib/p7zip/7z.so";
bool (*FolderForbidsRunningCode)(const std::string& dir) = [](const std::string& dir) {
  struct statvfs st;
  return statvfs(NativePath(dir).c_str(), &st) == 0 && (st.f_flag & ST_NOEXEC) != 0;
};

std::string SystemSevenZipLibrary() {
  // Tests of the embedded copy, and players whose p7zip is broken, turn it off.
  const char* off = std::getenv("ASHVEIL_IGNORE_SYSTEM_7Z");
  if (off && *off && std::string(off) != "0") return std::string();
  return FileExists(SystemSevenZipLibraryFile) ? SystemSevenZipLibraryFile : std::string();
}

namespace {
// A folder only this user can enter, made if missing; empty when that fails
// or when it belongs to someone else (a loaded library must not be swapped).
std::string PrivateFolder(const std::string& dir) {
  const std::string native = NativePath(dir);
  if (!ForceDirectories(dir)) return std::string();
  struct stat st;
  if (lstat(native.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return std::string();
  if ((st.st_mode & 077) != 0 && chmod(native.c_str(), st.st_mode & 0700) != 0) return std::string();
  return IncludeTrailingBackslash(dir);
}
}  // namespace

std::string SevenZipCopyFolder() {
  const std::string temp = TempDir();
  if (!FolderForbidsRunningCode(temp)) return temp;
  // The library cannot be loaded from a noexec mount: use the session's
  // runtime folder, else one below the user's cache.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') {
    const std::string dir = PrivateFolder(IncludeTrailingBackslash(runtime) + "ashveil");
    if (!dir.empty() && !FolderForbidsRunningCode(dir)) return dir;
  }
  std::string cache;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/')
    cache = xdg;
  else if (const char* home = std::getenv("HOME"); home && home[0] == '/')
    cache = std::string(home) + "/.cache";
  if (!cache.empty()) {
    const std::string dir = PrivateFolder(IncludeTrailingBackslash(cache) + "ashveil");
    if (!dir.empty() && !FolderForbidsRunningCode(dir)) return dir;
  }
  return temp;  // nowhere better: loading will fail and be reported
}

std::string ProgramVersionText() {
  return ASHVEIL_VERSION;
}

std::string NewGuidText() {
  unsigned char b[16] = {};
  bool got = false;
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    got = read(fd, b, sizeof b) == static_cast<ssize_t>(sizeof b);
    close(fd);
  }
  if (!got) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4, as the platform's generator makes
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char text[40];
  std::snprintf(text, sizeof text, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

namespace {
// A descriptor closed once.
struct TFd {
  int fd = -1;
  explicit TFd(int f) : fd(f) {}
  ~TFd() {
    if (fd >= 0) close(fd);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
};

bool WriteAll(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}
}  // namespace

bool ExtractSevenZipLibrary(const std::string&, const std::string&, const std::string& targetPath,
                            const std::function<void()>& whileHeld) {
  std::string dir = NativePath(ExtractFilePath(targetPath));
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const std::string name = ExtractFileName(targetPath);
  const size_t slash = dir.rfind('/');
  if (name.empty() || slash == std::string::npos || slash + 1 == dir.size()) return false;
  if (!ForceDirectories(dir.substr(0, slash + 1))) return false;
  // Made here and now, with no rights for others from the start: a folder
  // that exists already (made by someone else in a shared temporary folder)
  // is refused, not used.
  if (mkdir(dir.c_str(), 0700) != 0) return false;
  bool fileMade = false;
  TFd folder(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const auto undo = [&] {
    if (fileMade) unlinkat(folder.fd, name.c_str(), 0);
    rmdir(dir.c_str());  // only while empty
    return false;
  };
  struct stat st;
  if (folder.fd < 0 || fstat(folder.fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
    return undo();
  // The umask may have taken the owner's own rights; the others' were never given.
  if ((st.st_mode & 0777) != 0700 && fchmod(folder.fd, 0700) != 0) return undo();
  TFd file(openat(folder.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.fd < 0) return undo();
  fileMade = true;
  const size_t size = static_cast<size_t>(ashveil_7z_so_end - ashveil_7z_so_start);
  const bool written = WriteAll(file.fd, ashveil_7z_so_start, size);
  const int closed = close(file.fd);
  file.fd = -1;
  if (!written || closed != 0) return undo();
  // Nobody but this user can enter the folder: the copy stays as written.
  if (whileHeld) whileHeld();
  return true;
}

void ExitProcessNow(int code) {
  std::fflush(nullptr);
  _exit(code);
}

void ShowAppMessage(const std::string& text) {
  RunLogMessage(text, true);
  // Messages quote client files and package names: nothing in them may
  // reach the terminal as a control sequence.
  std::fprintf(stderr, "%s\n", TextForTerminal(text).c_str());
  std::fflush(stderr);
}

}  // namespace ashveil
