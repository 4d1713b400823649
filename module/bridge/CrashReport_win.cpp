#include <windows.h>

#include <dbghelp.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "Log.h"
#include "ModuleEntry.h"

std::uint8_t GameKind = WorldOfTanks;

namespace {

// Static: a crash may come from a damaged heap or an exhausted stack.
char g_crashReport[4096];
char g_crashLogBuffer[4096];
wchar_t g_moduleName[256];

// The thread writing the report, 0 while there is none. Two reports at once
// would share the buffers above: a second faulting thread waits for the
// first, whose report ends the process.
volatile LONG g_reportingThread = 0;
// The code of the exception being reported: the process ends with it should
// the report itself fault.
volatile LONG g_reportedCode = 0;
// Faults of the reporting thread inside its own report.
volatile LONG g_faultsInReport = 0;
// Set while the reporting thread is inside a system call that raises and
// handles faults of its own (IsBadReadPtr probes by touching the memory):
// those faults belong to the call, not to the report.
volatile LONG g_inProbingCall = 0;

std::atomic<CrashLogWriteHookFn> g_writeHook{nullptr};

void CrashLogWrite(const char* text, DWORD length) {
  if (CrashLogWriteHookFn hook = g_writeHook.load()) hook(text);
  // Any other handle on the log may be open at this moment (a log line being
  // written holds one with write access): sharing everything is what lets
  // the report be appended whatever else is open.
  HANDLE file =
      CreateFileA(LogFileName(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;  // nothing else to tell it to
  DWORD written = 0;
  WriteFile(file, text, length, &written, nullptr);
  CloseHandle(file);
}

// Appends to the report buffer; what does not fit is dropped.
void ReportAppend(const char* format, ...) {
  const int used = lstrlenA(g_crashReport);
  // wvsprintf writes at most 1024 characters and a NUL.
  if (sizeof(g_crashReport) - static_cast<std::size_t>(used) < 1025) return;
  va_list args;
  va_start(args, format);
  wvsprintfA(g_crashReport + used, format, args);
  va_end(args);
}

const char* ExceptionName(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
      return "EXCEPTION_ACCESS_VIOLATION";
    case EXCEPTION_ILLEGAL_INSTRUCTION:
      return "EXCEPTION_ILLEGAL_INSTRUCTION";
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
      return "EXCEPTION_INT_DIVIDE_BY_ZERO";
    case EXCEPTION_PRIV_INSTRUCTION:
      return "EXCEPTION_PRIV_INSTRUCTION";
    case EXCEPTION_STACK_OVERFLOW:
      return "EXCEPTION_STACK_OVERFLOW";
    default:
      return nullptr;
  }
}

// Values are printed with wvsprintf, which has no portable 64-bit conversion:
// a pointer-sized value goes out as one (32-bit build) or two 8-digit halves.
#ifdef _WIN64
#define PTR_FMT "%08X%08X"
#define PTR_ARG(v) static_cast<DWORD>(static_cast<std::uint64_t>(v) >> 32), static_cast<DWORD>(v)
#else
#define PTR_FMT "%08X"
#define PTR_ARG(v) static_cast<DWORD>(v)
#endif

HMODULE GameModule() {
  return GetModuleHandleW(GameKind == WorldOfWarplanes ? L"WorldOfWarplanes.exe" : L"WorldOfTanks.exe");
}

// The reporting thread faulted inside its own report: waiting for the report
// to end, as other threads do, would hang the game for ever. What the log
// holds so far stays; the process ends with the first exception's code.
[[noreturn]] void EndAfterFaultInReport(const EXCEPTION_POINTERS* info) {
  // Whatever faulted may fault again: only the first re-entry tries a note.
  if (InterlockedIncrement(&g_faultsInReport) == 1) {
    const EXCEPTION_RECORD* record = info ? info->ExceptionRecord : nullptr;
    CrashLogPrintf("Exception %08X while writing this report\n", record ? record->ExceptionCode : 0);
  }
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(g_reportedCode));
  for (;;) Sleep(INFINITE);  // TerminateProcess of the own process does not return
}

// A fault inside the report must not be dispatched as an ordinary exception:
// where the dispatch goes from inside an unhandled-exception filter differs
// by architecture (x86_64 enters the filter again, the 32-bit frame chain
// skips it and the process ends without a word). A vectored handler is asked
// first for every exception on both, so the report's own faults end here.
LONG WINAPI ReportFaultHandler(EXCEPTION_POINTERS* info) {
  if (static_cast<LONG>(GetCurrentThreadId()) != g_reportingThread) return EXCEPTION_CONTINUE_SEARCH;
  if (g_inProbingCall) return EXCEPTION_CONTINUE_SEARCH;
  // Warnings and notices (debug output, thread names) are raised on purpose
  // and handled by whoever raised them.
  const DWORD code = info && info->ExceptionRecord ? info->ExceptionRecord->ExceptionCode : 0;
  if ((code & 0xC0000000u) != 0xC0000000u) return EXCEPTION_CONTINUE_SEARCH;
  EndAfterFaultInReport(info);
}

// Registered for the length of one report (the process ends with it); a
// registration that fails leaves the second fault to the ordinary dispatch.
void WatchReportFaults() {
  AddVectoredExceptionHandler(1, ReportFaultHandler);
}

bool IsUnreadableWord(const void* at, std::size_t size) {
  InterlockedExchange(&g_inProbingCall, 1);
  const bool bad = IsBadReadPtr(at, size) != FALSE;
  InterlockedExchange(&g_inProbingCall, 0);
  return bad;
}

// The system folder's copy of a library. The game's folder comes first in
// the default search order, and a library of the same name lying there would
// run inside the game.
HMODULE LoadSystemLibrary(const wchar_t* name) {
  if (HMODULE module = LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) return module;
  // Windows 7 without KB2533623 does not know the flag: the full path, and
  // the library's own imports looked for beside it first.
  static wchar_t path[MAX_PATH + 64];
  const UINT length = GetSystemDirectoryW(path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return nullptr;
  lstrcatW(path, L"\\");
  lstrcatW(path, name);
  return LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

HMODULE SelfModule() {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&CrashFilter), &self);
  return self;
}

}  // namespace

