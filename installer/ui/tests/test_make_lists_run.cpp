// The console run of --make-lists on fake packages: the exit codes, the
// files beside the program, the closing summary in both languages and, on
// Windows, its message box.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include "TestDesktop_win.h"
#endif

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "FakePkgArchive.h"
#include "ScratchFiles.h"
#include "UCMDLine.h"
#include "UConst.h"
#include "UFileUtils.h"
#include "UMakeLists.h"
#include "UMakeListsRun.h"
#include "UProgramStart.h"
#include "URun.h"
#include "URunSettings.h"
#include "URunState.h"

namespace ashveil {
namespace {

using namespace testing_support;

#ifdef _WIN32
// What the program asked of one message box. The texts are kept as UTF-8 so that the tests can
// compare them with plain string literals.
struct TBox {
  std::string text, caption;
  unsigned flags;
};
std::vector<TBox> g_boxes;
// Stands in for MessageBoxProc during a test: it records the request and returns at once, so no
// box waits for a click. IDOK tells the caller that the OK button was pressed.
int CaptureBox(const std::wstring& text, const std::wstring& caption, unsigned flags) {
  g_boxes.push_back({WideToUtf8(text), WideToUtf8(caption), flags});
  return IDOK;
}
#endif

#ifdef _WIN32
// Env and OnDisplay are defined near the end of the file, but SetUp already needs OnDisplay, hence
// the declarations here.
std::string Env(const char* name);
bool OnDisplay();
// The static local makes the switch to the test desktop happen once per process. Later calls
// return the first result, a failure included.
bool UseOwnDesktop() {
  static const bool done = ashveil_tests::UseTestDesktop() != nullptr;
  return done;
}
#endif

// The program's own summary, taken before the tests put theirs in.
std::function<void(const std::string&)>& DefaultSummary() {
  // The copy is made at the first call and then stays, so that call must come before a test
  // assigns ShowListsSummary.
  static std::function<void(const std::string&)> summary = ShowListsSummary;
  return summary;
}

// Gives each test a small client folder, a program folder and fake packages, and replaces the two
// outlets of the run, the summary and the message box, with recorders.
class MakeListsRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetMainThread();
    // Called only for its side effect: the program's own summary is saved before the assignment
    // further down replaces it.
    DefaultSummary();
    // The counter gives each test a scratch folder of its own, so lists left by one test are not
    // found by the next.
    static int n = 0;
    root_ = testing_scratch::ScratchDir("make_lists_run_" + std::to_string(++n));
    client_ = root_ + "client\\";
    PackageListFolder = root_ + "program\\";
    ForceDirectories(PackageListFolder);
    // WorldOfTanks.exe is what makes a folder count as a client here: the run on a folder without
    // it ends with ecClientNotFound.
    WriteText(client_ + "WorldOfTanks.exe", "MZ");
    WriteText(client_ + "paths.xml", "<root><Paths><Path>./res_mods/1.0</Path></Paths></root>");
    WriteText(client_ + "version.xml", "<version.xml><version> v.1.0 #7 </version></version.xml>");
    ForceDirectories(client_ + "res_mods\\1.0\\");
    UseFakePackages();
    summaries_.clear();
    ShowListsSummary = [this](const std::string& t) { summaries_.push_back(t); };
#ifdef _WIN32
    // The separate desktop is needed only where windows can really be shown. Without a display the
    // tests that look at the window skip themselves.
    if (OnDisplay()) {
      ASSERT_TRUE(UseOwnDesktop()) << GetLastError();
    }
    g_boxes.clear();
    // Saved before the replacement, so that TearDown can put the real procedure back.
    savedBox_ = MessageBoxProc;
    MessageBoxProc = CaptureBox;
#endif
    ApplicationTitle = "Ashveil";
    // Index 1 selects the English texts that most expectations here quote; index 0 selects the
    // Russian ones.
    LangIndex = 1;
    StopRequested = false;
  }
  void TearDown() override {
    PackageListFolder.clear();
    StopRequested = false;
#ifdef _WIN32
    MessageBoxProc = savedBox_;
#endif
  }

  // The file on disk is a mere placeholder that lets a folder search find the package. Its items
  // come from the Packages() map, keyed by the same full path, so the two must be added together.
  void AddPackage(const std::string& name, std::vector<FakeItem> items, bool failOpen = false) {
    const std::string path = client_ + "res\\packages\\" + name;
    WriteText(path, "PK");
    Packages()[path].items = std::move(items);
    Packages()[path].failOpen = failOpen;
  }

