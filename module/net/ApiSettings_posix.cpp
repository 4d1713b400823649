/*
 * Finds the folder of the running module through the dynamic linker, or through /proc when that
 * gives no path, and reads the settings file there in chunks. An absent file is told apart from
 * one that cannot be read, and both leave text empty.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "ApiSettings.h"

namespace {

// The shared object or program holding this code.
bool ModuleFolder(std::string& folder) {
  Dl_info info = {};
  std::string path;
  if (dladdr(reinterpret_cast<void*>(&ApiSettings_ReadFile), &info) && info.dli_fname &&
      std::strchr(info.dli_fname, '/'))
    path = info.dli_fname;
  if (path.empty()) {
    // A program started through PATH is named without a folder.
    char self[4096];
    // readlink writes no terminating zero, so the path is taken by the returned length.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return false;
    path.assign(self, static_cast<std::size_t>(n));
  }
  folder = path.substr(0, path.rfind('/') + 1);
  return true;
}

}  // namespace

int ApiSettings_ReadFile(std::string& text, std::string& reason) {
  text.clear();
  std::string folder;
  if (!ModuleFolder(folder)) {
    reason = "module path not found";
    return -1;
  }
  const std::string path = folder + kApiSettingsFileName;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    if (errno == ENOENT || errno == ENOTDIR) return 0;
    reason = std::string("open: ") + std::strerror(errno);
    return -1;
  }
  char chunk[4096];
  std::size_t n = 0;
  bool tooLarge = false;
  while ((n = std::fread(chunk, 1, sizeof(chunk), file)) > 0) {
    // Tested before appending: exactly 65536 bytes pass, one more fails.
    if (text.size() + n > kApiSettingsMaxFileSize) {
      tooLarge = true;
      break;
    }
    text.append(chunk, n);
  }
  // fread gives 0 at the end of the file and on an error alike; ferror tells them apart while the
  // stream is still open.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (tooLarge || failed) {
    reason = tooLarge ? "larger than 64 KiB" : "read error";
    text.clear();
    return -1;
  }
  return 1;
}
