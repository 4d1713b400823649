// The installation run: removal, the wait for workers, the console order.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FakePkgArchive.h"
#include "ScratchFiles.h"
#include "UErrors.h"
#include "UFileUtils.h"
#include "UInstallRecord.h"
#include "UMakeLists.h"
#include "UMakeListsRun.h"
#include "URun.h"
#include "URunLog.h"
#include "URunSettings.h"
#include "URunState.h"
#include "UTexts.h"

namespace ashveil {
namespace {

using namespace testing_support;

// Keeps the progress texts in order and counts the message passes, so a test can check what was
// shown and how often.
class RecordingSink : public TProgressSink {
 public:
  void SetText(const std::string& text) override { texts.push_back(text); }
  void ProcessMessages() override { ++pumps; }
  std::vector<std::string> texts;
  int pumps = 0;
};

// Gives each test a scratch client, a mods folder and fake packages, and sets the global run state
// to known values. Several tests call SetUp again in the middle to start afresh; root_, client_
// and mods_ then name new folders.
class Run : public ::testing::Test {
 protected:
  void SetUp() override {
    SetMainThread();
    static int n = 0;
    root_ = testing_scratch::ScratchDir("run_" + std::to_string(++n));
    client_ = root_ + "client\\";
    mods_ = client_ + "res_mods\\1.0\\";
    PackageListFolder = root_ + "program\\";
    ForceDirectories(PackageListFolder);
    ForceDirectories(client_ + "res\\packages\\");
    UseFakePackages();
    messages_.clear();
    // Messages and package error reports are collected instead of shown, so tests can count them
    // and compare their text.
    ShowRunMessage = [this](const std::string& t) { messages_.push_back(t); };
    reports_.clear();
    ShowPkgErrorReport = [this](const std::string& t) { reports_.push_back(t); };
    LangIndex = 1;
    OverwriteExisting = true;
    // The selections are globals that a run leaves set, so they are switched off before each test.
    SelDPT = SelITS = SelCT = SelMEM = SelWCT = SelDCT = false;
    ProcessedFiles = 0;
    StopRequested = false;
    RunProblems = TRunProblems();
    // A failed attempt to make the lists is remembered and not repeated. Forgetting it here lets
    // the next test try again.
    ForgetListMakingFailures();
    // Keeps lists meant for the user's folder inside the scratch folder, away from the real
    // profile.
    UserListsRootOverride = root_ + "user lists\\";
  }
  void TearDown() override {
    StopRequested = false;
    // A stopped run may leave workers behind. They are finished here, before the next test
    // replaces the fake packages and globals.
    FinishAbandonedWorkers();
    PackageListFolder.clear();
    UserListsRootOverride.clear();
    // Clears the hook also for tests that an ASSERT ended early, so injected faults do not reach
    // the next test.
    SetFileFaultHook(nullptr);
  }

  // Puts a placeholder on disk and its items in the Packages() map under the same path, which it
  // returns. A package still has to be named in a list before a modification reads it.
  std::string AddPackage(const std::string& name, std::vector<FakeItem> items) {
    const std::string path = client_ + "res\\packages\\" + name;
    WriteText(path, "PK");
    Packages()[path].items = std::move(items);
    return path;
  }


 public:
  // Public because the case table of a derived fixture reads these members through a reference to
  // the fixture, which protected access would not allow.
  std::string root_, client_, mods_;
  std::vector<std::string> messages_, reports_;
};

// Five of the six files are models, the one with its extension in capitals included. The .dds file
// is not, so it stays and keeps folder b alive.
TEST_F(Run, RemoveEarlierModelFilesCountsAndPrunes) {
  const std::string d = mods_ + "vehicles\\";
  WriteText(d + "a\\crash\\hull.visual", "x");
  WriteText(d + "a\\crash\\gun.VISUAL_PROCESSED", "x");
  WriteText(d + "a\\normal\\hull.visual", "x");
  WriteText(d + "b\\keep.dds", "x");
  WriteText(d + "b\\sub\\t.visual_processed", "x");
  WriteText(d + "top.visual", "x");
  RecordingSink sink;
  RemoveEarlierModelFiles(mods_ + "vehicles", &sink);
  EXPECT_EQ(ProcessedFiles, 5);
  EXPECT_FALSE(DirectoryExists(d + "a"));  // emptied folders go
  EXPECT_FALSE(DirectoryExists(d + "b\\sub"));
  EXPECT_TRUE(FileExists(d + "b\\keep.dds"));  // other files and their folders stay
  EXPECT_TRUE(DirectoryExists(d));
  // One count text per finished subfolder (a, a\crash, a\normal, b, b\sub),
  // in the order the file system lists them.
  ASSERT_EQ(sink.texts.size(), 5u);
  for (const auto& t : sink.texts) EXPECT_EQ(t.rfind("Deleting files... ", 0), 0u) << t;
  // The messages are processed once for each text shown.
  EXPECT_EQ(sink.pumps, 5);
}

#ifndef _WIN32
// Two links lead out of the folder, and one of them is named like a model file. Neither may cost
// the file behind them.
TEST_F(Run, RemovalDoesNotFollowLinksOutOfTheFolder) {
  const std::string outside = root_ + "outside\\";
  WriteText(outside + "keep.visual", "x");
  WriteText(mods_ + "vehicles\\a.visual", "x");
  ASSERT_EQ(symlink(NativePath(root_ + "outside").c_str(), NativePath(mods_ + "vehicles\\link").c_str()), 0);
  ASSERT_EQ(
      symlink(NativePath(root_ + "outside").c_str(), NativePath(mods_ + "vehicles\\loop.visual").c_str()), 0);
  RemoveEarlierModelFiles(mods_ + "vehicles", nullptr);
  EXPECT_TRUE(FileExists(outside + "keep.visual"));
  EXPECT_FALSE(FileExists(mods_ + "vehicles\\a.visual"));
}
#endif

// Fails every deletion of a file whose name holds "locked": a file in use.
bool FailLockedDeletions(TFileCall call, const std::string& path) {
  // Answering true makes the file call fail, so a file in use can be imitated on any system.
  return call == TFileCall::Delete && path.find("locked") != std::string::npos;
}

// Two model files are locked and one model and one texture are free. The removal must go on past
// the failures and report them together at the end.
TEST_F(Run, FailedDeletionsAreCountedAndEndTheRemovalWithProblems) {
  WriteText(mods_ + "vehicles\\a\\crash\\locked.visual", "x");
  WriteText(mods_ + "vehicles\\a\\crash\\hull.visual", "x");
  WriteText(mods_ + "content\\locked_too.visual_processed", "x");
  WriteText(mods_ + "vehicles\\tank_crash.dds", "x");
  // The destructor clears the hook however the test body ends, an early return from an ASSERT
  // included.
  struct Cleanup {
    ~Cleanup() { SetFileFaultHook(nullptr); }
  } cleanup;
  SetFileFaultHook(FailLockedDeletions);
  TConsoleRunInput in;
  in.modsFolder = mods_;
  in.clientDir = client_;
  in.removeMods = true;
  EXPECT_EQ(RunConsoleSequence(in, nullptr), TConsoleOutcome::RemovedOnly);
  EXPECT_EQ(RunProblems.failedDeletions, 2);
  EXPECT_TRUE(RunProblems.Any());
  // The three are the two locked models and hull.visual; the texture tank_crash.dds is removed but
  // not counted.
  EXPECT_EQ(ProcessedFiles, 3);  // failed deletions still count as processed
  EXPECT_FALSE(FileExists(mods_ + "vehicles\\a\\crash\\hull.visual"));
  EXPECT_FALSE(FileExists(mods_ + "vehicles\\tank_crash.dds"));
  // One summary line, naming how many files stayed.
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0], "2 files could not be removed.");

  // With --no-error the count stays, the line goes.
  SetUp();
  // Set again because SetUp starts from fresh state.
  SetFileFaultHook(FailLockedDeletions);
  WriteText(mods_ + "vehicles\\locked.visual", "x");
  in.modsFolder = mods_;
  in.noError = true;
  RunConsoleSequence(in, nullptr);
  // One locked file was planted after the restart, so a count of one also shows that the two
  // earlier failures were cleared.
  EXPECT_EQ(RunProblems.failedDeletions, 1);
  EXPECT_TRUE(messages_.empty());
}

