// The crash report's own faults: a child process of this test installs the
// module's filter, faults, and has the report fault in turn through the
// crash log's write hook. The parent waits for the child with a time-out, so
// a report that hangs the process fails the test instead of the suite.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Log.h"
#include "ModuleEntry.h"

namespace {

constexpr const char kFaultAtVar[] = "SHARELET_TEST_FAULT_AT";
constexpr const char kLogVar[] = "SHARELET_TEST_CRASH_LOG";
constexpr const char kChildTest[] = "CrashChild.DISABLED_FaultsAndReports";
constexpr DWORD kChildWaitMs = 60000;

// In the child: the first write that begins with this text faults; "*" makes
// every write after the first one fault.
std::string g_faultAt;
int g_writes = 0;

// Ends the child when the report reaches its last line: what the log holds
// then shows that the report ran through.
constexpr const char kEndLine[] = "> THE END <";
constexpr UINT kReachedTheEnd = 0x55;
// The child's filter was entered a second time: a fault of the report went
// the ordinary way instead of ending at the report's own handler.
constexpr UINT kFilterEnteredAgain = 0x77;

void FaultingHook(const char* text) {
  ++g_writes;
  if (std::strncmp(text, kEndLine, sizeof(kEndLine) - 1) == 0) TerminateProcess(GetCurrentProcess(), kReachedTheEnd);
  if (g_faultAt.empty()) return;
  const bool fault =
      g_faultAt == "*" ? g_writes > 1 : std::strncmp(text, g_faultAt.c_str(), g_faultAt.size()) == 0;
  if (fault) *static_cast<volatile int*>(nullptr) = 2;
}

LONG WINAPI ChildFilter(EXCEPTION_POINTERS* info) {
  static LONG entries = 0;
  if (InterlockedIncrement(&entries) > 1) TerminateProcess(GetCurrentProcess(), kFilterEnteredAgain);
  return CrashFilter(info);
}

std::string ReadAll(const std::wstring& path) {
  std::string text;
  if (FILE* f = _wfopen(path.c_str(), L"rb")) {
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0) text.append(chunk, n);
    std::fclose(f);
  }
  return text;
}

struct ChildResult {
  bool ended = false;
  DWORD exitCode = 0;
  std::string log;
};

// Runs this program's child test with the fault at the given text.
ChildResult RunChild(const char* faultAt, const std::string& logName) {
  ChildResult result;
  const std::wstring logPath = std::wstring(logName.begin(), logName.end());
  DeleteFileW(logPath.c_str());
  SetEnvironmentVariableA(kFaultAtVar, faultAt);
  SetEnvironmentVariableA(kLogVar, logName.c_str());
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  // The child's fault must reach the process's filter, not gtest's handler.
  std::wstring line = L"\"" + std::wstring(self) +
                      L"\" --gtest_also_run_disabled_tests --gtest_catch_exceptions=0 " + L"--gtest_filter=" +
                      std::wstring(kChildTest, kChildTest + std::strlen(kChildTest));
  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
    return result;
  }
  CloseHandle(pi.hThread);
  result.ended = WaitForSingleObject(pi.hProcess, kChildWaitMs) == WAIT_OBJECT_0;
  if (!result.ended) TerminateProcess(pi.hProcess, 99);
  GetExitCodeProcess(pi.hProcess, &result.exitCode);
  CloseHandle(pi.hProcess);
  SetEnvironmentVariableA(kFaultAtVar, nullptr);
  SetEnvironmentVariableA(kLogVar, nullptr);
  result.log = ReadAll(logPath);
  return result;
}

}  // namespace