  // Sends the words through the real option parser before the run, so a misspelt option fails the
  // test here. EXPECT is used because the ASSERT macros return without a value and do not fit a
  // function that returns int.
  int Run(const std::vector<std::string>& words) {
    TCommandLineReader reader;
    reader.ShowErrors = false;
    DeclareOptions(reader);
    EXPECT_TRUE(reader.ParseWords(words));
    EXPECT_TRUE(reader.GetFlagValue(kMakeListsOption));
    return ConsoleRun(reader, reader.GetStringValue("wot-path"));
  }

  std::string root_, client_;
  std::vector<std::string> summaries_;
#ifdef _WIN32
  TMessageBoxProc savedBox_ = nullptr;
#endif
};

// The two items differ in their folder: only the one under crash brings its package into
// CrashTanks.cfg.
const FakeItem kCrashHull = {"vehicles\\ussr\\T1\\crash\\Hull.visual", false, "x"};
const FakeItem kNormalHull = {"vehicles\\ussr\\T1\\normal\\lod0\\Hull.visual", false, "x"};

// Of the three packages, b and c hold a crash model and a holds only a normal one, so the crash
// list names two of three.
TEST_F(MakeListsRunTest, TheListIsWrittenBesideTheProgramAndNothingIsInstalled) {
  AddPackage("b.pkg", {kCrashHull});
  AddPackage("a.pkg", {kNormalHull});
  AddPackage("c.pkg", {kNormalHull, kCrashHull});
  EXPECT_EQ(Run({"--wot-path=" + client_, "--make-lists", "--no-progress", "--DPT-mod=#FF0000"}), 0);
  TPkgArray entries;
  LoadPkgList(PackageListFolder + "CrashTanks.cfg", client_, entries);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].PkgPath, client_ + "res\\packages\\b.pkg");
  EXPECT_EQ(entries[1].PkgPath, client_ + "res\\packages\\c.pkg");
  // The client's version.xml says "v.1.0 #7"; the header of the list writes the number as "build
  // 7".
  EXPECT_NE(ReadText(PackageListFolder + "CrashTanks.cfg").find("v.1.0 build 7"), std::string::npos);
  EXPECT_TRUE(FileExists(PackageListFolder + "lists-report.txt"));
  EXPECT_TRUE(ListDirectory(client_ + "res_mods\\1.0\\").size() <= 2)
      << "a colour option installs nothing here";
  // The lists are made from the item names alone: no item of a package is unpacked.
  for (const auto& p : Packages()) EXPECT_EQ(p.second.extracts, 0) << p.first;

  ASSERT_EQ(summaries_.size(), 1u);
#ifdef _WIN32
  const std::string nl = "\r\n";
#else
  const std::string nl = "\n";  // the terminal's line ends
#endif
  // rfind with position 0 finds the text only at the very start, so this is a prefix test. The
  // other checks below look at what follows the three lines.
  EXPECT_EQ(summaries_[0].rfind("The package list CrashTanks.cfg is written: 2 of 3 packages listed." + nl +
                                    "The package list MapTanks.cfg is written: 0 of 3 packages listed." + nl +
                                    "The package list Trains.cfg is written: 0 of 3 packages listed.",
                                0),
            0u)
      << summaries_[0];
  // A list that names no package is still written, with the header by which IsMadeList knows it.
  for (const char* name : {"MapTanks.cfg", "Trains.cfg"}) {
    EXPECT_TRUE(IsMadeList(ReadText(PackageListFolder + name))) << name;
  }
  EXPECT_NE(summaries_[0].find(NativePath(PackageListFolder)), std::string::npos) << summaries_[0];
  EXPECT_EQ(summaries_[0].find("could not be read"), std::string::npos) << summaries_[0];
}