void CrashLogSetWriteHookForTest(CrashLogWriteHookFn hook) {
  g_writeHook.store(hook);
}

void CrashLogPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = wvsprintfA(g_crashLogBuffer, format, args);
  va_end(args);
  if (n > 0) CrashLogWrite(g_crashLogBuffer, static_cast<DWORD>(n));
}

LONG WINAPI CrashFilter(EXCEPTION_POINTERS* info) {
  return WriteCrashReport("SUEF", info);
}

LONG WriteCrashReport(const char* source, EXCEPTION_POINTERS* info) {
  const LONG self = static_cast<LONG>(GetCurrentThreadId());
  const LONG reporter = InterlockedCompareExchange(&g_reportingThread, self, 0);
  // Only when the vectored handler could not be registered does a fault of
  // the report come back here.
  if (reporter == self) EndAfterFaultInReport(info);
  if (reporter != 0) {
    for (;;) Sleep(INFINITE);
  }
  // Without a record the process still must not end with the code of success.
  g_reportedCode =
      static_cast<LONG>(info && info->ExceptionRecord ? info->ExceptionRecord->ExceptionCode : 1);
  WatchReportFaults();

  SYSTEMTIME t;
  GetLocalTime(&t);
  CrashLogPrintf("_____________ Exception _____________\n");
  CrashLogPrintf("Time: [%04d:%02d:%02d:%02d - %02d.%02d.%04d]\n", t.wMilliseconds, t.wSecond, t.wMinute,
                 t.wHour, t.wDay, t.wMonth, t.wYear);

  const EXCEPTION_RECORD* record = info ? info->ExceptionRecord : nullptr;
  const CONTEXT* context = info ? info->ContextRecord : nullptr;
  const DWORD code = record ? record->ExceptionCode : 0;

  g_crashReport[0] = '\0';
  ReportAppend(">>>[[[Press Ctrl+C to COPY this report]]]<<<\n\n");
  if (const char* name = ExceptionName(code)) {
    ReportAppend("Error: %s from %s\n", name, source);
  } else {
    ReportAppend("Error: %08X UNKNOWN from %s\n", code, source);
  }
  if (code == EXCEPTION_ACCESS_VIOLATION && record && record->NumberParameters >= 2) {
    ReportAppend("Access address: " PTR_FMT " was %s.\n", PTR_ARG(record->ExceptionInformation[1]),
                 record->ExceptionInformation[0] ? "write" : "read");
  }
  ReportAppend("Exception address: " PTR_FMT "\n\n",
               PTR_ARG(reinterpret_cast<std::uintptr_t>(record ? record->ExceptionAddress : nullptr)));

  std::uintptr_t ip = 0;
  std::uintptr_t sp = 0;
  if (context) {
#ifdef _WIN64
    ip = context->Rip;
    sp = context->Rsp;
    ReportAppend("Rip:" PTR_FMT "\tRsp:" PTR_FMT "\tRbp:" PTR_FMT "\n", PTR_ARG(context->Rip),
                 PTR_ARG(context->Rsp), PTR_ARG(context->Rbp));
    ReportAppend("Rax:" PTR_FMT "\tRbx:" PTR_FMT "\tRcx:" PTR_FMT "\n", PTR_ARG(context->Rax),
                 PTR_ARG(context->Rbx), PTR_ARG(context->Rcx));
    ReportAppend("Rdx:" PTR_FMT "\tRsi:" PTR_FMT "\tRdi:" PTR_FMT "\n", PTR_ARG(context->Rdx),
                 PTR_ARG(context->Rsi), PTR_ARG(context->Rdi));
#else
    ip = context->Eip;
    sp = context->Esp;
    ReportAppend("Eip:%08X\tEsp:%08X\tEbp:%08X\n", context->Eip, context->Esp, context->Ebp);
    ReportAppend("Eax:%08X\tEbx:%08X\tEcx:%08X\n", context->Eax, context->Ebx, context->Ecx);
    ReportAppend("Edx:%08X\tEsi:%08X\tEdi:%08X\n", context->Edx, context->Esi, context->Edi);
#endif
    ReportAppend("EFlags:%08X\n\n", context->EFlags);
  }

  const std::uintptr_t gameBase = reinterpret_cast<std::uintptr_t>(GameModule());
  ReportAppend(GameKind == WorldOfWarplanes ? "WorldOfWarplanes base: " PTR_FMT "\n"
                                            : "WorldOfTanks base: " PTR_FMT "\n",
               PTR_ARG(gameBase));
  ReportAppend("ShareletDll base: " PTR_FMT "\n", PTR_ARG(reinterpret_cast<std::uintptr_t>(SelfModule())));

  HMODULE ipModule = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(ip), &ipModule)) {
    ipModule = nullptr;  // no module: the host's name and the address itself
  }
  g_moduleName[0] = L'\0';
  const DWORD nameLength = GetModuleFileNameW(ipModule, g_moduleName, 255);
  g_moduleName[nameLength < 255 ? nameLength : 255] = L'\0';
  const wchar_t* fileName = g_moduleName;
  for (const wchar_t* p = g_moduleName; *p; ++p) {
    if (*p == L'\\') fileName = p + 1;
  }
