/*
 * Checks the logger's prefix format, its file output and its debugger output by swapping in a
 * fixed clock, a capturing output function and a file for each test. The LogFile fixture installs
 * these hooks before a test and takes them out afterwards, so the tests need only call LogPrintf
 * and compare the bytes in the file with the pieces in g_output. One LogPrintf call gives two
 * captured pieces, the prefix and then the message, while the file holds them joined.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Log.h"

namespace {

LogTime g_fixedTime{2014, 12, 19, 14, 30, 45, 123};
LogTime FixedClock() {
  return g_fixedTime;
}

std::mutex g_outputMutex;
std::vector<std::string> g_output;
// The lock lets the two writer threads of the concurrency test append here. The tests read
// g_output without it, after the writers have been joined.
void CaptureOutput(const char* text) {
  std::lock_guard<std::mutex> lock(g_outputMutex);
  g_output.emplace_back(text);
}

// Binary mode keeps "\r\n" visible on Windows, where the tests expect it. A file that can't be
// opened reads as an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

#ifdef _WIN32
const std::string kEol = "\r\n";
#else
const std::string kEol = "\n";
#endif

// Each test writes to its own file in the test's working folder, with the
// debugger output captured and, unless it says otherwise, a fixed clock.
class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    m_path = std::string("log_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
    // The logger appends, so a file left by an earlier run would spoil the comparison of the whole
    // contents.
    std::remove(m_path.c_str());
    LogInit();
    LogSetFileNameForTest(m_path.c_str());
    LogSetClockForTest(FixedClock);
    LogSetDebugOutputForTest(CaptureOutput);
    g_output.clear();
  }
  void TearDown() override {
    // Null brings back the default name. The hooks are global, so leaving them set would carry
    // them into later tests.
    LogSetFileNameForTest(nullptr);
    LogSetClockForTest(nullptr);
    LogSetDebugOutputForTest(nullptr);
  }
  std::string Contents() const { return ReadAll(m_path); }
  std::string m_path;
};

// g_fixedTime as a prefix: milliseconds padded to four digits, then seconds, minutes and hours,
// then day, month and year. It is 29 characters long, counting the trailing space.
const char kPrefix[] = "[0123:45:30:14 - 19.12.2014] ";

}  // namespace

TEST(LogPrefix, FieldsRunFromMillisecondsToYear) {
  struct Case {
    LogTime time;
    const char* expected;
  } cases[] = {
      {{2014, 12, 19, 14, 30, 45, 123}, "[0123:45:30:14 - 19.12.2014] "},
      {{2015, 3, 3, 9, 5, 7, 4}, "[0004:07:05:09 - 03.03.2015] "},
      {{2000, 1, 1, 0, 0, 0, 0}, "[0000:00:00:00 - 01.01.2000] "},
      {{2099, 12, 31, 23, 59, 59, 999}, "[0999:59:59:23 - 31.12.2099] "},
  };
  for (const Case& c : cases) {
    char buffer[64];
    std::size_t n = LogFormatPrefix(c.time, buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, c.expected);
    EXPECT_EQ(n, std::string(c.expected).size());
  }
}

TEST(LogPrefix, RefusesTooSmallBuffer) {
  char buffer[29];  // the prefix needs 29 characters plus its NUL
  // The 29 characters would fit but their NUL would not, so the result is 0 and an empty string,
  // not a cut prefix.
  EXPECT_EQ(LogFormatPrefix(g_fixedTime, buffer, sizeof(buffer)), 0u);
  EXPECT_STREQ(buffer, "");
}

TEST_F(LogFile, DefaultNameIsShareletTxt) {
  LogSetFileNameForTest(nullptr);
  EXPECT_STREQ(LogFileName(), "Sharelet.txt");
}

TEST_F(LogFile, WritesPrefixAndMessageToFileAndDebuggerOutput) {
  LogPrintf("[PyComm] value %d of %s\n", 42, "text");
  EXPECT_EQ(Contents(), std::string(kPrefix) + "[PyComm] value 42 of text" + kEol);
  ASSERT_EQ(g_output.size(), 2u);
  EXPECT_EQ(g_output[0], kPrefix);
  EXPECT_EQ(g_output[1], "[PyComm] value 42 of text\n");
}

TEST_F(LogFile, AppendsToExistingFile) {
  {
    std::ofstream out(m_path, std::ios::binary);
    out << "earlier" << kEol;
  }
  LogPrintf("[Main] later\n");
  EXPECT_EQ(Contents(), "earlier" + kEol + kPrefix + "[Main] later" + kEol);
}

// The limit covers the message alone: the file gets 29 + 2047 = 2076 characters, with no line feed
// added after the cut.
TEST_F(LogFile, LongMessageIsCutTo2047Characters) {
  std::string message(3000, 'x');
  LogPrintf("%s", message.c_str());
  EXPECT_EQ(Contents(), kPrefix + std::string(2047, 'x'));
  ASSERT_EQ(g_output.size(), 2u);
  EXPECT_EQ(g_output[1].size(), 2047u);
}

TEST_F(LogFile, MessageWithoutLineFeedRunsOn) {
  LogPrintf("[Main] first");
  LogPrintf("[Main] second\n");
  EXPECT_EQ(Contents(), std::string(kPrefix) + "[Main] first" + kPrefix + "[Main] second" + kEol);
}

TEST_F(LogFile, WideTextArgument) {
  LogPrintf("[Facebook] %ls|%s\n", L"wide text", "narrow");
  EXPECT_EQ(Contents(), std::string(kPrefix) + "[Facebook] wide text|narrow" + kEol);
}

TEST_F(LogFile, RealClockGivesPlausiblePrefix) {
  LogSetClockForTest(nullptr);
  LogPrintf("[Main] now\n");
  std::smatch m;
  // The match results point into this string, so it has to be a named variable that outlives them.
  std::string text = Contents();
  ASSERT_TRUE(
      std::regex_match(text, m,
                       std::regex(R"(\[(\d{4}):(\d{2}):(\d{2}):(\d{2}) - (\d{2})\.(\d{2})\.(\d{4})\] )"
                                  R"(\[Main\] now\r?\n)")))
      << text;
  EXPECT_LT(std::stoi(m[1]), 1000);
  // 60 is let through for a leap second.
  EXPECT_LT(std::stoi(m[2]), 61);
  EXPECT_LT(std::stoi(m[3]), 60);
  EXPECT_LT(std::stoi(m[4]), 24);
  EXPECT_GE(std::stoi(m[5]), 1);
  EXPECT_LE(std::stoi(m[6]), 12);
  EXPECT_GE(std::stoi(m[7]), 2024);
}

TEST_F(LogFile, UnwritableFolderOnlyReachesDebuggerOutput) {
  // A regular file where the folder should be: the open fails on every platform,
  // whoever runs the test.
  { std::ofstream("log_not_a_folder") << "x"; }
  static const char kBadPath[] = "log_not_a_folder/Sharelet.txt";
  LogSetFileNameForTest(kBadPath);
  LogPrintf("[Main] still here\n");
  ASSERT_EQ(g_output.size(), 2u);
  EXPECT_EQ(g_output[1], "[Main] still here\n");
  EXPECT_EQ(ReadAll("log_not_a_folder"), "x");
}

TEST_F(LogFile, ConcurrentLinesStayWhole) {
  constexpr int kLines = 200;
  // Different letters and lengths make any mixing of the two threads' text show up as a mismatch.
  // Both bodies stay below the 2047-character cut.
  const std::string a(700, 'a');
  const std::string b(900, 'b');
  auto writer = [](const std::string* body) {
    for (int i = 0; i < kLines; ++i) LogPrintf("[T] %s\n", body->c_str());
  };
  std::thread t1(writer, &a);
  std::thread t2(writer, &b);
  t1.join();
  t2.join();

  const std::string lineA = kPrefix + std::string("[T] ") + a + kEol;
  const std::string lineB = kPrefix + std::string("[T] ") + b + kEol;
  std::string text = Contents();
  int countA = 0;
  int countB = 0;
  std::size_t pos = 0;
  // Each step must find one whole line at pos and jumps over it. FAIL leaves the test, so a broken
  // line can't loop for ever.
  while (pos < text.size()) {
    if (text.compare(pos, lineA.size(), lineA) == 0) {
      ++countA;
      pos += lineA.size();
    } else if (text.compare(pos, lineB.size(), lineB) == 0) {
      ++countB;
      pos += lineB.size();
    } else {
      FAIL() << "broken line at offset " << pos;
    }
  }
  EXPECT_EQ(countA, kLines);
  EXPECT_EQ(countB, kLines);

  // The two debugger pieces of one line are never separated by another line's.
  ASSERT_EQ(g_output.size(), 4u * kLines);
  // Two threads times 200 lines times two pieces gives 800 entries, with prefixes at the even
  // indexes and messages at the odd ones.
  for (std::size_t i = 0; i < g_output.size(); i += 2) {
    EXPECT_EQ(g_output[i], kPrefix);
    EXPECT_NE(g_output[i + 1], kPrefix);
  }
}