// Fails the listing of every folder whose path holds "unreadable".
bool FailUnreadableListings(TFileCall call, const std::string& path) {
  // Only listing fails here; deleting by name would still work, so the test concerns folders whose
  // contents cannot be learned.
  return call == TFileCall::List && path.find("unreadable") != std::string::npos;
}

// One unreadable folder lies deep in vehicles and one lies directly in content. Each adds one to
// the failed deletions whatever it holds, and the readable neighbour b is still emptied.
TEST_F(Run, AFolderThatCannotBeReadCountsLikeAFailedDeletion) {
  WriteText(mods_ + "vehicles\\a\\unreadable\\hull.visual", "x");
  WriteText(mods_ + "vehicles\\a\\b\\hull.visual", "x");
  WriteText(mods_ + "content\\unreadable_top\\x.visual", "x");
  struct Cleanup {
    ~Cleanup() { SetFileFaultHook(nullptr); }
  } cleanup;
  SetFileFaultHook(FailUnreadableListings);
  TConsoleRunInput in;
  in.modsFolder = mods_;
  in.clientDir = client_;
  in.removeMods = true;
  EXPECT_EQ(RunConsoleSequence(in, nullptr), TConsoleOutcome::RemovedOnly);
  EXPECT_EQ(RunProblems.failedDeletions, 2);
  EXPECT_TRUE(RunProblems.Any());  // exit 3, not 0
  EXPECT_TRUE(FileExists(mods_ + "vehicles\\a\\unreadable\\hull.visual"));
  EXPECT_FALSE(FileExists(mods_ + "vehicles\\a\\b\\hull.visual"));
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0], "2 files could not be removed.");

  // The top folder itself.
  SetUp();
  SetFileFaultHook(FailUnreadableListings);
  WriteText(mods_ + "unreadable\\x.visual", "x");
  // A top folder that cannot be listed does not change the result: the problem shows only in the
  // counter.
  EXPECT_EQ(RemoveEarlierModelFiles(mods_ + "unreadable", nullptr), TRunResult::Completed);
  EXPECT_EQ(RunProblems.failedDeletions, 1);
  // A folder that is not there holds nothing: no problem.
  EXPECT_EQ(RemoveEarlierModelFiles(mods_ + "missing", nullptr), TRunResult::Completed);
  EXPECT_EQ(RunProblems.failedDeletions, 1);
}

// Asks for a stop at the n-th count shown, as a close box or Ctrl+C would.
class StoppingSink : public TProgressSink {
 public:
  explicit StoppingSink(int stopAt) : stopAt_(stopAt) {}
  void SetText(const std::string&) override {}
  void ProcessMessages() override {
    // The request is made once, at exactly the chosen pass. Later passes leave StopRequested
    // alone.
    if (++pumps == stopAt_) StopRequested = true;
  }
  int pumps = 0;

 private:
  int stopAt_;
};

// Seven models are planted, six under vehicles and one under content, so that a removal that
// ignores the stop would visibly empty the folders.
TEST_F(Run, AStopDuringTheRemovalEndsTheRun) {
  const auto plant = [this] {
    for (int i = 0; i < 6; ++i) WriteText(mods_ + "vehicles\\t" + std::to_string(i) + "\\crash\\hull.visual", "x");
    WriteText(mods_ + "content\\m\\normal\\x.visual", "x");
  };
  // FileExists gives a bool, so adding the results counts the files that are left.
  const auto left = [this] {
    int n = 0;
    for (int i = 0; i < 6; ++i) n += FileExists(mods_ + "vehicles\\t" + std::to_string(i) + "\\crash\\hull.visual");
    return n + FileExists(mods_ + "content\\m\\normal\\x.visual");
  };
  plant();
  StoppingSink sink(1);
  EXPECT_EQ(RemoveEarlierModelFiles(mods_ + "vehicles", &sink), TRunResult::Stopped);
  EXPECT_EQ(sink.pumps, 1);  // the walk ended at the first finished folder
  // A lower bound, since the file system decides which folder is finished first. Only vehicles is
  // walked here, so the file under content is among those left.
  EXPECT_GE(left(), 5);
  EXPECT_EQ(RunProblems.failedDeletions, 0);

  // A removal-only run, and a removal before an installation: both stop.
  for (const bool removeOnly : {true, false}) {
    SCOPED_TRACE(removeOnly ? "remove-mods" : "operational-mode 0");
    SetUp();
    plant();
    TConsoleRunInput in;
    in.modsFolder = mods_;
    in.clientDir = client_;
    in.removeMods = removeOnly;
    // Mode 0 removes earlier files and then installs. Together with removeMods false it gives the
    // second of the two cases.
    in.operationalMode = 0;
    // A colour for DPT-mod, whose texture is vehicles\tank_crash.dds. Its absence below shows that
    // the installation did not begin.
    in.colours[0] = "#ff0000";
    StoppingSink stopping(2);
    EXPECT_EQ(RunConsoleSequence(in, &stopping), TConsoleOutcome::Stopped);
    EXPECT_GE(left(), 4);
    EXPECT_FALSE(FileExists(mods_ + "vehicles\\tank_crash.dds"));  // nothing installed after the stop
  }
}

// One model lies exactly kMaxRemovalDepth folders below vehicles and one lies a folder deeper. The
// first goes; the second stays, and the folder not entered counts as one failed deletion.
TEST_F(Run, TheRemovalGoesNoDeeperThanItsBound) {
  std::string deepest = mods_ + "vehicles\\";
  // Starts at level 1 and includes the bound, so the path gains exactly kMaxRemovalDepth folders.
  for (size_t level = 1; level <= kMaxRemovalDepth; ++level) deepest += "d\\";
  WriteText(deepest + "x.visual", "at the bound");
  WriteText(deepest + "d\\x.visual", "below it");
  RemoveEarlierModelFiles(mods_ + "vehicles", nullptr);
  EXPECT_FALSE(FileExists(deepest + "x.visual"));
  EXPECT_TRUE(FileExists(deepest + "d\\x.visual"));
  EXPECT_EQ(RunProblems.failedDeletions, 1);
  EXPECT_EQ(ProcessedFiles, 1);
}

#ifdef _WIN32
// The same failure as with the injected hook, but from a real open handle.
TEST_F(Run, AFileInUseIsAFailedDeletion) {
  const std::string path = mods_ + "vehicles\\in_use.visual";
  WriteText(path, "x");
  // Open without delete sharing, as a running game or editor may hold it.
  HANDLE h = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  RemoveEarlierModelFiles(mods_ + "vehicles", nullptr);
  // Closed only after the removal, since the handle is what blocks the deletion.
  CloseHandle(h);
  EXPECT_EQ(RunProblems.failedDeletions, 1);
  EXPECT_TRUE(FileExists(path));
}
#endif

#ifndef _WIN32
// The target of a symbolic link is resolved from the folder that holds the link, so a relative
// scratch path has to be made absolute first.
std::string AbsoluteNative(const std::string& path) {
  return std::filesystem::absolute(NativePath(path)).string();
}

TEST_F(Run, RemovalKeepsNamesWhole) {
  // On Linux a backslash is an ordinary character of a name: read as a
  // separator it would lead the removal two folders up.
  WriteText(mods_ + "x.visual", "outside the walked folder");
  const std::string walked = mods_ + "vehicles\\a\\";
  ForceDirectories(walked);
  // NativePath is applied only to the folder. The rest is added as it stands, so on disk the
  // backslashes and dots form one single file name.
  const std::string odd = NativePath(walked) + "..\\..\\x.visual";
  { std::ofstream(odd) << "odd"; }
  RemoveEarlierModelFiles(mods_ + "vehicles", nullptr);
  EXPECT_TRUE(FileExists(mods_ + "x.visual"));
  // Opened directly by its native name, because the program's path functions would take the
  // backslashes for separators and look elsewhere.
  EXPECT_FALSE(std::ifstream(odd).good()) << "the oddly named file itself is removed";
  EXPECT_EQ(RunProblems.failedDeletions, 0);
}

