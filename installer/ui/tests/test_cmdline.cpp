/*
 * Checks the command-line reader: declaring options, parsing, looking values up, and the texts it
 * reports. Most tests build a reader with MakeReader, parse one input and compare the option
 * values, the free words and the reports collected in g_reports. Input comes in two forms, a
 * single string in which quotes group words and a list of words that are already separate, and the
 * two differ in how they treat quotes and quote errors. The sources of the process command line,
 * the message box hook and the application title are process-wide, so tests that replace them put
 * them back.
 */
#ifdef _WIN32
#include <windows.h>

#else
#include <dlfcn.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "UCMDLine.h"
#include "UFileUtils.h"
#include "URunSettings.h"

namespace ashveil {
namespace {

// Shared by all tests here and only ever appended to by the handler, so a test that counts reports
// must clear it before parsing.
std::vector<std::string> g_reports;
void CaptureReport(const std::string& text) {
  g_reports.push_back(text);
}

// Options of every kind; "keep" defaults to true so that "given" (not the
// default) and "true" can be told apart.
TCommandLineReader MakeReader() {
  // The order of the declarations matters to the tests: LookupErrors expects "dpt-mod" at index 3,
  // and the expected help text lists the options in this order.
  TCommandLineReader r;
  // Display is off so that the many failing lines neither print nor open a message box; reports
  // still reach the handler.
  r.ShowErrors = false;
  r.OnParseError = CaptureReport;
  // This switch and the next have platform-dependent defaults. Fixing them makes the same table
  // rows hold on Windows and Linux.
  r.AllowSlashPrefix = true;
  r.AcceptQuotedOptions = false;
  r.AddFlagOption("no-error", "", false, 'e');
  r.AddFlagOption("no-progress", "", false, 'p');
  r.AddFlagOption("Keep", "", true, 'k');
  r.AddStringOption("DPT-mod", "", "def");
  r.AddIntegerOption("operational-mode", "", 1);
  return r;
}

TEST(CommandLine, DeclarationsLowerNamesAndSetDefaults) {
  TCommandLineReader r;
  EXPECT_FALSE(r.Parsed);
  EXPECT_TRUE(r.ShowErrors);  // this is a program, not a shared library
#ifdef _WIN32
  EXPECT_TRUE(r.AllowSlashPrefix);
#else
  EXPECT_FALSE(r.AllowSlashPrefix);
#endif
  EXPECT_EQ(r.OnParseError, nullptr);

  // The property is copied, so the checks below do not depend on where the reader keeps it while
  // more options are added.
  const TProperty flag = r.AddFlagOption("No-Error", "Hide", true, 'E');
  EXPECT_EQ(flag.Name, "no-error");
  EXPECT_EQ(flag.Description, "Hide");
  EXPECT_EQ(flag.Kind, okFlag);
  EXPECT_TRUE(flag.FlagValue);
  EXPECT_TRUE(flag.FlagDefault);
  EXPECT_EQ(flag.Abbreviation, 'E');
  EXPECT_EQ(flag.Value, "");
  // This call declares an option too, which is why the next ones start at index 2 and the total is
  // 5. Without the last argument the abbreviation is the null character, meaning none.
  EXPECT_EQ(r.AddFlagOption("x", "", false).Abbreviation, '\0');

  // The two bytes after "mod" are one upper-case letter outside ASCII. They must come back
  // unchanged while "DPT" becomes "dpt".
  r.AddStringOption("DPT-mod\xC3\x84", "", "Red");  // only A-Z are lowered
  r.AddFileOption("WOT-path", "", "C:\\Games");
  r.AddIntegerOption("Operational-Mode", "", -12);
  ASSERT_EQ(r.Options.size(), 5u);
  EXPECT_EQ(r.Options[2].Name, "dpt-mod\xC3\x84");
  EXPECT_EQ(r.Options[2].Kind, okString);
  EXPECT_EQ(r.Options[2].Value, "Red");
  EXPECT_EQ(r.Options[3].Name, "wot-path");
  EXPECT_EQ(r.Options[3].Kind, okFile);
  EXPECT_EQ(r.Options[3].Value, "C:\\Games");
  EXPECT_EQ(r.Options[4].Kind, okInteger);
  // An integer default is kept both as text and as a number, so it can be read either way before
  // any parse.
  EXPECT_EQ(r.Options[4].Value, "-12");
  EXPECT_EQ(r.Options[4].IntValue, -12);
}

// One input line with the state expected afterwards. "ok" and "reported" are separate because some
// failures are silent: a quoted non-number fails without a report. The values are compared after
// failures as well, since whatever was assigned before the failing place stays.
struct ParseCase {
  const char* line;
  bool ok;
  bool reported;
  const char* dpt;
  bool noError;
  bool noProgress;
  bool keep;
  int32_t mode;
  std::vector<std::string> free;
};

TEST(CommandLine, ParseTable) {
  // Some rows look alike but differ. "--other" is refused, yet an unknown name after "enable-" or
  // "disable-" is ignored. "--DPT-mod -5" keeps "def", because "-5" is read as a cluster of
  // unknown one-letter flags. "--no-error=yes" sets the flag and leaves "yes" as a free word,
  // since a flag takes no value. Parsing stops at a failure, so in "--operational-mode 12x
  // --no-error" the flag is not set.
  const ParseCase cases[] = {
      // long options, either prefix, any letter case
      {"--NO-ERROR", true, false, "def", true, false, true, 1, {}},
      {"/no-error", true, false, "def", true, false, true, 1, {}},
      {"--no-error", true, false, "def", true, false, true, 1, {}},
      {"--no-error --disable-no-error", true, false, "def", false, false, true, 1, {}},
      {"--Enable-no-error", true, false, "def", true, false, true, 1, {}},
      {"--enable-nothing --DISABLE-no-erro", true, false, "def", false, false, true, 1, {}},
      {"--enable-dpt-mod", true, false, "def", false, false, true, 1, {}},  // flags only
      // a given flag takes the opposite of its default, however often given
      {"--keep", true, false, "def", false, false, false, 1, {}},
      {"--keep --keep", true, false, "def", false, false, false, 1, {}},
      {"--disable-keep --enable-keep", true, false, "def", false, false, true, 1, {}},
      // values after "=" or a blank, the last one wins, a missing one keeps the default
      {"--DPT-mod=x", true, false, "x", false, false, true, 1, {}},
      {"--dpt-mod x", true, false, "x", false, false, true, 1, {}},
      {"--DPT-mod --no-error", true, false, "def", true, false, true, 1, {}},
      {"--DPT-mod=a --dpt-mod b", true, false, "b", false, false, true, 1, {}},
      {"--DPT-mod", true, false, "def", false, false, true, 1, {}},
      {"--DPT-mod=", true, false, "def", false, false, true, 1, {}},
      {"--DPT-mod==x", true, false, "=x", false, false, true, 1, {}},
      {"--dpt-mod red --operational-mode 2 -p", true, false, "red", false, true, true, 2, {}},
      // quoted values: either quote, nothing escapes, an open quote runs to the end
      {"--DPT-mod=\"red green\" --no-error", true, false, "red green", true, false, true, 1, {}},
      {"--DPT-mod 'a \"b\" c'", true, false, "a \"b\" c", false, false, true, 1, {}},
      {"--DPT-mod \"open to the end", true, false, "open to the end", false, false, true, 1, {}},
      {"--DPT-mod \"\"", true, false, "", false, false, true, 1, {}},
      {"--DPT-mod=\"--no-error\"", true, false, "--no-error", false, false, true, 1, {}},
      // a hyphen starts an option, so an unquoted value cannot; a cluster leaves
      // the option waiting for its value
      {"--DPT-mod -5", true, false, "def", false, false, true, 1, {}},
      {"--DPT-mod -z red", true, false, "red", false, false, true, 1, {}},
      // clusters of one-letter flags (letter case significant)
      {"-e", true, false, "def", true, false, true, 1, {}},
      {"-pe", true, false, "def", true, true, true, 1, {}},
      {"-ek", true, false, "def", true, false, false, 1, {}},
      {"-E", true, false, "def", false, false, true, 1, {}},
      {"-xyz", true, false, "def", false, false, true, 1, {}},
      {"-", false, true, "def", false, false, true, 1, {}},
      {"- --no-error", false, true, "def", false, false, true, 1, {}},
      {"--no-error -", false, true, "def", true, false, true, 1, {}},
      // undeclared options; values set before the failure stay
      {"--other=5", false, true, "def", false, false, true, 1, {}},
      {"--dpt-mod red --other", false, true, "red", false, false, true, 1, {}},
      {"--", false, true, "def", false, false, true, 1, {}},
      {"--=x", false, true, "def", false, false, true, 1, {}},
      {"/", false, true, "def", false, false, true, 1, {}},
      {"--no-errors", false, true, "def", false, false, true, 1, {}},
      // integers: an unquoted non-number is reported, a quoted one is not
      {"--operational-mode 0", true, false, "def", false, false, true, 0, {}},
      {"--operational-mode=\"-7\"", true, false, "def", false, false, true, -7, {}},
      {"--operational-mode '+3'", true, false, "def", false, false, true, 3, {}},
      {"--operational-mode 2147483647", true, false, "def", false, false, true, 2147483647, {}},
      {"--operational-mode \"-2147483648\"", true, false, "def", false, false, true, INT32_MIN, {}},
      {"--operational-mode abc", false, true, "def", false, false, true, 1, {}},
      {"--operational-mode 12x --no-error", false, true, "def", false, false, true, 1, {}},
      {"--operational-mode 2147483648", false, true, "def", false, false, true, 1, {}},
      {"--operational-mode \"abc\"", false, false, "def", false, false, true, 1, {}},
      {"--operational-mode \"\"", false, false, "def", false, false, true, 1, {}},
      {"--operational-mode ' 5'", false, false, "def", false, false, true, 1, {}},
      // words that follow no option
      {"stray words  here", true, false, "def", false, false, true, 1, {"stray", "words", "here"}},
      {"\"quoted free\" 'x' --no-error", true, false, "def", true, false, true, 1, {"quoted free", "x"}},
      {"--no-error=yes", true, false, "def", true, false, true, 1, {"yes"}},
      {"", true, false, "def", false, false, true, 1, {}},
      {"   ", true, false, "def", false, false, true, 1, {}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(std::string("line: ") + c.line);
    // Each row gets its own reader, so a value set by one line cannot satisfy the expectations of
    // the next.
    TCommandLineReader r = MakeReader();
    g_reports.clear();
    EXPECT_EQ(r.ParseText(c.line), c.ok);
    // Parsed must agree with the return value, because the value getters use it to decide whether
    // to parse the process command line.
    EXPECT_EQ(r.Parsed, c.ok);
    EXPECT_EQ(g_reports.size(), c.reported ? 1u : 0u);
    EXPECT_EQ(r.FindOption("dpt-mod").Value, c.dpt);
    EXPECT_EQ(r.FindOption("no-error").FlagValue, c.noError);
    EXPECT_EQ(r.FindOption("no-progress").FlagValue, c.noProgress);
    EXPECT_EQ(r.FindOption("keep").FlagValue, c.keep);
    EXPECT_EQ(r.FindOption("operational-mode").IntValue, c.mode);
    EXPECT_EQ(r.FreeArguments, c.free);
  }
}

// Windows programs quote a whole argument that holds blanks ("--name=a b"), as
// PowerShell, .NET, Python and Wine pass an argument list. Such a word reads
// as the option when it names a declared one; every other word means what it
// meant before.
TEST(CommandLine, AWholeOptionInDoubleQuotes) {
  // Compare these rows with ParseTable. Unquoted "--DPT-mod=" keeps the default, while the same
  // word in double quotes sets an empty value. An option already waiting for its value takes the
  // next quoted word even if it looks like an option: after "--DPT-mod" the word
  // "--operational-mode=3" becomes the text and the mode stays 1.
  const ParseCase cases[] = {
      {"\"--DPT-mod=C:\\Games\\World of Tanks\"",
       true,
       false,
       "C:\\Games\\World of Tanks",
       false,
       false,
       true,
       1,
       {}},
      {"\"--dpt-mod=\xD0\x9C\xD0\xB8\xD1\x80 \xD1\x82\xD0\xB0\xD0\xBD\xD0\xBA\xD0\xBE\xD0\xB2\" "
       "\"--operational-mode=2\"",
       true,
       false,
       "\xD0\x9C\xD0\xB8\xD1\x80 \xD1\x82\xD0\xB0\xD0\xBD\xD0\xBA\xD0\xBE\xD0\xB2",
       false,
       false,
       true,
       2,
       {}},
      {"\"/DPT-mod=a b\" \"--no-error\" \"--no-progress\"", true, false, "a b", true, true, true, 1, {}},
      {"\"--DPT-mod=\"", true, false, "", false, false, true, 1, {}},
      {"\"--operational-mode=x y\"", false, false, "def", false, false, true, 1, {}},
      // the value form keeps working, and a quoted value stays a value
      {"--DPT-mod=\"a b\" \"--operational-mode=3\"", true, false, "a b", false, false, true, 3, {}},
      {"--DPT-mod \"--operational-mode=3\"", true, false, "--operational-mode=3", false, false, true, 1, {}},
      // no declared option, a flag with a value, an option without one, single
      // quotes: free words, as before
      {"\"--other=a b\"", true, false, "def", false, false, true, 1, {"--other=a b"}},
      {"\"--no-error=yes\"", true, false, "def", false, false, true, 1, {"--no-error=yes"}},
      {"\"--DPT-mod\"", true, false, "def", false, false, true, 1, {"--DPT-mod"}},
      {"'--DPT-mod=a b'", true, false, "def", false, false, true, 1, {"--DPT-mod=a b"}},
      {"\"quoted free\"", true, false, "def", false, false, true, 1, {"quoted free"}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(std::string("line: ") + c.line);
    TCommandLineReader r = MakeReader();
    // MakeReader turns this form off, so it has to be switched on before the parse.
    r.AcceptQuotedOptions = true;
    g_reports.clear();
    EXPECT_EQ(r.ParseText(c.line), c.ok);
    EXPECT_EQ(g_reports.size(), c.reported ? 1u : 0u);
    EXPECT_EQ(r.FindOption("dpt-mod").Value, c.dpt);
    EXPECT_EQ(r.FindOption("no-error").FlagValue, c.noError);
    EXPECT_EQ(r.FindOption("no-progress").FlagValue, c.noProgress);
    EXPECT_EQ(r.FindOption("operational-mode").IntValue, c.mode);
    EXPECT_EQ(r.FreeArguments, c.free);
  }
  // The Windows program takes this form; the Linux one gets its words whole.
  TCommandLineReader fresh;
#ifdef _WIN32
  EXPECT_TRUE(fresh.AcceptQuotedOptions);
#else
  EXPECT_FALSE(fresh.AcceptQuotedOptions);
#endif
}

TEST(CommandLine, FailedConversionKeepsTheTextButNotTheNumber) {
  // After the failure the text and the number disagree: Value is "abc" while IntValue is still the
  // default 1. The second parse on the same reader shows that a failure does not block later ones
  // and that both then become 42.
  TCommandLineReader r = MakeReader();
  EXPECT_FALSE(r.ParseText("--operational-mode \"abc\""));
  EXPECT_EQ(r.FindOption("operational-mode").Value, "abc");
  EXPECT_EQ(r.FindOption("operational-mode").IntValue, 1);
  EXPECT_TRUE(r.ParseText("--operational-mode 42"));
  EXPECT_EQ(r.FindOption("operational-mode").Value, "42");
  EXPECT_EQ(r.FindOption("operational-mode").IntValue, 42);
}

TEST(CommandLine, FreeArgumentsStartEmptyOnEveryParse) {
  TCommandLineReader r = MakeReader();
  EXPECT_TRUE(r.ParseText("a b"));
  // The second parse must leave {"c"}, not {"a", "b", "c"}: the list describes the latest line
  // only.
  EXPECT_TRUE(r.ParseText("c"));
  EXPECT_EQ(r.FreeArguments, std::vector<std::string>{"c"});
}

TEST(CommandLine, SlashIsAWordWithoutTheSlashPrefix) {
  TCommandLineReader r = MakeReader();
  // With the prefix off, "/x/y" can follow an option unquoted and still be its value, which
  // absolute Linux paths need.
  r.AllowSlashPrefix = false;
  g_reports.clear();
  EXPECT_TRUE(r.ParseText("/no-error --dpt-mod /x/y"));
  EXPECT_FALSE(r.FindOption("no-error").FlagValue);
  EXPECT_EQ(r.FindOption("dpt-mod").Value, "/x/y");
  EXPECT_EQ(r.FreeArguments, std::vector<std::string>{"/no-error"});
  EXPECT_TRUE(g_reports.empty());
}

TEST(CommandLine, LookupErrors) {
  TCommandLineReader r = MakeReader();
  // An empty line is parsed first so that Parsed is true. Otherwise the getters below would go and
  // parse the real command line of the test program.
  ASSERT_TRUE(r.ParseText(""));
  // The addresses are compared, so FindOption must return the stored element itself and not a
  // copy, whatever the letter case of the name.
  EXPECT_EQ(&r.FindOption("DPT-MOD"), &r.Options[3]);
  EXPECT_EQ(r.GetStringValue("Operational-Mode"), "1");
  EXPECT_EQ(r.GetStringValue("no-error"), "");  // any kind has a text value
  EXPECT_EQ(r.GetIntegerValue("operational-mode"), 1);
  EXPECT_TRUE(r.GetFlagValue("KEEP"));

  // The two kinds of message spell the name differently. An unknown name is shown in lower case,
  // "NoSuch" as "nosuch", while a name of the wrong kind is shown as the caller wrote it,
  // "DPT-Mod".
  const struct {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] { r.FindOption("NoSuch"); }, "Property not found: nosuch"},
      {[&] { r.GetStringValue("NoSuch"); }, "Property not found: nosuch"},
      {[&] { r.GetIntegerValue("DPT-Mod"); }, "No integer property: DPT-Mod"},
      {[&] { r.GetIntegerValue("no-error"); }, "No integer property: no-error"},
      {[&] { r.GetFlagValue("Operational-Mode"); }, "No flag property: Operational-Mode"},
      {[&] { r.GetFlagValue("Missing"); }, "Property not found: missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      c.call();
      ADD_FAILURE() << "no exception";
    } catch (const ECommandLineParseException& e) {
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_STREQ(e.ClassName(), "ECommandLineParseException");
      // Callers that catch only the common Exception type must also receive this error.
      EXPECT_NE(dynamic_cast<const Exception*>(&e), nullptr);
    }
  }
}

TEST(CommandLine, FirstDeclarationWinsForDuplicateNames) {
  TCommandLineReader r;
  r.ShowErrors = false;
  // Both declarations are stored, under the same lowered name. Lookup and parsing stop at the
  // first, so "x" lands in Options[0] and the second keeps its default.
  r.AddStringOption("dup", "", "first");
  r.AddStringOption("DUP", "", "second");
  EXPECT_TRUE(r.ParseText("--dup x"));
  EXPECT_EQ(r.Options[0].Value, "x");
  EXPECT_EQ(r.Options[1].Value, "second");
  EXPECT_EQ(r.GetStringValue("dup"), "x");
}

// --- process command line ----------------------------------------------------

// Windows: the raw line; Linux: the argument words (program name first).
std::string g_processLine;
std::vector<std::string> g_processWords;
// Counts how often a reader asks for the process command line, which is how the tests tell one
// parse from repeated ones.
int g_sourceCalls = 0;
#ifdef _WIN32
std::string FakeProcessLine() {
  ++g_sourceCalls;
  return g_processLine;
}
#else
// Returns the program name as the first word, as the real source does, so the reader has something
// to drop.
std::vector<std::string> FakeProcessWords() {
  ++g_sourceCalls;
  return g_processWords;
}
#endif

// Replaces the source of the process command line for each test and puts the saved one back in
// TearDown, which also runs after a failed assertion. Without that, the tests that compare the
// hook with the system function would fail, and later readers would see invented arguments.
class ProcessLine : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    saved_ = ProcessCommandLineSource;
    ProcessCommandLineSource = FakeProcessLine;
#else
    saved_ = ProcessArgumentsSource;
    ProcessArgumentsSource = FakeProcessWords;
#endif
    g_sourceCalls = 0;
    g_reports.clear();
  }
#ifdef _WIN32
  void TearDown() override {
    ProcessCommandLineSource = saved_;
  }
  TCommandLineSource saved_ = nullptr;
#else
  void TearDown() override {
    ProcessArgumentsSource = saved_;
  }
  TArgumentsSource saved_ = nullptr;
#endif
  // The same process command line in the platform's form.
  static void Set(const std::string& line, const std::vector<std::string>& words) {
    // Both forms are filled on both platforms, but only the one the platform's fake source returns
    // is read.
    g_processLine = line;
    g_processWords = words;
  }
};

