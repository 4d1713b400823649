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

void FaultingHook(const char* text) {
  ++g_writes;
  const bool fault =
      g_faultAt == "*" ? g_writes > 1 : std::strncmp(text, g_faultAt.c_str(), g_faultAt.size()) == 0;
  if (fault) *static_cast<volatile int*>(nullptr) = 2;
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

// Only ever run as the child of the test below.
TEST(CrashChild, DISABLED_FaultsAndReports) {
  const char* faultAt = std::getenv(kFaultAtVar);
  const char* logName = std::getenv(kLogVar);
  ASSERT_TRUE(faultAt && logName);
  g_faultAt = faultAt;
  static std::string name(logName);
  LogSetFileNameForTest(name.c_str());
  CrashLogSetWriteHookForTest(FaultingHook);
  SetUnhandledExceptionFilter(CrashFilter);
  *static_cast<volatile int*>(nullptr) = 1;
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