// Swaps the walked folder for a link at the first deletion in it, as another
// process of the user could while the removal runs.
std::string g_swapDir, g_swapTo;
// Runs inside the removal, just before a file is deleted. It returns false, so the deletion itself
// goes ahead after the folder has been exchanged.
bool SwapAtFirstDeletion(TFileCall call, const std::string& path) {
  if (call == TFileCall::Delete && !g_swapDir.empty() && path.rfind(NativePath(g_swapDir), 0) == 0) {
    const std::string dir = NativePath(g_swapDir);
    // Emptied before the swap, so later deletions in the folder pass through without a second
    // exchange.
    g_swapDir.clear();
    // The folder is moved aside and not deleted, so the test can look in it afterwards for what
    // the removal did.
    EXPECT_EQ(std::rename(dir.c_str(), (dir + ".moved").c_str()), 0);
    EXPECT_EQ(symlink(AbsoluteNative(g_swapTo).c_str(), dir.c_str()), 0);
  }
  return false;
}

// The same three names exist inside and outside. A removal that built each path anew would follow
// the new link and delete the outside files; one that works in the opened folder empties the moved
// one.
TEST_F(Run, RemovalWorksInTheFoldersItOpened) {
  const std::string outside = root_ + "outside\\";
  const std::string walked = mods_ + "vehicles\\a\\b";
  for (const char* name : {"1.visual", "2.visual", "3.visual"}) {
    WriteText(outside + name, "outside");
    WriteText(walked + "\\" + name, "inside");
  }
  struct Cleanup {
    ~Cleanup() { SetFileFaultHook(nullptr); }
  } cleanup;
  g_swapDir = walked;
  g_swapTo = root_ + "outside";
  SetFileFaultHook(SwapAtFirstDeletion);
  RemoveEarlierModelFiles(mods_ + "vehicles", nullptr);
  SetFileFaultHook(nullptr);
  // An empty name proves that the exchange took place. Without it the checks below would pass for
  // the wrong reason.
  EXPECT_TRUE(g_swapDir.empty()) << "the seam was not reached";
  for (const char* name : {"1.visual", "2.visual", "3.visual"}) {
    EXPECT_EQ(ReadText(outside + name), "outside") << name;
    EXPECT_FALSE(FileExists(walked + ".moved\\" + name)) << name;
  }
  EXPECT_TRUE(IsNativeLink(NativePath(walked)));  // the link itself stays
}

// Checks that a blocking read goes on after SIGINT instead of failing with EINTR, while the signal
// is still noted for ConsoleStopSignalled.
TEST(StopSignal, ACallTheSignalInterruptsIsRestarted) {
  // In a child process: the handlers stay installed for good once set.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    InstallConsoleStopSignals();
    int fds[2];
    // _exit leaves the child at once, without running the exit handlers it shares with the test
    // program. Each failure has its own code: 10 for the pipe, 11 for the write, 12 for a signal
    // that was not noted.
    if (pipe(fds) != 0) _exit(10);
    // The signal is aimed at the reading thread by name. Sent to the process, it could be handled
    // in the helper thread and never disturb the read.
    const pthread_t self = pthread_self();
    // The interrupt comes while the read waits; the data after it.
    std::thread other([self, fds] {
      // The first pause lets the read begin to wait; the second keeps the data back, so the read
      // cannot end before the signal has come.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      pthread_kill(self, SIGINT);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (write(fds[1], "x", 1) != 1) _exit(11);
    });
    char c = 0;
    const ssize_t got = read(fds[0], &c, 1);
    // Saved straight after the read, because the join that follows may change errno.
    const int error = errno;
    other.join();
    if (!ConsoleStopSignalled()) _exit(12);
    _exit(got == 1 && c == 'x' ? 0 : (error == EINTR ? 13 : 14));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Tells a child that ended by itself from one that the signal killed, for which the exit status
  // means nothing.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "13: the read failed with EINTR";
}

TEST_F(Run, RemovalNeverGoesThroughALinkedTopFolder) {
  const std::string outside = root_ + "outside\\";
  WriteText(outside + "keep.visual", "x");
  WriteText(outside + "tank_crash.dds", "x");
  // Only mods_ is created, so that the name vehicles is free for the link.
  ForceDirectories(mods_);
  ASSERT_EQ(symlink(AbsoluteNative(root_ + "outside").c_str(), NativePath(mods_ + "vehicles").c_str()), 0);
  TConsoleRunInput in;
  in.modsFolder = mods_;
  in.clientDir = client_;
  in.removeMods = true;
  EXPECT_EQ(RunConsoleSequence(in, nullptr), TConsoleOutcome::RemovedOnly);
  EXPECT_TRUE(FileExists(outside + "keep.visual"));
  EXPECT_TRUE(FileExists(outside + "tank_crash.dds"));
  EXPECT_TRUE(IsNativeLink(NativePath(mods_ + "vehicles")));

  // A texture is never written through such a link either.
  SetUp();
  WriteText(outside + "tank_crash.dds", "x");
  ForceDirectories(mods_);
  ASSERT_EQ(symlink(AbsoluteNative(root_ + "outside").c_str(), NativePath(mods_ + "vehicles").c_str()), 0);
  in.removeMods = false;
  in.colours[0] = "#ff0000";
  EXPECT_THROW(RunConsoleSequence(in, nullptr), EInOutError);
  EXPECT_EQ(ReadText(outside + "tank_crash.dds"), "x");
}
#endif

// Fails the start of every thread after the first `g_startsLeft`.
std::atomic<int> g_startsLeft{0};
bool FailLaterStarts() {
  // fetch_sub returns the value before the subtraction. With 3 at the start, the calls see 3, 2
  // and 1 and may go on; the fourth sees 0 and fails, as do those after it.
  return g_startsLeft.fetch_sub(1) <= 0;
}

// Packages stay closed until the sink lets them open: the workers started by
// then are all still running when the sink fails.
std::atomic<bool> g_packagesOpen{true};

// Fails at its second count, when the first workers are under way.
class ThrowingSink : public TProgressSink {
 public:
  // Opens the packages before it throws. The workers are held at that gate, and the run waits for
  // them before it passes the error on, so a closed gate would hang the test.
  void SetText(const std::string&) override {
    if (++counts_ < 2) return;
    g_packagesOpen = true;
    throw std::runtime_error("the window is gone");
  }
  void ProcessMessages() override {}

 private:
  int counts_ = 0;
};

