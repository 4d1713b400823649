#include "Log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

constexpr const char* kLogFileName = "Sharelet.txt";

std::atomic<LogClockFn> g_clock{nullptr};
std::atomic<const char*> g_fileName{nullptr};
std::atomic<LogDebugOutputFn> g_debugOutput{nullptr};

LogTime ReadClock() {
  LogClockFn clock = g_clock.load();
  return clock ? clock() : LogPlatformLocalTime();
}

void DebugOutput(const char* text) {
  LogDebugOutputFn output = g_debugOutput.load();
  if (output) {
    output(text);
  } else {
    LogPlatformDebugOutput(text);
  }
}

}  // namespace

std::size_t LogFormatPrefix(const LogTime& time, char* buffer, std::size_t size) {
  int n = std::snprintf(buffer, size, "[%04d:%02d:%02d:%02d - %02d.%02d.%04d] ", time.millisecond,
                        time.second, time.minute, time.hour, time.day, time.month, time.year);
  if (n < 0 || static_cast<std::size_t>(n) >= size) {
    if (size > 0) buffer[0] = '\0';
    return 0;
  }
  return static_cast<std::size_t>(n);
}

const char* LogFileName() {
  const char* name = g_fileName.load();
  return name ? name : kLogFileName;
}

void LogSetClockForTest(LogClockFn clock) {
  g_clock.store(clock);
}
void LogSetFileNameForTest(const char* fileName) {
  g_fileName.store(fileName);
}
void LogSetDebugOutputForTest(LogDebugOutputFn output) {
  g_debugOutput.store(output);
}

void LogPrintf(const char* format, ...) {
  // Formatting stays outside the lock; only the output is serialised.
  char message[kLogMessageBufferSize];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  if (n < 0) message[0] = '\0';
  message[sizeof(message) - 1] = '\0';

  char prefix[64];
  LogFormatPrefix(ReadClock(), prefix, sizeof(prefix));

  // Idempotent: a line logged before DllMain ran still finds a usable lock.
  LogInit();
  LogPlatformLock();
  DebugOutput(prefix);
  DebugOutput(message);
  // Open and close per line so every line is on disk when the call returns
  // (the host may die at any moment). Text mode: "\n" becomes CR LF on Windows.
  if (std::FILE* file = std::fopen(LogFileName(), "at+")) {
    std::fprintf(file, "%s%s", prefix, message);
    std::fclose(file);
  }
  LogPlatformUnlock();
}
