// Scratch files for the core's tests: a fresh folder per test below the
// test's working folder (the build folder, so runs of different builds never
// meet), and raw file writes that bypass the code under test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <psapi.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#include <cstdint>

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

// Runs `call` on a thread of its own and waits at most `seconds` for it. A
// call still waiting then fails the test: natively the FIFOs named are
// opened from the other end and closed again, which ends an open or read
// that waits on one, so the test goes on (and fails) instead of hanging;
// elsewhere the test program ends there with the failure.
inline bool EndsInTime(const std::function<void()>& call, const std::vector<std::string>& fifos,
                       int seconds = 10) {
  std::promise<void> ended;
  std::future<void> done = ended.get_future();
  std::thread worker([&] {
    call();
    ended.set_value();
  });
  const bool inTime = done.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
  EXPECT_TRUE(inTime) << "still waiting after " << seconds << " s";
#ifndef _WIN32
  while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    for (const std::string& fifo : fifos) {
      const int fd = ::open(NativePath(fifo).c_str(), O_RDWR | O_NONBLOCK);
      if (fd >= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::close(fd);
      }
    }
  }
#else
  (void)fifos;
  if (!inTime) {
    std::fflush(nullptr);
    std::_Exit(1);
  }
#endif
  worker.join();
  return inTime;
}

// The most memory the test program has held in its pages so far (the peak
// resident set; on Windows the peak working set).
inline uint64_t PeakResidentBytes() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof counters;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.PeakWorkingSetSize;
#else
  struct rusage usage = {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<uint64_t>(usage.ru_maxrss) * 1024;
#endif
}

// A file of `size` bytes that begins with `head` and ends with `tail`, the
// rest a hole: it takes no room on the disk, but reads as zero bytes.
inline void WriteSparseFile(const std::string& path, const std::string& head, uint64_t size,
                            const std::string& tail = std::string()) {
  {
    std::ofstream out(OsPath(path), std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(out) << path;
    out << head;
  }
  std::filesystem::resize_file(OsPath(path), size - tail.size());
  std::ofstream out(OsPath(path), std::ios::binary | std::ios::app);
  out << tail;
  ASSERT_TRUE(out.good()) << path;
}

#ifndef _WIN32
inline void MakeFifo(const std::string& path) {
  ASSERT_EQ(::mkfifo(NativePath(path).c_str(), 0600), 0) << path;
}
#endif

}  // namespace testing_scratch
}  // namespace ashveil