// Only ever run as the child of the tests below. A fault text of "-" asks
// for a report whose stack runs into memory that cannot be read.
TEST(CrashChild, DISABLED_FaultsAndReports) {
  const char* faultAt = std::getenv(kFaultAtVar);
  const char* logName = std::getenv(kLogVar);
  ASSERT_TRUE(faultAt && logName);
  static std::string name(logName);
  LogSetFileNameForTest(name.c_str());
  CrashLogSetWriteHookForTest(FaultingHook);
  SetUnhandledExceptionFilter(ChildFilter);
  if (std::strcmp(faultAt, "-") != 0) {
    g_faultAt = faultAt;
    *static_cast<volatile int*>(nullptr) = 1;
  }
  // A stack pointer ten words below a page that cannot be read: the dump's
  // probes of the words past it fault inside IsBadReadPtr, which handles
  // them itself; they are no faults of the report.
  const SIZE_T page = 4096;
  char* block = static_cast<char*>(VirtualAlloc(nullptr, 2 * page, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(block, nullptr);
  DWORD old = 0;
  ASSERT_TRUE(VirtualProtect(block + page, page, PAGE_NOACCESS, &old));
  CONTEXT context = {};
  RtlCaptureContext(&context);
  const std::uintptr_t sp = reinterpret_cast<std::uintptr_t>(block + page) - 10 * sizeof(void*);
#ifdef _WIN64
  context.Rsp = sp;
#else
  context.Esp = static_cast<DWORD>(sp);
#endif
  EXCEPTION_RECORD record = {};
  record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
  record.NumberParameters = 2;
  record.ExceptionInformation[0] = 1;
  record.ExceptionInformation[1] = 0;
  EXCEPTION_POINTERS pointers = {&record, &context};
  CrashFilter(&pointers);
}

TEST(CrashReport, SecondFaultOnTheReportingThreadEndsTheProcess) {
  const std::string heading = "_____________ Exception _____________\n";
  struct Case {
    const char* name;
    const char* faultAt;
    std::string logBegins;  // the log, or its beginning
    bool exact;
  } cases[] = {
      // The report up to the stack dump is kept, with a note of the second fault.
      {"fault while writing the stack heading", "Stack dump:", heading + "Time: [", false},
      // The note itself faults: the process still ends, with the heading alone.
      {"every write after the first faults", "*", heading, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildResult r = RunChild(c.faultAt, "crash_child.txt");
    ASSERT_TRUE(r.ended) << "the child hung in its crash report";
    // Ended with the first exception's code, as an unhandled exception ends a process.
    EXPECT_EQ(r.exitCode, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
    if (c.exact) {
      EXPECT_EQ(r.log, c.logBegins);
      continue;
    }
    EXPECT_EQ(r.log.compare(0, c.logBegins.size(), c.logBegins), 0) << r.log;
    EXPECT_NE(r.log.find("Error: EXCEPTION_ACCESS_VIOLATION from SUEF\n"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("\nThread ID: "), std::string::npos) << r.log;
    const std::string tail = "Exception C0000005 while writing this report\n";
    ASSERT_GE(r.log.size(), tail.size());
    EXPECT_EQ(r.log.substr(r.log.size() - tail.size()), tail) << r.log;
    EXPECT_EQ(r.log.find("Stack dump:"), std::string::npos);
    EXPECT_EQ(r.log.find("> THE END <"), std::string::npos);
  }
}

TEST(CrashReport, UnreadableStackWordsAreDumpedAndTheReportGoesOn) {
  const ChildResult r = RunChild("-", "crash_child_bad.txt");
  ASSERT_TRUE(r.ended) << "the child hung in its crash report";
  // Ended by the hook at the last line, not by a fault of the probes.
  EXPECT_EQ(r.exitCode, kReachedTheEnd) << r.log;
  const std::size_t dump = r.log.find("Stack dump:\n-------------\n\n");
  ASSERT_NE(dump, std::string::npos) << r.log;
  int good = 0, bad = 0;
  std::size_t at = dump;
  for (std::size_t line = 0; line < 3; ++line) at = r.log.find('\n', at) + 1;
  while (at < r.log.size()) {
    const std::size_t end = r.log.find('\n', at);
    if (end == std::string::npos) break;
    const std::string text = r.log.substr(at, end - at);
    at = end + 1;
    if (text.size() > 6 && text.compare(text.size() - 5, 5, "<BAD>") == 0) {
      ++bad;
    } else {
      EXPECT_EQ(bad, 0) << "a readable word after an unreadable one: " << text;
      ++good;
    }
  }
  // Ten readable words below the page that cannot be read, the rest past it.
  EXPECT_EQ(good, 10) << r.log.substr(dump);
  EXPECT_EQ(good + bad, kCrashStackWords) << r.log.substr(dump);
}
