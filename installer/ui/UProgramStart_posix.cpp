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

bool ExtractSevenZipLibrary(const std::string&, const std::string&, const std::string& targetPath) {
  if (!ForceDirectories(ExtractFilePath(targetPath))) return false;
  FILE* f = std::fopen(NativePath(targetPath).c_str(), "wb");
  if (!f) return false;
  const size_t size = static_cast<size_t>(ashveil_7z_so_end - ashveil_7z_so_start);
  const bool ok = std::fwrite(ashveil_7z_so_start, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

void ExitProcessNow(int code) {
  std::fflush(nullptr);
  _exit(code);
}

void ShowAppMessage(const std::string& text) {
  RunLogMessage(text, true);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace ashveil
