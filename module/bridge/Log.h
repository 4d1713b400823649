// Module log: every component of ShareletDll explains itself in one text file,
// "Sharelet.txt" in the host's current folder, one timestamped line per event.
#pragma once

#include <cstddef>
#include <cstdio>  // the MinGW printf flavour macro

#ifdef _WIN32
#define SHARELET_PRINTF_FORMAT __MINGW_PRINTF_FORMAT
#else
#define SHARELET_PRINTF_FORMAT printf
#endif

// Local time as the log prefix shows it.
struct LogTime {
  int year;
  int month;
  int day;
  int hour;
  int minute;
  int second;
  int millisecond;
};

// Size of the per-call formatting buffer; a message keeps at most
// kLogMessageBufferSize - 1 characters.
constexpr std::size_t kLogMessageBufferSize = 2048;

// Initialises the log lock. DllMain calls it at process attach, before the
// first line; further calls do nothing, so it is safe from any thread.
void LogInit();

// printf-style: formats the message, prefixes it with the local time, sends
// prefix and message to the debugger output and appends them to the log file.
// The caller ends its own line with "\n". For a wide-character text use "%ls"
// (the same conversion as "%S", which strict warnings refuse).
void LogPrintf(const char* format, ...) __attribute__((format(SHARELET_PRINTF_FORMAT, 1, 2)));

// Writes "[mmmm:ss:mm:hh - dd.mm.yyyy] " (milliseconds first, year last) into
// buffer. Returns the prefix length, or 0 when it does not fit.
std::size_t LogFormatPrefix(const LogTime& time, char* buffer, std::size_t size);

// Name of the log file currently written ("Sharelet.txt" unless a test moved it).
const char* LogFileName();

// Test seams. Each takes effect for the following lines; nullptr restores the
// real behaviour. The pointed-to text must outlive its use.
using LogClockFn = LogTime (*)();
using LogDebugOutputFn = void (*)(const char* text);
void LogSetClockForTest(LogClockFn clock);
void LogSetFileNameForTest(const char* fileName);
void LogSetDebugOutputForTest(LogDebugOutputFn output);

// Platform pieces (Log_win.cpp / Log_posix.cpp).
LogTime LogPlatformLocalTime();
void LogPlatformDebugOutput(const char* text);
void LogPlatformLock();
void LogPlatformUnlock();
