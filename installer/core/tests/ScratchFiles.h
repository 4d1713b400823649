// Scratch files for the core's tests: a fresh folder per test below the
// test's working folder (the build folder, so runs of different builds never
// meet), and raw file writes that bypass the code under test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "UFileUtils.h"

namespace ashveil {
namespace testing_scratch {

inline std::filesystem::path OsPath(const std::string& path) {
  return std::filesystem::u8path(NativePath(path));
}

// "<name>.scratch\", emptied.
inline std::string ScratchDir(const std::string& name) {
  const std::string dir = name + ".scratch\\";
  std::error_code ec;
  std::filesystem::remove_all(OsPath(dir), ec);
  EXPECT_FALSE(ec) << ec.message();
  std::filesystem::create_directories(OsPath(dir), ec);
  EXPECT_FALSE(ec) << ec.message();
  return dir;
}

// A path handed over by CMake through the environment, in the installer's
// form (backslashes). Under Wine a Unix path is reached through drive Z:.
inline std::string EnvPath(const char* name) {
  const char* v = std::getenv(name);
  std::string p = v ? v : "";
#ifdef _WIN32
  if (!p.empty() && p[0] == '/') p = "Z:" + p;
#endif
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return p;
}

inline void WriteRawFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(OsPath(path), std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(out) << path;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

}  // namespace testing_scratch
}  // namespace ashveil