// Two errors hit the run while workers are active: a thread that cannot start and a sink that
// throws. In both cases the started workers must finish before the exception leaves
// RunModification, or they would go on using data that is gone.
TEST_F(Run, AnErrorDuringTheWaitEndsTheRunOnlyAfterEveryStartedWorker) {
  const std::string model = Model({Texture("content/a/b.dds")});
  // Three times the limit, so many packages are still waiting for a worker when the error comes.
  const size_t packages = 3 * MaxRunningWorkers();
  std::string list;
  for (size_t p = 0; p < packages; ++p) {
    const std::string name = "p" + std::to_string(p);
    AddPackage(name + ".pkg", {{"content\\" + name + "\\normal\\1.visual", false, model},
                               {"content\\" + name + "\\normal\\2.visual", false, model}});
    list += "res\\packages\\" + name + ".pkg\r\n";
  }
  WriteText(PackageListFolder + "MapTanks.cfg", list);
  struct Cleanup {
    ~Cleanup() { SetThreadStartFaultHook(nullptr); }
  } cleanup;

  // A worker that cannot start (no memory for its thread): the three started
  // before it still end, with all their files, and then the error goes on.
  g_startsLeft = 3;
  SetThreadStartFaultHook(FailLaterStarts);
  EXPECT_THROW(RunModification(Modifications[1], mods_, client_, true, false, false, nullptr), Exception);
  SetThreadStartFaultHook(nullptr);
  // Three workers with two models each. A lower number would mean that the error came out before
  // they had ended.
  EXPECT_EQ(ProcessedFiles, 3 * 2);
  for (int p = 0; p < 3; ++p)
    EXPECT_TRUE(FileExists(mods_ + "content\\p" + std::to_string(p) + "\\normal\\2.visual")) << p;
  // The fourth package is the one whose thread did not start, so nothing of it may appear.
  EXPECT_FALSE(DirectoryExists(mods_ + "content\\p3"));

  // A sink that fails while workers run: the workers started by then end first.
  SetUp();
  for (size_t p = 0; p < packages; ++p) {
    const std::string name = "p" + std::to_string(p);
    AddPackage(name + ".pkg", {{"content\\" + name + "\\normal\\1.visual", false, model},
                               {"content\\" + name + "\\normal\\2.visual", false, model}});
  }
  WriteText(PackageListFolder + "MapTanks.cfg", list);
  // The opener is copied before it is replaced, so the wrapper can hold each worker at the gate
  // and then call the fake.
  const TPkgArchiveOpener fake = OpenPkgArchive;
  OpenPkgArchive = [fake](const std::string& lib, const std::string& pkg) -> std::unique_ptr<IPkgArchive> {
    while (!g_packagesOpen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return fake(lib, pkg);
  };
  g_packagesOpen = false;
  ThrowingSink sink;
  EXPECT_THROW(RunModification(Modifications[1], mods_, client_, true, true, false, &sink),
               std::runtime_error);
  // When the sink throws, the first full batch is running: MaxRunningWorkers() packages of two
  // files each.
  EXPECT_EQ(ProcessedFiles, static_cast<int>(2 * MaxRunningWorkers()));
  g_packagesOpen = true;
}

// An archive that counts how many packages are open at once.
std::atomic<int> g_open{0}, g_peakOpen{0};
// Wraps a fake archive and passes the calls on. The object's lifetime is the measure: the counter
// goes up in the constructor and down in the destructor.
class CountingArchive : public IPkgArchive {
 public:
  explicit CountingArchive(std::unique_ptr<IPkgArchive> inner) : inner_(std::move(inner)) {
    const int now = ++g_open;
    int peak = g_peakOpen.load();
    // Raises the peak without a lock. When another thread changed it meanwhile, the failed
    // exchange loads the new value into peak: with now at 3 and a peak just raised to 4, the loop
    // ends and 4 stays.
    while (now > peak && !g_peakOpen.compare_exchange_weak(peak, now)) {
    }
  }
  ~CountingArchive() override { --g_open; }
  uint32_t ItemCount() override { return inner_->ItemCount(); }
  bool IsFolder(uint32_t i) override { return inner_->IsFolder(i); }
  std::string ItemPath(uint32_t i) override { return inner_->ItemPath(i); }
  void Extract(uint32_t i, TMemoryStream& out) override { inner_->Extract(i, out); }

 private:
  std::unique_ptr<IPkgArchive> inner_;
};

// Runs many more packages than may be open together and checks the peak, that no archive stays
// open, and that the limit costs no file.
TEST_F(Run, AtMostABoundedNumberOfWorkersRunAtOnce) {
  // Needed beside the next check, because hardware_concurrency may return 0 and the bound there
  // would then be 0 as well.
  EXPECT_GE(MaxRunningWorkers(), 2u);
  EXPECT_GE(MaxRunningWorkers(), std::min<size_t>(kMostWorkers, 2u * std::thread::hardware_concurrency()));
  EXPECT_LE(MaxRunningWorkers(), kMostWorkers);
  const std::string model = Model({Texture("content/a/b.dds")});
  // The extra three keep the number from being a multiple of the limit, so the last group is not a
  // full one.
  const size_t packages = 4 * MaxRunningWorkers() + 3;
  std::string list;
  for (size_t p = 0; p < packages; ++p) {
    const std::string name = "p" + std::to_string(p);
    std::vector<FakeItem> items;
    for (int i = 0; i < 5; ++i)
      items.push_back({"content\\" + name + "\\normal\\" + std::to_string(i) + ".visual", false, model});
    AddPackage(name + ".pkg", items);
    list += "res\\packages\\" + name + ".pkg\r\n";
  }
  // Listed but never added to the client: its worker must fail without taking the place of another
  // or disturbing the count of files.
  list += "res\\packages\\missing.pkg\r\n";
  WriteText(PackageListFolder + "MapTanks.cfg", list);
  const TPkgArchiveOpener fake = OpenPkgArchive;
  OpenPkgArchive = [fake](const std::string& lib, const std::string& pkg) -> std::unique_ptr<IPkgArchive> {
    // The inner archive is opened first. When that throws, as for the missing package, no
    // CountingArchive exists and the counter is untouched.
    return std::unique_ptr<IPkgArchive>(new CountingArchive(fake(lib, pkg)));
  };
  g_peakOpen = 0;
  RecordingSink sink;
  EXPECT_EQ(RunModification(Modifications[1], mods_, client_, true, true, false, &sink),
            TRunResult::Completed);
  EXPECT_LE(static_cast<size_t>(g_peakOpen.load()), MaxRunningWorkers());
  EXPECT_EQ(g_open.load(), 0);
  EXPECT_EQ(ProcessedFiles, static_cast<int>(packages * 5));
  EXPECT_EQ(RunProblems.workerErrors, 1);  // the missing package, reported once
  ASSERT_EQ(reports_.size(), 1u);
}

TEST_F(Run, MissingListIsReportedWithItsFullPathUnlessSuppressed) {
  SelMEM = true;
  for (bool suppress : {false, true}) {
    SetUp();
    RecordingSink sink;
    // The fifth argument turns the progress counts on, the sixth keeps messages from the user. The
    // missing list is counted with either value of the sixth.
    EXPECT_EQ(RunModification(Modifications[1], mods_, client_, true, true, suppress, &sink),
              TRunResult::Completed);
    EXPECT_EQ(RunProblems.missingLists, 1);
    if (suppress) {
      EXPECT_TRUE(messages_.empty());
    } else {
      ASSERT_EQ(messages_.size(), 1u);
      // The client has no packages to make it from: the reason follows.
      EXPECT_EQ(messages_[0], "File not found " + NativePath(PackageListFolder + "MapTanks.cfg") +
                                  "\r\n\r\nThe package lists could not be made: no .pkg package was found in " +
                                  NativePath(client_ + "res\\packages\\"));
    }
  }
}

// Asks for a stop at the first message pass, so the run gets as far as its first progress text and
// no further.
class StopAtFirstPumpSink : public RecordingSink {
 public:
  void ProcessMessages() override {
    RecordingSink::ProcessMessages();
    StopRequested = true;
  }
};

// ---------------------------------------------------------------------------
// Lists made on the way.

class ListsOnTheWay : public Run {
 public:
  // Each package serves one of the three lists, and map.pkg and rail.pkg also hold a model that
  // the modification must leave out. The version file gives the client the identity that a made
  // list is compared with.
  void SetUp() override {
    Run::SetUp();
    const std::string model = Model({Texture("content/x/x_AM.dds")});
    AddPackage("tanks.pkg", {{"vehicles\\ussr\\R1\\crash\\lod0\\Hull.visual_processed", false, model}});
    AddPackage("map.pkg", {{kMap, false, model}, {"content\\Buildings\\b\\normal\\b.visual", false, model}});
    AddPackage("rail.pkg", {{kCarriage, false, model}, {kSignal, false, model}});
    WriteText(client_ + "version.xml", "<version.xml><version> v.2.4.1.1 #989 </version></version.xml>");
  }
  // The last progress text of the reading tells whether the three packages were gone through. A
  // run that found a usable list never shows it.
  bool ReadThePackages(const RecordingSink& sink) const {
    for (const std::string& t : sink.texts) {
      if (t == "Reading packages: 3 of 3") return true;
    }
    return false;
  }
  // Builds a list as the program itself would, for a chosen folder and version. It names old.pkg,
  // which the client does not have, so a run that uses this list is known by one worker error.
  std::string MadeList(const std::string& dir, const std::string& version) const {
    RListsHeader h;
    h.ProgramVersion = "1.0";
    h.ClientDir = dir;
    h.ClientVersion = version;
    h.Made = "2026-01-01 00:00 UTC";
    RPkgDirectory p;
    p.ListLine = "res\\packages\\old.pkg";
    p.Read = true;
    p.MapModels = 1;
    return MadeListText(mlMapTanks, h, {p});
  }
  static constexpr const char* kMap = "content\\MilitaryEnvironment\\m\\normal\\lod0\\m.visual_processed";
  static constexpr const char* kCarriage = "content\\Railway\\rw004_Carriage\\normal\\lod0\\c.visual_processed";
  static constexpr const char* kSignal = "content\\Railway\\rw012_MechSemafor\\normal\\lod0\\s.visual_processed";
};

// With no list present, the first modification makes all three from the client and goes on with
// its own; the second must find Trains.cfg ready and not read the packages again.
TEST_F(ListsOnTheWay, AMissingListIsMadeFromTheClientOnceAndRead) {
  SelMEM = SelWCT = true;
  RecordingSink sink;
  EXPECT_EQ(RunModification(Modifications[1], mods_, client_, true, true, false, &sink), TRunResult::Completed);
  EXPECT_TRUE(ReadThePackages(sink));
  // The streamed part is evaluated only when the check fails, and then there is a first message to
  // show.
  EXPECT_TRUE(messages_.empty()) << messages_[0];
  EXPECT_EQ(RunProblems.missingLists, 0);
  for (const char* name : {"CrashTanks.cfg", "MapTanks.cfg", "Trains.cfg"})
    EXPECT_TRUE(IsMadeList(ReadText(PackageListFolder + name))) << name;
  EXPECT_TRUE(FileExists(PackageListFolder + "lists-report.txt"));
  EXPECT_TRUE(FileExists(mods_ + kMap));
  // map.pkg is in the list, but being listed does not bring in the whole package: the model under
  // Buildings is still left out.
  EXPECT_FALSE(FileExists(mods_ + "content\\Buildings\\b\\normal\\b.visual"));

  // The next modification finds its list made.
  RecordingSink second;
  EXPECT_EQ(RunModification(Modifications[2], mods_, client_, true, true, false, &second), TRunResult::Completed);
  EXPECT_FALSE(ReadThePackages(second));
  EXPECT_TRUE(FileExists(mods_ + kCarriage));
  EXPECT_FALSE(FileExists(mods_ + kSignal)) << "a signal is no rolling stock";
  EXPECT_EQ(RunProblems.workerErrors, 0);
}

TEST_F(ListsOnTheWay, AListIsMadeAgainOnlyWhenThisProgramMadeItForAnotherClient) {
  // Each case in a fresh scratch folder, whose client folder the list names.
  const struct {
    const char* what;
    // A function and not a finished text, because the list names client_, which changes with the
    // SetUp call of each case.
    std::function<std::string(ListsOnTheWay&)> list;
    bool remade;
  } cases[] = {
      {"made for another client version", [](ListsOnTheWay& t) { return t.MadeList(t.client_, "v.2.4.0.0 build 900"); }, true},
      {"made for another client folder", [](ListsOnTheWay& t) { return t.MadeList(t.root_ + "other\\", "v.2.4.1.1 build 989"); }, true},
      {"made for this client", [](ListsOnTheWay& t) { return t.MadeList(t.client_, "v.2.4.1.1 build 989"); }, false},
      {"written by hand", [](ListsOnTheWay&) { return std::string("# mine\r\nres\\packages\\old.pkg\r\n"); }, false},
      {"written by hand, naming no package", [](ListsOnTheWay&) { return std::string("# nothing\r\n"); }, false},
      // The header is read from the file's start alone.
      {"made for another client version, with a long tail",
       [](ListsOnTheWay& t) { return t.MadeList(t.client_, "v.2.4.0.0 build 900") + std::string(2 * kMadeListHeaderBytes, '#'); },
       true},
      {"made for this client, with a long tail",
       [](ListsOnTheWay& t) { return t.MadeList(t.client_, "v.2.4.1.1 build 989") + std::string(2 * kMadeListHeaderBytes, '#'); },
       false},
  };
  for (const auto& cc : cases) {
    SCOPED_TRACE(cc.what);
    SetUp();
    // The text is built here, after SetUp, so that it names the folder of the present case.
    const struct {
      std::string list;
      bool remade;
    } c{cc.list(*this), cc.remade};
    SelMEM = true;
    WriteText(PackageListFolder + "MapTanks.cfg", c.list);
    // A hand-written list for another modification lies beside the tested one. Remaking the set
    // must neither change it nor put a Trains.cfg.new beside it.
    WriteText(PackageListFolder + "Trains.cfg", "# mine\r\n");
    RecordingSink sink;
    EXPECT_EQ(RunModification(Modifications[1], mods_, client_, true, true, false, &sink), TRunResult::Completed);
    EXPECT_EQ(ReadThePackages(sink), c.remade);
    // The text differs from the planted one exactly when the list was made again.
    EXPECT_EQ(ReadText(PackageListFolder + "MapTanks.cfg") != c.list, c.remade);
    EXPECT_EQ(FileExists(mods_ + kMap), c.remade) << "the old list names a package the client lacks";
    EXPECT_EQ(ReadText(PackageListFolder + "Trains.cfg"), "# mine\r\n") << "a hand-written list stays alone";
    EXPECT_FALSE(FileExists(PackageListFolder + "Trains.cfg.new"));
    // A remade list names only packages that exist, so there is no error. A kept list gives one
    // error if it names old.pkg and none if it names no package.
    EXPECT_EQ(RunProblems.workerErrors, c.remade ? 0 : (c.list.find("old.pkg") != std::string::npos ? 1 : 0));
    reports_.clear();
  }
}

// Writes below the program's folder fail, as in a folder the user may not write.
std::string g_readOnly, g_readOnlyToo;
bool ReadOnlyFolders(TFileCall call, const std::string& path) {
  // Matches by the start of the path. The checks for an empty folder are needed because an empty
  // prefix matches every path and would make all writes fail.
  return call == TFileCall::Write && ((!g_readOnly.empty() && path.rfind(g_readOnly, 0) == 0) ||
                                      (!g_readOnlyToo.empty() && path.rfind(g_readOnlyToo, 0) == 0));
}

// When the lists cannot be written beside the program, they go to a folder of the user's and the
// installation goes on without a message.
TEST_F(ListsOnTheWay, AProgramFolderThatCannotBeWrittenSendsTheListsToTheUsersFolder) {
  g_readOnly = PackageListFolder;
  g_readOnlyToo.clear();
  SetFileFaultHook(ReadOnlyFolders);
  SelMEM = true;
  RecordingSink sink;
  EXPECT_EQ(RunModification(Modifications[1], mods_, client_, true, true, false, &sink), TRunResult::Completed);
  EXPECT_TRUE(ReadThePackages(sink));
  EXPECT_TRUE(messages_.empty());
  EXPECT_FALSE(FileExists(PackageListFolder + "MapTanks.cfg"));
  const std::string user = UserListsFolder(client_);
  // The folder must lie below the override from SetUp, which proves that the real profile was not
  // touched.
  EXPECT_EQ(user.rfind(UserListsRootOverride, 0), 0u) << user;
  EXPECT_TRUE(IsMadeList(ReadText(user + "MapTanks.cfg")));
  EXPECT_TRUE(FileExists(user + "lists-report.txt"));
  EXPECT_TRUE(FileExists(mods_ + kMap));

  // Read from there the next time, unless a list lies beside the program.
  ForgetListMakingFailures();
  RecordingSink again;
  SelWCT = true;
  EXPECT_EQ(RunModification(Modifications[2], mods_, client_, true, true, false, &again), TRunResult::Completed);
  EXPECT_FALSE(ReadThePackages(again));
  EXPECT_TRUE(FileExists(mods_ + kCarriage));
  // No list lies beside the program yet, so the search ends in the user's folder.
  EXPECT_EQ(LookUpPackageList("Trains.cfg", client_, "v.2.4.1.1 build 989").path, user + "Trains.cfg");
  SetFileFaultHook(nullptr);
  WriteText(PackageListFolder + "Trains.cfg", "# mine\r\n");
  // A list beside the program comes before the user's, even though both now exist.
  EXPECT_EQ(LookUpPackageList("Trains.cfg", client_, "v.2.4.1.1 build 989").path, PackageListFolder + "Trains.cfg");
  // Another client's set is its own.
  EXPECT_EQ(LookUpPackageList("MapTanks.cfg", root_ + "other\\", "v.2.4.1.1 build 989").path, "");
}

// Both places refuse the lists, so the run falls back to the message for a missing list and adds
// why it could not be made.
TEST_F(ListsOnTheWay, NothingWritableLeavesTheMissingListMessageWithTheReason) {
  g_readOnly = PackageListFolder;
  g_readOnlyToo = UserListsRootOverride;
  SetFileFaultHook(ReadOnlyFolders);
  SelMEM = SelWCT = true;
  for (size_t mod : {1u, 2u}) {
    RecordingSink sink;
    EXPECT_EQ(RunModification(Modifications[mod], mods_, client_, true, true, false, &sink), TRunResult::Completed);
    // Only the first modification reads the packages. The second remembers the failure and does
    // not repeat a long reading that would end the same way.
    EXPECT_EQ(ReadThePackages(sink), mod == 1) << "one try per run";
  }
  EXPECT_EQ(RunProblems.missingLists, 2);
  ASSERT_EQ(messages_.size(), 2u);
  const std::string start = "File not found " + NativePath(PackageListFolder + "MapTanks.cfg") +
                            "\r\n\r\nThe package lists could not be written: The package lists cannot be "
                            "written in the folder " + NativePath(PackageListFolder);
  EXPECT_EQ(messages_[0].rfind(start, 0), 0u) << messages_[0];
  // Both folders that were tried are named, in the order of the attempts.
  EXPECT_NE(messages_[0].find("; The package lists cannot be written in the folder " +
                              NativePath(UserListsFolder(client_))),
            std::string::npos)
      << messages_[0];
  // The second message names its own list but carries a reason too, although no new attempt was
  // made.
  EXPECT_EQ(messages_[1].rfind("File not found " + NativePath(PackageListFolder + "Trains.cfg") + "\r\n\r\n", 0), 0u);
  EXPECT_FALSE(DirectoryExists(mods_ + "content"));
}

// An outdated list is better than none: when the new one cannot be written, the old one is used
// unchanged and no missing list is counted.
TEST_F(ListsOnTheWay, AStaleListIsReadWhenItCannotBeMadeAgain) {
  g_readOnly = PackageListFolder;
  g_readOnlyToo = UserListsRootOverride;
  SetFileFaultHook(ReadOnlyFolders);
  const std::string old = MadeList(client_, "v.2.4.0.0 build 900");
  WriteText(PackageListFolder + "MapTanks.cfg", old);
  SelMEM = true;
  RecordingSink sink;
  EXPECT_EQ(RunModification(Modifications[1], mods_, client_, true, false, false, &sink), TRunResult::Completed);
  EXPECT_EQ(RunProblems.missingLists, 0);
  EXPECT_TRUE(messages_.empty());
  EXPECT_EQ(RunProblems.workerErrors, 1) << "the old list's package, which this client lacks";
  EXPECT_EQ(ReadText(PackageListFolder + "MapTanks.cfg"), old);
}

// The stop comes while the packages are read for the list. Nothing may be written from a part of
// them, since a half-made list would look complete to the next run.
TEST_F(ListsOnTheWay, AStopWhileThePackagesAreReadWritesNoList) {
  SelMEM = true;
  StopAtFirstPumpSink sink;
  EXPECT_EQ(RunModification(Modifications[1], mods_, client_, true, true, false, &sink), TRunResult::Stopped);
  EXPECT_FALSE(FileExists(PackageListFolder + "MapTanks.cfg"));
  EXPECT_FALSE(DirectoryExists(mods_ + "content"));
  EXPECT_TRUE(messages_.empty());
}

TEST_F(Run, EmptyListStartsNoWorkerAndShowsZero) {
  WriteText(PackageListFolder + "Trains.cfg", "# nothing here\r\n\r\n");
  // A leftover from an earlier step. The text below shows 0, so the modification starts its count
  // anew.
  ProcessedFiles = 7;
  RecordingSink sink;
  EXPECT_EQ(RunModification(Modifications[2], mods_, client_, true, true, false, &sink),
            TRunResult::Completed);
  ASSERT_EQ(sink.texts.size(), 1u);
  EXPECT_EQ(sink.texts[0], "Creating a visual-file... 0");
  EXPECT_TRUE(messages_.empty());
  // Without counts the wait writes nothing and pumps no messages.
  RecordingSink quiet;
  RunModification(Modifications[2], mods_, client_, true, false, false, &quiet);
  EXPECT_TRUE(quiet.texts.empty());
  EXPECT_EQ(quiet.pumps, 0);
}

// Two packages give three files, and the third listed package does not exist. Its error is counted
// and reported, and the files of the others are still saved.
TEST_F(Run, WorkersOfAListSaveTheirFilesAndProblemsAreCounted) {
  const std::string model = Model({Texture("content/a/b.dds")});
  AddPackage("a.pkg", {{"content\\a\\normal\\1.visual", false, model},
                       {"content\\a\\normal\\2.visual", false, model}});
  AddPackage("b.pkg", {{"content\\b\\crash\\3.visual", false, model}});
  WriteText(PackageListFolder + "MapTanks.cfg",
            "res\\packages\\a.pkg\r\nres\\packages\\b.pkg\r\nres\\packages\\missing.pkg\r\n");
  RecordingSink sink;
  EXPECT_EQ(RunModification(Modifications[1], mods_, client_, true, true, false, &sink),
            TRunResult::Completed);
  EXPECT_EQ(ProcessedFiles, 3);
  EXPECT_TRUE(FileExists(mods_ + "content\\b\\crash\\3.visual"));
  EXPECT_EQ(RunProblems.workerErrors, 1);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_NE(reports_[0].find("Package not found!"), std::string::npos);
}

// A worker that runs until the test lets it go, and says when it is freed.
class GateWorker : public TThread {
 public:
  GateWorker(std::vector<int>* freed, int id) : freed_(freed), id_(id) {}
  // Opens the gate first, so that waiting for a thread that was never let go cannot hang. The wait
  // must be in this destructor, because the mutex and the condition are destroyed right after it.
  ~GateWorker() override {
    Open();
    WaitFor();
    freed_->push_back(id_);
  }
  void Open() {
    // The flag changes under the lock, so the worker cannot check it and then miss the
    // notification before it falls asleep.
    std::lock_guard<std::mutex> g(m_);
    open_ = true;
    cv_.notify_all();
  }
  std::string ErrorText() const { return std::string(); }

 protected:
  void Execute() override {
    std::unique_lock<std::mutex> g(m_);
    // The condition covers a gate opened before the worker got here: the wait then returns at
    // once. It also covers a wake-up without cause.
    cv_.wait(g, [this] { return open_; });
  }

 private:
  std::vector<int>* freed_;
  int id_;
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The workers finish out of order on purpose: 1 and 2 end while 0 is held. The wait must still
// free them by position, so it cannot get past worker 0.
TEST_F(Run, WorkersAreFreedInListOrderAndAStopEndsTheWait) {
  std::vector<int> freed;
  std::vector<std::unique_ptr<GateWorker>> workers;
  for (int i = 0; i < 3; ++i) {
    workers.emplace_back(new GateWorker(&freed, i));
    workers.back()->Start();
  }
  workers[1]->Open();
  workers[2]->Open();
  while (!workers[1]->Finished() || !workers[2]->Finished()) std::this_thread::yield();
  // Workers 1 and 2 have ended, but worker 0 still runs: a stop ends the
  // wait at its first pass and nothing is freed out of order.
  StopRequested = true;
  RecordingSink sink;
  EXPECT_EQ(WaitForWorkers(workers, true, &sink), TRunResult::Stopped);
  EXPECT_TRUE(freed.empty());
  ASSERT_EQ(sink.texts.size(), 1u);  // the first pass always shows the count

  StopRequested = false;
  workers[0]->Open();
  // The same vector is passed again. The stop left the workers in it, and this wait frees them in
  // the order 0, 1, 2.
  EXPECT_EQ(WaitForWorkers(workers, true, &sink), TRunResult::Completed);
  EXPECT_EQ(freed, (std::vector<int>{0, 1, 2}));
}

// A worker that holds `cost` while it runs; the test sees what all of them
// hold together at most.
std::atomic<uint64_t> g_heldNow{0}, g_heldPeak{0};
// How many workers are inside Execute at this moment. The large worker reads it to learn whether
// it has company.
std::atomic<int> g_runningNow{0};

class CostWorker : public TThread {
 public:
  // The pointer is given only to the worker larger than the budget; the others pass null and
  // record nothing.
  CostWorker(uint64_t cost, int* aloneIfLarge) : cost_(cost), alone_(aloneIfLarge) {}
  // Waits here, while the object is still a complete CostWorker, because the thread uses its
  // members until Execute ends.
  ~CostWorker() override { WaitFor(); }
  std::string ErrorText() const { return std::string(); }

 protected:
  void Execute() override {
    const int running = ++g_runningNow;
    // The count already includes this worker, so 1 means that it runs alone.
    if (alone_) *alone_ = running;
    // The compound assignment on an atomic returns the new sum, so this value includes the
    // worker's own cost and needs no second read.
    const uint64_t now = g_heldNow += cost_;
    uint64_t peak = g_heldPeak;
    while (now > peak && !g_heldPeak.compare_exchange_weak(peak, now)) {
    }
    // A short stay, so that workers allowed to run together really overlap and the peak shows it.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    g_heldNow -= cost_;
    --g_runningNow;
  }

 private:
  uint64_t cost_;
  int* alone_;
};

// The first three costs of 10 fill the budget of 30 exactly, so the 25 after them has to wait. The
// 40 fits in no budget and may run only when nothing else does.
TEST_F(Run, TheWorkersRunningAtOnceHoldAtMostTheBudget) {
  const std::vector<uint64_t> costs = {10, 10, 10, 25, 40, 5, 5, 5, 5, 5, 5, 5, 20, 20};
  const uint64_t budget = 30;
  // Stays at -1 if the large worker never ran, which the check below would show.
  int bigRunningWith = -1;
  std::vector<std::unique_ptr<CostWorker>> workers(costs.size());
  g_heldPeak = 0;
  RecordingSink sink;
  // The vector starts with empty places, and the function given here fills place i when its turn
  // comes. The last arguments are the most workers at once, the costs and the budget they share.
  EXPECT_EQ(WaitForWorkers<CostWorker>(
                workers, false, &sink,
                [&](size_t i) {
                  std::unique_ptr<CostWorker> w(new CostWorker(costs[i], costs[i] > budget ? &bigRunningWith : nullptr));
                  w->Start();
                  return w;
                },
                8, &costs, budget),
            TRunResult::Completed);
  // The one larger than the budget ran, alone.
  EXPECT_EQ(bigRunningWith, 1);
  // The limit is 40 and not 30 because of the one oversized worker; beside it nothing else may be
  // held.
  EXPECT_LE(g_heldPeak.load(), 40u);
  EXPECT_EQ(g_heldNow.load(), 0u);
}

// Checks the cost estimated for a package from the end of its zip file: a fixed amount, plus the
// size of the directory, plus an amount for each entry. Files whose end cannot be read cost the
// fixed amount alone.
TEST(PackageCost, FollowsTheDirectoryOfTheZip) {
  const std::string dir = testing_scratch::ScratchDir("package_cost");
  // Writes a number as n bytes with the lowest first, as zip files store it: le(2000, 2) gives D0
  // 07.
  const auto le = [](uint64_t v, int n) {
    std::string out;
    for (int b = 0; b < n; ++b) out += static_cast<char>(v >> (8 * b) & 0xFF);
    return out;
  };
  // The 22 bytes that close a zip file, followed by its comment. The entry count goes in twice,
  // once for this disk and once for the whole archive.
  const auto endRecord = [&le](uint32_t entries, uint32_t directory, const std::string& comment) {
    return std::string("PK\x05\x06", 4) + std::string(4, '\0') + le(entries, 2) + le(entries, 2) +
           le(directory, 4) + le(0, 4) + le(comment.size(), 2) + comment;
  };
  // A ZIP64 end record at `at` (what lies before it: at bytes) and its locator.
  const auto zip64 = [&le](uint64_t at, uint64_t entries, uint64_t directory, uint32_t signature) {
    // The 44 is the length of the record after its first 12 bytes, which makes 56 in all. The
    // locator after it carries the position of the record, so it must agree with the number of
    // bytes put before it.
    return le(signature, 4) + le(44, 8) + le(45, 2) + le(45, 2) + le(0, 8) + le(entries, 8) + le(entries, 8) +
           le(directory, 8) + le(0, 8) + std::string("PK\x06\x07", 4) + le(0, 4) + le(at, 8) + le(1, 4);
  };
  const uint64_t item = 2ull << 20;
  // For plain.pkg this gives 2097152 + 2000 + 20 * 140 = 2101952.
  const uint64_t perEntry = 140;
  // Exactly 100 bytes, the position that the ZIP64 cases give in their locator.
  const std::string pad(100, 'x');
  // The cases step down from readable figures to none. A sound ZIP64 record wins over the end
  // record; a missing, damaged or misplaced one leaves the end record's 65535 entries in force; a
  // directory size beyond the budget is cut to the budget.
  const struct {
    const char* name;
    std::string bytes;  // empty: no file
    uint64_t cost;
  } cases[] = {
      {"plain.pkg", pad + endRecord(20, 2000, ""), item + 2000 + 20 * perEntry},
      {"commented.pkg", endRecord(30, 4000, std::string(1000, 'c')), item + 4000 + 30 * perEntry},
      // More than 65,534 entries: the counts are in the ZIP64 end record.
      {"zip64.pkg", pad + zip64(100, 70000, 7000000, 0x06064b50u) + endRecord(0xFFFF, 7000000, ""),
       item + 7000000 + 70000 * perEntry},
      {"zip64-large.pkg", pad + zip64(100, 70000, 5ull << 32, 0x06064b50u) + endRecord(0xFFFF, 0xFFFFFFFFu, ""),
       item + kWorkersBudget},
      // Without a ZIP64 end record that reads, the end record's own figures stand.
      {"zip64-no-locator.pkg", pad + endRecord(0xFFFF, 7000000, ""), item + 7000000 + 65535 * perEntry},
      {"zip64-bad-record.pkg", pad + zip64(100, 70000, 7000000, 0x12345678u) + endRecord(0xFFFF, 7000000, ""),
       item + 7000000 + 65535 * perEntry},
      {"zip64-outside.pkg", pad + zip64(1u << 30, 70000, 7000000, 0x06064b50u) + endRecord(0xFFFF, 7000000, ""),
       item + 7000000 + 65535 * perEntry},
      {"zip64-no-figures.pkg", pad + endRecord(0xFFFF, 0xFFFFFFFFu, ""), item},
      {"no-zip.pkg", std::string(5000, 'z'), item},
      {"short.pkg", "PK", item},
      {"missing.pkg", "", item},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.bytes.empty()) WriteText(dir + c.name, c.bytes);
    EXPECT_EQ(PackageWorkerCost(dir + c.name), c.cost);
  }
}

// A sink whose window messages bring the user's stop request.
TEST_F(Run, AStopRequestBeforeTheWaitStartsNoWorker) {
  const std::string model = Model({Texture("content/a/b.dds")});
  // The stop comes either before the run or with the first message pass of the wait. In the third
  // case the list is missing as well, and the stop must win over the message about it.
  const struct {
    const char* when;
    bool listExists;
    bool stopBefore;  // else the stop comes with the first count's window messages
  } cases[] = {
      {"stop before the run", true, true},
      {"stop with the first window messages of the wait", true, false},
      {"stop before the run, list missing", false, true},
  };
  for (const auto& c : cases) {
    SetUp();
    AddPackage("a.pkg", {{"content\\a\\normal\\1.visual", false, model}});
    AddPackage("b.pkg", {{"content\\b\\normal\\2.visual", false, model}});
    if (c.listExists)
      WriteText(PackageListFolder + "MapTanks.cfg", "res\\packages\\a.pkg\r\nres\\packages\\b.pkg\r\n");
    StopRequested = c.stopBefore;
    StopAtFirstPumpSink sink;
    EXPECT_EQ(RunModification(Modifications[1], mods_, client_, true, true, false, &sink),
              TRunResult::Stopped)
        << c.when;
    // Workers that were still running at the stop would be kept in this list, so an empty one
    // shows that none had been started.
    EXPECT_TRUE(AbandonedWorkers().empty()) << c.when << ": no worker was started";
    EXPECT_FALSE(DirectoryExists(mods_ + "content")) << c.when;
    EXPECT_TRUE(messages_.empty()) << c.when << ": a stopped run shows nothing more";
    StopRequested = false;
  }
}

// Crosses the operational mode with removeMods and with the presence of earlier files. Mode 2
// keeps existing files, mode 0 removes them first and other values replace them; removeMods ends
// the run after the removal only if there was a content folder to remove from.
TEST_F(Run, ConsoleSequenceByModeAndRemoval) {
  const std::string model = Model({Texture("content/a/b.dds")});
  struct {
    const char* name;
    bool contentExists;
    int mode;
    bool removeMods;
    bool expectOverwrite;
    bool expectRemoval;
    TConsoleOutcome outcome;
  } cases[] = {
      {"keep existing files", true, 2, false, false, false, TConsoleOutcome::Complete},
      {"replace", true, 1, false, true, false, TConsoleOutcome::Complete},
      {"odd mode replaces", true, 7, false, true, false, TConsoleOutcome::Complete},
      // Removal leaves OverwriteExisting as it was (false here).
      {"remove first", true, 0, false, false, true, TConsoleOutcome::Complete},
      {"remove only", true, 1, true, false, true, TConsoleOutcome::RemovedOnly},
      {"remove only without folders installs", false, 1, true, true, false, TConsoleOutcome::Complete},
      {"mode 2 without folders", false, 2, false, false, false, TConsoleOutcome::Complete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    AddPackage("m.pkg", {{"content\\m\\normal\\1.visual", false, model}});
    WriteText(PackageListFolder + "MapTanks.cfg", "res\\packages\\m.pkg\n");
    // One old file lies outside the package's paths, one is the texture the run writes, and one is
    // the model the run writes. They tell removal, replacement and keeping apart.
    if (c.contentExists) {
      WriteText(mods_ + "content\\old\\x.visual", "old");
      WriteText(mods_ + "content\\tank_map.dds", "old");
      WriteText(mods_ + "content\\m\\normal\\1.visual", "old");
    }
    // Start from the opposite so the run must set it; a removal must leave it alone.
    OverwriteExisting = c.expectRemoval ? c.expectOverwrite : !c.expectOverwrite;
    TConsoleRunInput in;
    in.modsFolder = mods_;
    in.clientDir = client_;
    in.operationalMode = c.mode;
    in.removeMods = c.removeMods;
    in.colours[3] = "#00ff00";  // MEM-mod
    in.colours[0] = "";         // DPT-mod not given
    RecordingSink sink;
    EXPECT_EQ(RunConsoleSequence(in, &sink), c.outcome);
    EXPECT_EQ(OverwriteExisting, c.expectOverwrite);
    // The file lies in no package, so only a removal can make it disappear; replacing leaves it
    // alone.
    EXPECT_EQ(FileExists(mods_ + "content\\old\\x.visual"), c.contentExists && !c.expectRemoval);
    EXPECT_TRUE(SelMEM || c.outcome == TConsoleOutcome::RemovedOnly);
    EXPECT_FALSE(SelDPT);
    if (c.outcome == TConsoleOutcome::RemovedOnly) {
      EXPECT_FALSE(FileExists(mods_ + "content\\tank_map.dds"));
      // A run that only removes begins with the same first text, then ends before the checks on
      // installed files could apply.
      EXPECT_EQ(sink.texts.front(), "Initialization...");
      continue;
    }
    EXPECT_EQ(sink.texts.back(), "\xD0\xA1ompletion...");  // the Cyrillic first letter is the table's own
    EXPECT_EQ(ReadText(mods_ + "content\\tank_map.dds").size(), 192u);
    const std::string model1 = ReadText(mods_ + "content\\m\\normal\\1.visual");
    // The old model may survive only if it was there, was not to be overwritten and was not
    // removed first. In the other cases the new one must be in place, with its texture path
    // changed to the modification's own.
    if (c.contentExists && !c.expectOverwrite && !c.expectRemoval) {
      EXPECT_EQ(model1, "old");
    } else {
      EXPECT_EQ(model1, Model({Rewritten("content/a/b.dds", "content/tank_map.dds")}));
    }
  }
}

// The request is already there when the run begins. The colour textures are still written, since
// the stop is looked at only where the run would wait for model workers.
TEST_F(Run, AStopRequestEndsTheConsoleRunAtTheFirstWait) {
  AddPackage("m.pkg", {{"content\\m\\normal\\1.visual", false, Model({Texture("content/a/b.dds")})}});
  WriteText(PackageListFolder + "MapTanks.cfg", "res\\packages\\m.pkg\n");
  WriteText(PackageListFolder + "Trains.cfg", "res\\packages\\m.pkg\n");
  StopRequested = true;  // the user closed the window before the model step
  TConsoleRunInput in;
  in.modsFolder = mods_;
  in.clientDir = client_;
  // The colours are given without the leading # here, and the texture checked below is still
  // written.
  in.colours[3] = "ff0000";
  in.colours[4] = "00ff00";
  RecordingSink sink;
  EXPECT_EQ(RunConsoleSequence(in, &sink), TConsoleOutcome::Stopped);
  // The texture step still ran; the completion text never comes.
  EXPECT_TRUE(FileExists(mods_ + "content\\train_map.dds"));
  EXPECT_NE(sink.texts.back(), Txt(txtCompletion));
}

// Follows the record through an installation over another mod's files, a removal and the final
// uninstall, which must bring back the two files that were overwritten.
TEST_F(Run, TheConsoleRunKeepsTheRecordOfItsFolderAndTheRemovalUpdatesIt) {
  const std::string model = Model({Texture("content/a/b.dds")});
  AddPackage("m.pkg", {{"content\\m\\normal\\1.visual", false, model}, {"content\\n\\normal\\2.visual", false, model}});
  WriteText(PackageListFolder + "MapTanks.cfg", "res\\packages\\m.pkg\n");
  WriteText(mods_ + "content\\tank_map.dds", "another mod's texture");
  WriteText(mods_ + "content\\m\\normal\\1.visual", "another mod's model");
  TConsoleRunInput in;
  in.modsFolder = mods_;
  in.clientDir = client_;
  in.colours[3] = "#00ff00";
  ASSERT_EQ(RunConsoleSequence(in, nullptr), TConsoleOutcome::Complete);
  EXPECT_FALSE(InstallRecordOpen());  // saved and closed with the run
  TRecordData d;
  ASSERT_TRUE(LoadInstallRecord(mods_, d));
  // The three are the texture and the two models. Two of them replaced existing files, hence two
  // backups; 2.visual was new and has none.
  EXPECT_EQ(d.files.size(), 3u);
  ASSERT_EQ(d.backups.size(), 2u);
  EXPECT_EQ(d.folders.size(), 2u);  // content\n and its normal: the others were there before

  // The removal of earlier files: what it deletes leaves the record, the copies stay.
  in.removeMods = true;
  ASSERT_EQ(RunConsoleSequence(in, nullptr), TConsoleOutcome::RemovedOnly);
  ASSERT_TRUE(LoadInstallRecord(mods_, d));
  EXPECT_TRUE(d.files.empty());
  // The copies must outlive the removal, because they are the only remaining form of the other
  // mod's files.
  EXPECT_EQ(d.backups.size(), 2u);

  const TUninstallResult r = UninstallRecorded(mods_);
  EXPECT_EQ(r.restored, 2);
  EXPECT_TRUE(r.issues.empty());
  EXPECT_EQ(ReadText(mods_ + "content\\tank_map.dds"), "another mod's texture");
  EXPECT_EQ(ReadText(mods_ + "content\\m\\normal\\1.visual"), "another mod's model");
  // With everything restored and no issue left, the record itself goes too.
  EXPECT_FALSE(FileExists(mods_ + kInstallRecordName));
}

// A folder without a record gets none from a removal, because nothing was installed that would
// have to be undone later.
TEST_F(Run, ARemovalAloneStartsNoRecord) {
  WriteText(mods_ + "content\\old\\x.visual", "old");
  TConsoleRunInput in;
  in.modsFolder = mods_;
  in.clientDir = client_;
  in.removeMods = true;
  ASSERT_EQ(RunConsoleSequence(in, nullptr), TConsoleOutcome::RemovedOnly);
  EXPECT_FALSE(FileExists(mods_ + "content\\old\\x.visual"));
  EXPECT_FALSE(FileExists(mods_ + kInstallRecordName));
}

TEST_F(Run, MessagesTheOptionsHideStillReachTheRunLog) {
  const std::string log = root_ + "run.log";
  BeginRunLog("test", "1", "--no-error");
  ASSERT_TRUE(UseRunLogFile(log));
  // No MapTanks.cfg exists and the client has no packages, so the run has a message to give, while
  // the sixth argument keeps it from the user.
  RunModification(Modifications[1], mods_, client_, false, false, true, nullptr);
  // Ends the log with the exit code, before the file is read back below.
  EndRunLog(3);
  EXPECT_TRUE(messages_.empty());
  const std::string text = ReadText(log);
  // The note in front of the text tells a reader of the log that the user never saw this message.
  EXPECT_NE(text.find("message (not shown): File not found " + PathForMessage(PackageListFolder + "MapTanks.cfg")),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("exit code: 3"), std::string::npos) << text;
}

}  // namespace
}  // namespace ashveil
