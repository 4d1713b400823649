// Module-wide state and the crash report of ShareletDll.
#pragma once

#include <cstdint>

#ifdef _WIN32
#include <windows.h>
#endif

// Which game hosts the module, told by initSharelet from the loaded modules.
enum GameKindValue : std::uint8_t {
  WorldOfTanks = 0,
  WorldOfWarplanes = 1,
};
extern std::uint8_t GameKind;

constexpr const char kShareletVersionBanner[] = "Sharelet 1.2.5 Dec 19 2014 19:57:43";
constexpr int kCrashStackWords = 600;
// Length of the address range, from the game executable's base, whose values
// the stack dump marks as pointing into the game.
constexpr std::uintptr_t kGameImageSpan = 0x1500000;

#ifdef _WIN32
// Appends printf-style text (wvsprintf rules, at most 1024 characters) to the
// log file, without prefix, lock, heap or C runtime file functions: it must
// work while the faulting thread holds the log lock or has damaged the heap.
void CrashLogPrintf(const char* format, ...);
// Test seam: called with the text at the start of every crash-log write (a
// test makes the report fault with it); nullptr removes it.
using CrashLogWriteHookFn = void (*)(const char* text);
void CrashLogSetWriteHookForTest(CrashLogWriteHookFn hook);
// The process's top-level unhandled-exception filter.
LONG WINAPI CrashFilter(EXCEPTION_POINTERS* info);
// Writes the report into the log, the minidump and the message box; returns
// EXCEPTION_EXECUTE_HANDLER (1), so the process ends. A fault of the
// reporting thread inside its report ends the process at once.
LONG WriteCrashReport(const char* source, EXCEPTION_POINTERS* info);
// Writes CrashMiniDump.dmp (full memory) for the current process.
void WriteMiniDump(EXCEPTION_POINTERS* info);
// The handler placed in the game's C runtime exit list.
extern "C" void __cdecl PyComm_Shutdown();
#endif