// The packages fail in two ways: bad1 does not open and gives no reason, bad2 opens with an error
// text. Both count as unread, and the list is still made from a.pkg.
TEST_F(MakeListsRunTest, UnreadablePackagesEndWithThreeAndTheSummarySaysHowMany) {
  AddPackage("a.pkg", {kCrashHull});
  AddPackage("bad1.pkg", {kCrashHull}, true);
  AddPackage("bad2.pkg", {kCrashHull});
  Packages()[client_ + "res\\packages\\bad2.pkg"].openErrors = "Headers Error";
  // This list lacks the program's header, so the run must leave it byte for byte and write its own
  // result to CrashTanks.cfg.new.
  WriteText(PackageListFolder + "CrashTanks.cfg", "# mine\r\nres\\packages\\x.pkg\r\n");
  LangIndex = 0;
  EXPECT_EQ(Run({"--wot-path=" + client_, "--make-lists", "--no-progress"}), 3);
  EXPECT_EQ(ReadText(PackageListFolder + "CrashTanks.cfg"), "# mine\r\nres\\packages\\x.pkg\r\n");
  TPkgArray entries;
  LoadPkgList(PackageListFolder + "CrashTanks.cfg.new", client_, entries);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].PkgPath, client_ + "res\\packages\\a.pkg");
  const std::string report = ReadText(PackageListFolder + "lists-report.txt");
  EXPECT_NE(report.find("res\\packages\\bad1.pkg: Unspecified error"), std::string::npos) << report;
  EXPECT_NE(report.find("res\\packages\\bad2.pkg: Headers Error"), std::string::npos) << report;
  ASSERT_EQ(summaries_.size(), 1u);
  // Russian: the kept list, the new one, and the two packages not read.
  const std::string& s = summaries_[0];
  EXPECT_EQ(s.rfind("CrashTanks.cfg составлен не этой программой и оставлен как есть.", 0), 0u) << s;
  EXPECT_NE(s.find("CrashTanks.cfg.new: пакетов в нём 1 из 3."), std::string::npos) << s;
  EXPECT_NE(s.find("Не удалось прочитать пакетов: 2"), std::string::npos) << s;
}

// The client itself is valid but has no res\packages folder. That ends with 3 like unreadable
// packages do, yet an empty list with its header is written.
TEST_F(MakeListsRunTest, AClientWithoutPackagesEndsWithThree) {
  EXPECT_EQ(Run({"--wot-path=" + client_, "--make-lists", "--no-progress"}), 3);
  TPkgArray entries;
  LoadPkgList(PackageListFolder + "CrashTanks.cfg", client_, entries);
  EXPECT_TRUE(entries.empty());
  EXPECT_TRUE(IsMadeList(ReadText(PackageListFolder + "CrashTanks.cfg")));
  ASSERT_EQ(summaries_.size(), 1u);
  EXPECT_NE(summaries_[0].find("No .pkg package was found in " + NativePath(client_ + "res\\packages\\")),
            std::string::npos)
      << summaries_[0];
}

TEST_F(MakeListsRunTest, NoClientEndsWithTwoAndWritesNothing) {
  const std::string noExe = root_ + "empty folder\\";
  ForceDirectories(noExe);
  EXPECT_EQ(Run({"--wot-path=" + noExe, "--make-lists", "--no-progress"}), ecClientNotFound);
  // Without a folder: the client registered on this computer, and the test machine has none.
  EXPECT_EQ(Run({"--make-lists", "--no-progress"}), ecClientNotFound);
  EXPECT_FALSE(FileExists(PackageListFolder + "CrashTanks.cfg"));
  // The summary belongs to runs that reached the packages; a client that is not found is reported
  // through the message box instead.
  EXPECT_TRUE(summaries_.empty());
#ifdef _WIN32
  // One box for each of the two runs above, in their order.
  ASSERT_EQ(g_boxes.size(), 2u);
  EXPECT_EQ(g_boxes[0].text, "File WorldOfTanks.exe not found!");
  EXPECT_EQ(g_boxes[1].text.rfind("No World of Tanks client was found on this computer.", 0), 0u)
      << g_boxes[1].text;
  for (const TBox& b : g_boxes) {
    EXPECT_EQ(b.caption, "Ashveil");
    EXPECT_EQ(b.flags, 0u) << "one OK button, no icon";
  }
#endif
}

TEST_F(MakeListsRunTest, AStopWritesNothing) {
  AddPackage("a.pkg", {kCrashHull});
  // Set before the run starts, so the test also shows that ConsoleRun does not clear an earlier
  // stop request.
  StopRequested = true;
  EXPECT_EQ(Run({"--wot-path=" + client_, "--make-lists", "--no-progress"}), ecStopped);
  EXPECT_FALSE(FileExists(PackageListFolder + "CrashTanks.cfg"));
  EXPECT_FALSE(FileExists(PackageListFolder + "lists-report.txt"));
  EXPECT_TRUE(summaries_.empty());
}