#ifdef _WIN64
  ReportAppend("RIP location: %S+" PTR_FMT "\n", fileName,
               PTR_ARG(ip - reinterpret_cast<std::uintptr_t>(ipModule)));
#else
  ReportAppend("EIP location: %S+%08X\n", fileName,
               static_cast<DWORD>(ip - reinterpret_cast<std::uintptr_t>(ipModule)));
#endif

  // The report is data: written as it stands, never used as a format.
  CrashLogWrite(g_crashReport, static_cast<DWORD>(lstrlenA(g_crashReport)));
  CrashLogPrintf("\n");
  CrashLogPrintf("Thread ID: %08X\n\n", GetCurrentThreadId());
  CrashLogPrintf("Stack dump:\n-------------\n\n");

  using Word = std::uintptr_t;
  for (int i = 0; i < kCrashStackWords; ++i) {
    const Word* at = reinterpret_cast<const Word*>(sp) + i;
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(at);
    if (IsUnreadableWord(at, sizeof(Word))) {
      CrashLogPrintf(PTR_FMT " %s\n", PTR_ARG(address), "<BAD>");
    } else if (*at >= gameBase && *at - gameBase < kGameImageSpan) {
      CrashLogPrintf(PTR_FMT " " PTR_FMT " <<EXE\n", PTR_ARG(address), PTR_ARG(*at));
    } else {
      CrashLogPrintf(PTR_FMT " " PTR_FMT "\n", PTR_ARG(address), PTR_ARG(*at));
    }
  }
  CrashLogPrintf("> THE END <\n");

  WriteMiniDump(info);
  MessageBoxA(nullptr, g_crashReport, "Sharelet", MB_OK | MB_ICONERROR | MB_TOPMOST);
  return EXCEPTION_EXECUTE_HANDLER;
}

void WriteMiniDump(EXCEPTION_POINTERS* info) {
  using MiniDumpWriteDumpFn =
      BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                    PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION);
  // Loaded only now and never unloaded: the module does not need it otherwise.
  HMODULE dbghelp = LoadSystemLibrary(L"DbgHelp.dll");
  auto write = dbghelp ? reinterpret_cast<MiniDumpWriteDumpFn>(
                             reinterpret_cast<void*>(GetProcAddress(dbghelp, "MiniDumpWriteDump")))
                       : nullptr;
  if (!write) {
    CrashLogPrintf("Can not get MiniDumpWriteDump\n");
    return;
  }
  HANDLE file = CreateFileW(L"CrashMiniDump.dmp", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    CrashLogPrintf("Can not open minidump file\n");
    return;
  }
  MINIDUMP_EXCEPTION_INFORMATION exception = {GetCurrentThreadId(), info, TRUE};
  write(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpWithFullMemory, info ? &exception : nullptr,
        nullptr, nullptr);
  CloseHandle(file);
}