TEST_F(ProcessLine, ProgramNameIsRemoved) {
  // A quoted name ends at its closing quote, so "--no-error" may follow without a blank; an
  // unquoted name ends at the first blank. When neither end is found, the first word is kept as
  // one free word. In the row starting with a quote and "-e", that word is not taken for the flag,
  // and only "--no-error" sets it.
  const struct {
    const char* raw;
    bool ok;
    bool noError;
    size_t freeWords;
  } cases[] = {
      {"\"C:\\Program Files\\Ashveil.exe\" --no-error", true, true, 0},
      {"\"C:\\My Apps\\Ashveil.exe\"--no-error", true, true, 0},
      {"C:\\Ashveil.exe --no-error", true, true, 0},
      {"C:\\Ashveil.exe  -e", true, true, 0},
      {"\"C:\\Ashveil.exe\"", true, false, 0},
      {"Ashveil.exe", true, false, 1},                  // no blank: the name stays as a word
      {"\"C:\\Ashveil.exe --no-error", true, true, 1},  // no closing quote: the name stays as a word
      {"\"-e --no-error", true, true, 1},               // ... and never reads as an option
      {"C:\\Ashveil.exe --wrong", false, false, 0},
      {"", false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    TCommandLineReader r = MakeReader();
    // The line is passed in directly, so the replaced source plays no part in this test.
    EXPECT_EQ(r.ParseRawCommandLine(c.raw), c.ok);
    EXPECT_EQ(r.FindOption("no-error").FlagValue, c.noError);
    EXPECT_EQ(r.FreeArguments.size(), c.freeWords);
  }
}

TEST_F(ProcessLine, FirstValueRequestParsesOnce) {
  // The program path in the word list holds a blank, which shows that the first word is dropped
  // whole and not split.
  Set("\"C:\\Program Files\\Ashveil.exe\" --DPT-mod=red -e",
      {"/opt/my games/ashveil", "--DPT-mod=red", "-e"});
  TCommandLineReader r = MakeReader();
  // Nothing has been parsed yet, so this first request reads and parses the command line. It sets
  // Parsed, and the two later requests use the stored values, which leaves the source at one call.
  EXPECT_EQ(r.GetStringValue("dpt-mod"), "red");
  EXPECT_TRUE(r.Parsed);
  EXPECT_TRUE(r.GetFlagValue("no-error"));
  EXPECT_EQ(r.GetIntegerValue("operational-mode"), 1);
  EXPECT_EQ(g_sourceCalls, 1);
}

TEST_F(ProcessLine, FailedParseIsRepeatedAndReportedByEveryRequest) {
  Set("ashveil --dpt-mod=blue --bad", {"ashveil", "--dpt-mod=blue", "--bad"});
  TCommandLineReader r = MakeReader();
  // The failure at "--bad" leaves Parsed false, so each of the three requests parses again. That
  // gives three source calls and three reports, while "blue" is available each time because it
  // stands before the failing option.
  EXPECT_EQ(r.GetStringValue("dpt-mod"), "blue");  // assigned before the failure
  EXPECT_FALSE(r.Parsed);
  EXPECT_FALSE(r.GetFlagValue("no-error"));
  EXPECT_EQ(r.GetIntegerValue("operational-mode"), 1);
  EXPECT_EQ(g_sourceCalls, 3);
  EXPECT_EQ(g_reports.size(), 3u);
}

TEST_F(ProcessLine, EmptyProcessLineFails) {
  // Not even a program name is present here, which fails without a report. An empty list passed to
  // ParseWords succeeds, because there the name has already been taken off.
  Set("", {});
  TCommandLineReader r = MakeReader();
  EXPECT_FALSE(r.ParseProcessCommandLine());
  EXPECT_FALSE(r.Parsed);
  EXPECT_TRUE(g_reports.empty());
}

#ifdef _WIN32
TEST(CommandLine, RealProcessLineStartsWithTheProgram) {
  // Holds only while no other test leaves its own source installed.
  EXPECT_EQ(ProcessCommandLineSource, &SystemProcessCommandLine);
  const std::string line = SystemProcessCommandLine();
  EXPECT_NE(line.find("test_cmdline"), std::string::npos) << line;
  TCommandLineReader r;
  r.ShowErrors = false;
  // Declared so that usual test arguments can be parsed. "--gtest_brief=1" sets the flag and
  // leaves "1" as a free word, which the check below tolerates.
  r.AddFlagOption("gtest_brief", "", false);
  r.AddStringOption("gtest_filter", "", "");
  // Whatever ctest or a developer passed, the program name itself is no word.
  if (r.ParseRawCommandLine(line)) {
    for (const std::string& w : r.FreeArguments) EXPECT_EQ(w.find("test_cmdline"), std::string::npos) << w;
  }
}
#else
TEST(CommandLine, RealProcessWordsStartWithTheProgram) {
  EXPECT_EQ(ProcessArgumentsSource, &SystemProcessArguments);
  const std::vector<std::string> words = SystemProcessArguments();
  ASSERT_FALSE(words.empty());
  EXPECT_NE(words[0].find("test_cmdline"), std::string::npos) << words[0];
  // The program must be started with exactly this argument for the check to pass, so a plain run
  // by hand without it fails here.
  EXPECT_NE(std::find(words.begin(), words.end(), "--gtest_brief=1"), words.end());
}
#endif

// --- argument words (the native program) -----------------------------------------

struct TWordCase {
  // One list of words without the program name, and the state expected afterwards. The free words
  // are compared only for rows that succeed.
  std::vector<std::string> words;
  bool ok;
  const char* dpt;   // value of DPT-mod afterwards
  bool noError;      // flag afterwards
  int32_t mode;      // operational-mode afterwards
  const char* path;  // wot-path afterwards
  std::vector<std::string> freeWords;
};

TEST(ArgumentWords, EachWordStaysWhole) {
  // Words arrive already separated, so quotes group nothing: "\"3\"" with its quotes is no number
  // and fails. The form with "=" and the form with a separate word differ in two ways.
  // "--dpt-mod=" keeps "def", but "--dpt-mod" followed by an empty word sets an empty value.
  // "--operational-mode=-2" gives -2, but a separate "-2" is a cluster and the mode stays 1.
  const TWordCase cases[] = {
      {{}, true, "def", false, 1, "", {}},
      {{"--DPT-mod=x", "-e"}, true, "x", true, 1, "", {}},
      {{"--dpt-mod", "x y"}, true, "x y", false, 1, "", {}},
      // Quote characters inside a word are part of its value: nothing after them starts an option.
      {{"--dpt-mod=x' \"y\" --no-error"}, true, "x' \"y\" --no-error", false, 1, "", {}},
      {{"--dpt-mod", "\"a b\" --no-error 'c"}, true, "\"a b\" --no-error 'c", false, 1, "", {}},
      {{"--wot-path=/no such/folder\" -e \"x", "--dpt-mod=-5"},
       true,
       "-5",
       false,
       1,
       "/no such/folder\" -e \"x",
       {}},
      {{"--wot-path", "/home/me/World of Tanks"}, true, "def", false, 1, "/home/me/World of Tanks", {}},
      {{"--dpt-mod=a=b"}, true, "a=b", false, 1, "", {}},
      {{"--dpt-mod="}, true, "def", false, 1, "", {}},  // nothing after "=": the value stays
      {{"--dpt-mod", ""}, true, "", false, 1, "", {}},  // an empty word is a value
      {{"--dpt-mod"}, true, "def", false, 1, "", {}},
      {{"--dpt-mod", "--no-error"}, true, "def", true, 1, "", {}},
      {{"--operational-mode=0"}, true, "def", false, 0, "", {}},
      {{"--operational-mode", "-2"}, true, "def", false, 1, "", {}},  // "-2" is a cluster
      {{"--operational-mode=-2"}, true, "def", false, -2, "", {}},
      {{"--no-error=yes", "stray", "'q'"}, true, "def", true, 1, "", {"yes", "stray", "'q'"}},
      {{"--disable-keep", "--enable-no-error", "--enable-nothing"}, true, "def", true, 1, "", {}},
      {{"-ep", "-zz"}, true, "def", true, 1, "", {}},
      {{"/no-error"}, true, "def", false, 1, "", {"/no-error"}},  // without the slash prefix
      {{"--operational-mode=abc", "-e"}, false, "def", false, 1, "", {}},
      {{"--operational-mode", "\"3\""}, false, "def", false, 1, "", {}},  // the quotes are part of it
      {{"-e", "--help"}, false, "def", true, 1, "", {}},
      {{"-"}, false, "def", false, 1, "", {}},
  };
  for (const auto& c : cases) {
    std::string trace;
    // Brackets around each word make blanks and empty words visible in a failure message.
    for (const std::string& w : c.words) trace += "[" + w + "] ";
    SCOPED_TRACE(trace);
    TCommandLineReader r = MakeReader();
    // MakeReader turns the slash prefix on, but these rows need it off: "/no-error" has to remain
    // a free word.
    r.AllowSlashPrefix = false;
    r.AddFileOption("wot-path", "", "");
    EXPECT_EQ(r.ParseWords(c.words), c.ok);
    EXPECT_EQ(r.Parsed, c.ok);
    EXPECT_EQ(r.FindOption("dpt-mod").Value, c.dpt);
    EXPECT_EQ(r.FindOption("no-error").FlagValue, c.noError);
    EXPECT_EQ(r.FindOption("operational-mode").IntValue, c.mode);
    EXPECT_EQ(r.FindOption("wot-path").Value, c.path);
    if (c.ok) {
      EXPECT_EQ(r.FreeArguments, c.freeWords);
    }
  }
}

TEST(ArgumentWords, ErrorReportQuotesTheOffendingOption) {
  // The excerpt starts at the failing option itself and joins the remaining words with blanks. A
  // word that holds a blank is shown in single quotes, so "x y" appears as 'x y' and the word
  // borders stay readable. Words before the failing one are left out, however long they are.
  const struct {
    std::vector<std::string> words;
    const char* excerpt;  // what follows "Parse error at this position: " up to CR LF
  } cases[] = {
      {{"--help"}, "--help"},
      {{"-e", "--other=5", "x"}, "--other=5 x"},
      {{"--operational-mode=x"}, "--operational-mode=x"},
      {{"--operational-mode", "x y", "-e"}, "--operational-mode 'x y' -e"},
      {{"-e", "-"}, "-"},
      {{"--dpt-mod=a", std::string(150, 'z'), "--bad"}, "--bad"},
      {{"--bad", std::string(150, 'z')}, nullptr},  // cut at 100 characters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words[0]);
    g_reports.clear();
    TCommandLineReader r = MakeReader();
    r.AllowSlashPrefix = false;
    EXPECT_FALSE(r.ParseWords(c.words));
    // Stops the test when no report came, since the lines below read the first element.
    ASSERT_EQ(g_reports.size(), 1u);
    const std::string head = "Parse error at this position: ";
    ASSERT_EQ(g_reports[0].compare(0, head.size(), head), 0) << g_reports[0];
    // Takes what lies between the fixed opening and the first line break: the position of the
    // break minus the length of the opening is the length of the excerpt.
    const std::string excerpt = g_reports[0].substr(head.size(), g_reports[0].find("\r\n") - head.size());
    if (c.excerpt) {
      EXPECT_EQ(excerpt, c.excerpt);
    } else {
      // "--bad " is 6 characters, so 94 of the 150 letters fit into the limit of 100.
      EXPECT_EQ(excerpt, "--bad " + std::string(94, 'z'));
    }
    // The list of valid options must follow the excerpt in this input form as well.
    EXPECT_NE(g_reports[0].find("--operational-mode=\t"), std::string::npos);
  }
}

// --- file values ---------------------------------------------------------------

class FileValues : public ::testing::Test {
 protected:
  // Runs once before the tests of this group and creates the folders and files they look for.
  // Blanks are put into the base folder, a subfolder and a file name, because the tests are about
  // unquoted paths with blanks.
  static void SetUpTestSuite() {
    base_ = ::testing::TempDir() + "ashveil cmdline fx\\";
    ASSERT_TRUE(ForceDirectories(base_ + "World of Tanks\\res_mods\\"));
    ASSERT_TRUE(ForceDirectories(base_ + "plaindir\\"));
    for (const char* name : {"World of Tanks\\Game Start.exe", "World of Tanks\\plain.txt"}) {
      // The files are created empty and closed at once: only their existence matters. The names
      // use backslashes, so NativePath has to convert them before fopen.
      FILE* f = std::fopen(NativePath(base_ + name).c_str(), "wb");
      ASSERT_NE(f, nullptr) << name;
      std::fclose(f);
    }
  }

  // The default slash setting of the platform: Linux paths start with "/".
  TCommandLineReader Reader() {
    // Unlike MakeReader this leaves the prefix switches at their defaults. The flag is declared to
    // show where a file value ended: it is set only if "--no-error" was not swallowed by the path.
    TCommandLineReader r;
    r.ShowErrors = false;
    r.OnParseError = CaptureReport;
    r.AddFlagOption("no-error", "", false);
    r.AddFileOption("wot-path", "", "none");
    return r;
  }

  static std::string base_;
};
std::string FileValues::base_;

TEST_F(FileValues, UnquotedValuesGrowUntilTheyNameAFileOrFolder) {
  const std::string b = base_;
  // The value grows word by word until it names something on disk. For "World of Tanks\\plain.txt"
  // the pieces ending in "World" and "World of" name nothing, and the next one is the file. If
  // nothing ever matches, growth runs to the end of the line: "missing --no-error" becomes the
  // value as a whole and the flag stays false. Blanks are kept exactly, so the name with two
  // blanks does not match the file with one.
  const struct {
    std::string line;
    bool ok;
    std::string value;
    bool noError;
  } cases[] = {
      {"--wot-path " + b + "World of Tanks\\plain.txt", true, b + "World of Tanks\\plain.txt", false},
      {"--wot-path " + b + "World of Tanks\\Game Start.exe --no-error", true,
       b + "World of Tanks\\Game Start.exe", true},
      {"--wot-path=" + b + "World of Tanks\\Game  Start.exe", false, b + "World of Tanks\\Game  Start.exe",
       false},
      // folders pass too, with or without a final separator, blanks included
      {"--wot-path " + b + "plaindir --no-error", true, b + "plaindir", true},
      {"--wot-path " + b + "World of Tanks --no-error", true, b + "World of Tanks", true},
      {"--wot-path=" + b + "World of Tanks\\res_mods\\", true, b + "World of Tanks\\res_mods\\", false},
      // nothing on disk before the end: fails without a report, keeping the grown text
      {"--wot-path " + b + "World of", false, b + "World of", false},
      {"--wot-path " + b + "missing --no-error", false, b + "missing --no-error", false},
      {"--wot-path " + b + "missing ", false, b + "missing ", false},
      // quoted: taken as it stands
      {"--wot-path \"" + b + "missing\" --no-error", true, b + "missing", true},
      {"--wot-path '" + b + "World of Tanks' -", false, b + "World of Tanks", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TCommandLineReader r = Reader();
    g_reports.clear();
    EXPECT_EQ(r.ParseText(c.line), c.ok);
    EXPECT_EQ(r.FindOption("wot-path").Value, c.value);
    EXPECT_EQ(r.FindOption("no-error").FlagValue, c.noError);
    // only the lone hyphen of the last case is reported
    EXPECT_EQ(g_reports.size(), c.line.back() == '-' ? 1u : 0u);
  }
}

// --- help and error texts --------------------------------------------------------

TEST(CommandLineTexts, OptionList) {
  // Each option takes one line in declaration order: the lowered name, the abbreviation if there
  // is one, a tab and the description. A name ending in "=" takes a value. The tab is there even
  // when the description is empty.
  TCommandLineReader r;
  r.AddFlagOption("no-progress", "", false);
  r.AddFlagOption("No-Error", "Hide messages", false, 'e');
  r.AddFileOption("wot-path", "Client folder", "");
  r.AddIntegerOption("operational-mode", "", 1);
  r.AddStringOption("DPT-mod", "", "");
  EXPECT_EQ(r.OptionsHelpText(),
            "--no-progress\t\r\n"
            "--no-error or -e\tHide messages\r\n"
            "--wot-path=\tClient folder\r\n"
            "--operational-mode=\t\r\n"
            "--dpt-mod=\t\r\n");
  EXPECT_EQ(TCommandLineReader().OptionsHelpText(), "");
}

TEST(CommandLineTexts, ErrorTextQuotesThePlaceAndListsTheOptions) {
  const std::string header = "The following command line options are valid: \r\n\r\n";
  const std::string list =
      "--no-error or -e\t\r\n--no-progress or -p\t\r\n--keep or -k\t\r\n"
      "--dpt-mod=\t\r\n--operational-mode=\t\r\n";
  const std::string x200(200, 'x');
  std::string cyr150;
  // The letter takes two bytes in UTF-8, so the string has 150 characters but 300 bytes, and a cut
  // counted in bytes would give a different excerpt.
  for (int i = 0; i < 150; ++i) cyr150 += "\xD0\x96";
  // In this input form the excerpt begins where the reader stood when it gave up. For an unknown
  // option that is behind the name, so "--other=5" is quoted from "=5"; for a bad number it is
  // behind the value. A lone hyphen is quoted from the hyphen itself. The long rows keep the "="
  // and 99 further characters, 100 in all.
  const struct {
    std::string line;
    std::string excerpt;
  } cases[] = {
      {"--other=5 --no-error", "=5 --no-error"},
      {"--no-error --other", ""},
      {"--no-error - x", "- x"},
      {"-", "-"},
      {"--operational-mode abc --no-error", " --no-error"},
      {"--other=" + x200, "=" + x200.substr(0, 99)},
      {"--other=" + cyr150, "=" + cyr150.substr(0, 99 * 2)},  // characters, not bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TCommandLineReader r = MakeReader();
    g_reports.clear();
    EXPECT_FALSE(r.ParseText(c.line));
    ASSERT_EQ(g_reports.size(), 1u);
    // Comparing the whole text also pins the header, the line breaks and the order of the list.
    EXPECT_EQ(g_reports[0], "Parse error at this position: " + c.excerpt + "\r\n" + header + list);
  }
}

TEST(CommandLineTexts, WithoutOptionsEveryLongOptionIsRefused) {
  TCommandLineReader r;
  r.ShowErrors = false;
  r.OnParseError = CaptureReport;
  r.AllowSlashPrefix = true;
  g_reports.clear();
  // A cluster of unknown one-letter flags is ignored even when no option is declared, so this line
  // succeeds and adds no report. That is why only two reports are expected below.
  EXPECT_TRUE(r.ParseText("word -abc"));
  EXPECT_FALSE(r.ParseText("--help"));
  EXPECT_FALSE(r.ParseText("/? x"));
  ASSERT_EQ(g_reports.size(), 2u);
  EXPECT_EQ(g_reports[0],
            "Parse error at this position: \r\n"
            "you are not allowed to use command line options starting with -");
  EXPECT_EQ(g_reports[1],
            "Parse error at this position:  x\r\n"
            "you are not allowed to use command line options starting with -");
}

void ThrowingReport(const std::string&) {
  // Deliberately an exception that is not one of the program's own types, so that catching only
  // those would not be enough.
  throw std::runtime_error("handler failed");
}

TEST(CommandLineTexts, AFailingHandlerStillGivesFalse) {
  TCommandLineReader r = MakeReader();
  r.OnParseError = ThrowingReport;
  // The handler's exception must not leave ParseText; the caller just sees the failed parse it
  // would have seen anyway.
  EXPECT_FALSE(r.ParseText("--other"));
  EXPECT_FALSE(r.Parsed);
}

#ifdef _WIN32
// Keeps copies of both strings, so they can be compared after the call that showed them has
// returned.
struct ShownBox {
  std::wstring text, caption;
  unsigned flags;
};
std::vector<ShownBox> g_boxes;
// Stands in for the message box and answers as if OK had been pressed, so the test does not wait
// for a user.
int CaptureBox(const std::wstring& text, const std::wstring& caption, unsigned flags) {
  g_boxes.push_back({text, caption, flags});
  return IDOK;
}
#endif

// The user sees the same text: on standard output in the Linux program, in a
// message box captioned with the application title on Windows.
TEST(CommandLineTexts, ShownToTheUser) {
  // The title is shared by the whole process, so it is saved here and put back before any check
  // that could leave the test early.
  const std::string savedTitle = ApplicationTitle;
  TCommandLineReader r = MakeReader();
  r.ShowErrors = true;
  g_reports.clear();
#ifdef _WIN32
  const TMessageBoxProc savedBox = MessageBoxProc;
  MessageBoxProc = CaptureBox;
  g_boxes.clear();
  ApplicationTitle = "Ashveil \xD0\x96";
  EXPECT_FALSE(r.ParseText("--bad"));
  ApplicationTitle.clear();
  // Without the handler this error only reaches the display. So g_reports stays at one entry while
  // two boxes are recorded.
  r.OnParseError = nullptr;
  EXPECT_FALSE(r.ParseText("--also-bad"));
  r.ShowErrors = false;
  EXPECT_FALSE(r.ParseText("--quiet"));  // neither handler nor display: nothing
  // The hook and the title are restored before the assertions, because a failing ASSERT returns
  // from the test at once.
  MessageBoxProc = savedBox;
  ApplicationTitle = savedTitle;

  ASSERT_EQ(g_reports.size(), 1u);
  ASSERT_EQ(g_boxes.size(), 2u);
  EXPECT_EQ(WideToUtf8(g_boxes[0].text), g_reports[0]);
  EXPECT_EQ(g_boxes[0].caption, L"Ashveil \x0416");
  EXPECT_EQ(g_boxes[0].flags, static_cast<unsigned>(MB_OK));  // one button, no icon
  EXPECT_EQ(WideToUtf8(g_boxes[1].text), g_reports[0]);       // both names end the text
  EXPECT_EQ(g_boxes[1].caption, L"test_cmdline");             // no title yet: the program's name
#else
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(r.ParseText("--bad"));
  // From here on errors are only printed, so the output holds two texts while g_reports holds one.
  r.OnParseError = nullptr;
  EXPECT_FALSE(r.ParseText("--also-bad"));
  r.ShowErrors = false;
  EXPECT_FALSE(r.ParseText("--quiet"));  // neither handler nor display: nothing
  const std::string out = ::testing::internal::GetCapturedStdout();
  ApplicationTitle = savedTitle;

  // Both names end the text, so both reports quote nothing and read the same.
  ASSERT_EQ(g_reports.size(), 1u);
  // Each printed report is followed by one line feed of its own, and the quiet third parse adds
  // nothing.
  EXPECT_EQ(out, g_reports[0] + "\n" + g_reports[0] + "\n");
#endif
}

// --- code inside a shared library ---------------------------------------------------

using ProbeFn = bool (*)();

TEST(CommandLine, ReaderInsideASharedLibraryShowsNoErrors) {
  // The same question is asked first in the test program, so the true answer from the library
  // below cannot come from a function that always says yes.
  EXPECT_FALSE(CodeRunsInSharedLibrary());
#ifdef _WIN32
  HMODULE lib = LoadLibraryW(Utf8ToWide(CMDLINE_PROBE_FILE).c_str());
  ASSERT_NE(lib, nullptr) << CMDLINE_PROBE_FILE;
  // The cast goes through a void pointer because compilers may warn about casting directly between
  // unlike function pointer types.
  const auto inLibrary =
      reinterpret_cast<ProbeFn>(reinterpret_cast<void*>(GetProcAddress(lib, "ProbeInLibrary")));
  const auto showErrors =
      reinterpret_cast<ProbeFn>(reinterpret_cast<void*>(GetProcAddress(lib, "ProbeShowErrors")));
#else
  void* lib = dlopen(CMDLINE_PROBE_FILE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  const auto inLibrary = reinterpret_cast<ProbeFn>(dlsym(lib, "ProbeInLibrary"));
  const auto showErrors = reinterpret_cast<ProbeFn>(dlsym(lib, "ProbeShowErrors"));
#endif
  // Both pointers are asserted before use: calling through a null one would crash the whole test
  // program instead of failing this test.
  ASSERT_NE(inLibrary, nullptr);
  ASSERT_NE(showErrors, nullptr);
  EXPECT_TRUE(inLibrary());
  // A reader constructed inside the library starts with its error display off, the opposite of the
  // default checked in the first test.
  EXPECT_FALSE(showErrors());
#ifdef _WIN32
  // Unloading comes last, since both function pointers are invalid afterwards.
  FreeLibrary(lib);
#else
  dlclose(lib);
#endif
}

}  // namespace
}  // namespace ashveil
