#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <random>

#include "UFileUtils.h"
#include "UProgramStart.h"

// The archive library linked into the native program (SevenZipBlob.S).
extern "C" const unsigned char ashveil_7z_so_start[];
extern "C" const unsigned char ashveil_7z_so_end[];

namespace ashveil {

const char* const kSevenZipLibraryName = "7z.so";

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
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace ashveil