#ifdef _WIN32
// An unset variable gives an empty string, so callers need not tell unset from empty. It also
// keeps a null pointer out of std::string.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool OnDisplay() {
  return !Env("ASHVEIL_XDISPLAY").empty() && !Env("DISPLAY").empty();
}

// What the readers saw of the progress window while they read.
struct TWindowSeen {
  // Held by a reader for its whole look at the window, since several readers may open packages at
  // the same time.
  std::mutex lock;
  DWORD mainThread = 0;
  bool found = false, visible = false;
  std::vector<std::string> texts;
  bool close = false;      // ask the window to close, as the user's close box does
  std::string screenshot;  // ask run_on_display.py for a picture of the screen
};
// The window callbacks and the wrapped opener reach the test's object through this pointer, so the
// object must outlive every run that uses the opener.
TWindowSeen* g_seen = nullptr;

// Returning TRUE goes on to the next window. FALSE ends the search with the handle stored, and if
// nothing matches the caller's null stays.
BOOL CALLBACK FindProgress(HWND w, LPARAM out) {
  wchar_t cls[64] = {};
  GetClassNameW(w, cls, 64);
  if (std::wstring(cls) != L"TFConsoleProgress") return TRUE;
  *reinterpret_cast<HWND*>(out) = w;
  return FALSE;
}

BOOL CALLBACK CollectText(HWND child, LPARAM) {
  wchar_t buf[256] = {};
  GetWindowTextW(child, buf, 256);  // answered by the main thread's pass over its messages
  g_seen->texts.push_back(WideToUtf8(buf));
  return TRUE;
}

// Waits (in a reader, while the main thread keeps the window painted) for
// run_on_display.py to save the screen.
void Screenshot(const std::string& name) {
  std::string dir = Env("ASHVEIL_SHOTS");
  // Without the ASHVEIL_SHOTS folder no picture is wanted and the test goes on without waiting.
  if (dir.empty()) return;
  if (dir[0] == '/') dir = "Z:" + dir;  // a Unix folder, seen from Wine's Z: drive
  const std::string base = IncludeTrailingBackslash(dir) + name;
  Sleep(300);
  // The request and the answer are files with the same base name. The loop looks for the .done
  // file every 20 ms, up to 3000 times, so it gives up after about a minute.
  WriteText(base + ".request", "");
  for (int i = 0; i < 3000 && !FileExists(base + ".done"); ++i) Sleep(20);
  EXPECT_TRUE(FileExists(base + ".done")) << "no screenshot of " << name;
}

// Wraps the fake opener, so that a look at the window is taken in the reader's thread each time a
// package is opened, while the main thread is still waiting. Call it after SetUp has put the fakes
// in place and from the thread that will run the program.
void LookAtTheWindowWhileReading(TWindowSeen& seen) {
  g_seen = &seen;
  seen.mainThread = GetCurrentThreadId();
  // Captured by value: a wrapper that read OpenPkgArchive at call time would call itself without
  // end.
  const TPkgArchiveOpener fake = OpenPkgArchive;
  OpenPkgArchive = [fake](const std::string& lib, const std::string& pkg) {
    {
      std::lock_guard<std::mutex> l(g_seen->lock);
      // The window belongs to the main thread, on the test's own desktop
      // when there is a display: looked for there, among that thread's windows.
      HWND w = nullptr;
      // The desktop is a property of the calling thread, so each reader has to switch itself
      // before it looks.
      SetThreadDesktop(GetThreadDesktop(g_seen->mainThread));
      EnumThreadWindows(g_seen->mainThread, FindProgress, reinterpret_cast<LPARAM>(&w));
      g_seen->found = w != nullptr;
      g_seen->visible = w && IsWindowVisible(w);
      // Emptied at each look, so the texts are those of the last package opened and not a sum of
      // several looks.
      g_seen->texts.clear();
      if (w) EnumChildWindows(w, CollectText, 0);
      if (w && !g_seen->screenshot.empty()) {
        Screenshot(g_seen->screenshot);
        // Cleared after use, so only the first reader that finds the window asks for a picture.
        g_seen->screenshot.clear();
      }
      if (w && g_seen->close) {
        // Posted and not sent, so the reader does not wait inside the window procedure; it watches
        // for the window to disappear instead, for at most about 30 seconds.
        PostMessageW(w, WM_CLOSE, 0, 0);
        // The main thread takes the request at its next pass; this package is
        // not done before, so the run cannot end first.
        for (int i = 0; i < 3000 && IsWindowVisible(w); ++i) Sleep(10);
      }
    }
    return fake(lib, pkg);
  };
}

TEST_F(MakeListsRunTest, TheProgressWindowShowsWhileThePackagesAreRead) {
  if (!OnDisplay()) GTEST_SKIP() << "no display: run through run_on_display.py with ASHVEIL_XDISPLAY set";
  AddPackage("a.pkg", {kCrashHull});
  AddPackage("b.pkg", {kNormalHull});
  TWindowSeen seen;
  seen.screenshot = "make_lists_progress";
  LookAtTheWindowWhileReading(seen);
  EXPECT_EQ(Run({"--wot-path=" + client_, "--make-lists"}), 0);
  EXPECT_TRUE(seen.found && seen.visible);
  // The checks below read up to index 4, so fewer than five texts must end the test here.
  ASSERT_GE(seen.texts.size(), 5u);
  EXPECT_EQ(seen.texts[0], "Ashveil");
  // Only the start and the total are compared, because the number already read depends on timing.
  EXPECT_EQ(seen.texts[2].rfind("Reading packages: ", 0), 0u) << seen.texts[2];
  EXPECT_NE(seen.texts[2].find(" of 2"), std::string::npos) << seen.texts[2];
  EXPECT_EQ(seen.texts[4].rfind("Version: ", 0), 0u) << seen.texts[4];
  HWND left = nullptr;
  EnumThreadWindows(GetCurrentThreadId(), FindProgress, reinterpret_cast<LPARAM>(&left));
  EXPECT_EQ(left, nullptr) << "the window is gone after the run";

  // With no-progress it is there but never shown.
  EXPECT_EQ(Run({"--wot-path=" + client_, "--make-lists", "--no-progress"}), 0);
  EXPECT_TRUE(seen.found);
  EXPECT_FALSE(seen.visible);
}

// Covers the way from the close box to the exit code: the reader closes the window while its
// package is still open, and the run must end as stopped without writing a list or a report.
TEST_F(MakeListsRunTest, ClosingTheProgressWindowStopsTheRun) {
  if (!OnDisplay()) GTEST_SKIP() << "no display: run through run_on_display.py with ASHVEIL_XDISPLAY set";
  AddPackage("a.pkg", {kCrashHull});
  AddPackage("b.pkg", {kCrashHull});
  TWindowSeen seen;
  seen.close = true;
  LookAtTheWindowWhileReading(seen);
  EXPECT_EQ(Run({"--wot-path=" + client_, "--make-lists"}), ecStopped);
  EXPECT_TRUE(seen.found);
  EXPECT_FALSE(FileExists(PackageListFolder + "CrashTanks.cfg"));
  EXPECT_FALSE(FileExists(PackageListFolder + "lists-report.txt"));
  EXPECT_TRUE(g_boxes.empty()) << "a stopped run closes without a message";
}

TEST_F(MakeListsRunTest, TheClosingMessageIsOneMessageBox) {
  AddPackage("a.pkg", {kCrashHull});
  // Puts the program's own summary back in place of the recorder from SetUp, so that the text
  // travels on to MessageBoxProc and lands in g_boxes.
  ShowListsSummary = DefaultSummary();
  EXPECT_EQ(Run({"--wot-path=" + client_, "--make-lists"}), 0);
  ASSERT_EQ(g_boxes.size(), 1u);
  EXPECT_EQ(
      g_boxes[0].text.rfind("The package list CrashTanks.cfg is written: 1 of 1 packages listed.\r\n", 0), 0u)
      << g_boxes[0].text;
  EXPECT_EQ(g_boxes[0].caption, "Ashveil");
  EXPECT_EQ(g_boxes[0].flags, 0u);
  // With no-error the run shows nothing at all.
  g_boxes.clear();
  EXPECT_EQ(Run({"--wot-path=" + client_, "--make-lists", "--no-error"}), 0);
  EXPECT_TRUE(g_boxes.empty());
}
#endif

}  // namespace
}  // namespace ashveil
