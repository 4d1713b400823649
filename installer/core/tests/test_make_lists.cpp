// Package lists made from a client: reading package directories, finding the
// client's packages, the list and report texts, and keeping a hand-written list.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FakePkgArchive.h"
#include "ScratchFiles.h"
#include "SevenZip.h"
#include "UConst.h"
#include "UErrors.h"
#include "UFileUtils.h"
#include "UMakeLists.h"
#include "URunState.h"
#include "UThreads.h"

namespace ashveil {
namespace {

using namespace testing_support;
using testing_scratch::EnvPath;
using testing_scratch::OsPath;
using testing_scratch::ScratchDir;

// Runs f and returns the text of the std::exception it throws, or an empty string when it throws
// none. A test can therefore compare with the expected text, or with "" to ask whether there was
// an error at all. An exception not derived from std::exception passes straight through.
template <class F>
std::string MessageOf(F f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return std::string();
}

// One string serves as both the path to open and the line for the list, so the key a test uses in
// Packages() is also the path its directory entry is read by. Read and Problem keep their defaults
// until a read or the test sets them.
RPkgDirectory Fake(const std::string& path) {
  RPkgDirectory p;
  p.PkgPath = path;
  p.ListLine = path;
  return p;
}

// The opener of the real archive library, taken before the tests put theirs in.
TPkgArchiveOpener& RealOpener() {
  // The static is initialised on the first call and never again, so that call has to come while
  // OpenPkgArchive still holds the real opener. Later calls return the saved one, whatever the
  // tests have put into OpenPkgArchive since.
  static TPkgArchiveOpener real = OpenPkgArchive;
  return real;
}

// Each test starts with the fake packages as the archive source and with a scratch folder of its
// own in root_. A test that wants the real archive library puts RealOpener() back itself, and the
// next SetUp installs the fakes again.
class MakeLists : public ::testing::Test {
 protected:
  void SetUp() override {
    SetMainThread();
    // Called for its side effect: it saves the real opener. After UseFakePackages it would save
    // the fake one, and the tests of the real library would run on fakes without noticing.
    RealOpener();
    UseFakePackages();
    // The counter is shared by the fixture's tests in this process, so the folders are
    // make_lists_1, make_lists_2 and so on, and no test finds the files of an earlier one.
    static int n = 0;
    root_ = ScratchDir("make_lists_" + std::to_string(++n));
  }
  // Runs also after a failed ASSERT has left the test early, so a fault hook set by one test
  // cannot make the file writes or thread starts of the next one fail.
  void TearDown() override {
    SetFileFaultHook(nullptr);
    SetThreadStartFaultHook(nullptr);
  }
  std::string root_;
};

// ---------------------------------------------------------------------------
// One package's directory.

TEST_F(MakeLists, ADirectoryIsCountedByTheWorkersOwnItemRules) {
  FakePackage& pkg = Packages()["p"];
  pkg.items = {
      {"vehicles\\germany\\T1\\crash\\Hull.visual_processed", false, "a"},  // destroyed tank
      {"vehicles\\germany\\T1\\crash\\Chassis.visual", false, "a"},         // destroyed tank
      {"vehicles\\germany\\T1\\CRASH\\Turret_01.VISUAL", false, "a"},       // letter case folded
      {"vehicles\\germany\\T1\\crash\\Gun_01.visual", true, ""},            // a folder of that name
      {"vehicles\\germany\\T1\\crash\\Track.visual", false, "a"},           // no part kind
      {"vehicles\\germany\\T1\\crash\\T1.model", false, "a"},               // no model description
      {"vehicles\\germany\\T1\\normal\\lod0\\Hull.visual", false, "a"},     // a whole tank
      {"vehicles\\germany\\T1\\collision\\Hull.visual", false, "a"},
      {"vehicles\\crash\\hull.visual", false, "a"},    // a destroyed tank, not outside vehicles
      {"..\\escape\\crash\\Hull.visual", false, "a"},  // a destroyed tank whose path is refused
      {"content\\Railway\\rw1\\normal\\lod0\\rw1.visual_processed", false, "a"},
      {"content\\Railway\\rw1\\crash\\rw1.visual", false, "a"},
      {"Content\\RAILWAY\\rw2\\crash\\rw2.visual", false, "a"},  // the same group
      {"content\\Railway\\rw1\\crash\\rw1_AM.dds", false, "a"},  // no model
      {"content\\Buildings\\b\\collision\\b.visual", false, "a"},
      {"content\\Buildings\\b\\normal\\b.visual", true, ""},  // a folder
      {"maps\\crash\\x.visual", false, "a"},                  // two levels in all
      {"crash.visual", false, "a"},
  };
  RPkgDirectory d = Fake("p");
  ReadPkgDirectory(d);
  EXPECT_TRUE(d.Read);
  EXPECT_EQ(d.Problem, "");
  // The five are Hull, Chassis and Turret_01 below T1, the hull directly in vehicles\crash, and
  // the one below ..\escape. The last is also the one refused model: refused models are part of
  // the total, not an addition to it.
  EXPECT_EQ(d.CrashTankModels, 5u);
  EXPECT_EQ(d.RefusedCrashTankModels, 1u);
  const struct {
    const char* folder;
    uint32_t normal, crash;
  } groups[] = {{"..\\escape", 0, 1}, {"content\\Railway", 1, 2}, {"maps\\crash", 0, 1}};
  // A group is named by the first two folders of the path, or by fewer when the path has no more.
  // Tank models below vehicles form none, and crash.visual, which lies in no folder, forms none
  // either.
  ASSERT_EQ(d.Groups.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // The comparison goes by position, so the order of the groups counts too. Content\RAILWAY is
    // added to content\Railway, under the spelling met first, which makes its crash count 2:
    // rw1.visual and rw2.visual.
    EXPECT_EQ(d.Groups[i].Folder, groups[i].folder);
    EXPECT_EQ(d.Groups[i].NormalModels, groups[i].normal) << groups[i].folder;
    EXPECT_EQ(d.Groups[i].CrashModels, groups[i].crash) << groups[i].folder;
  }
  EXPECT_EQ(pkg.extracts, 0) << "a directory read extracts nothing";
}

TEST_F(MakeLists, APackageThatCannotBeReadSaysWhy) {
  // Three ways to fail: the opener refuses, the archive opens but reports an error for its
  // directory, and no package was registered under the name at all.
  Packages()["fails"].failOpen = true;
  FakePackage& damaged = Packages()["damaged"];
  damaged.items = {{"vehicles\\x\\crash\\Hull.visual", false, "a"}};
  damaged.openErrors = "Headers Error";
  const struct {
    const char* pkg;
    const char* problem;
  } cases[] = {
      {"fails", "Unspecified error"}, {"damaged", "Headers Error"}, {"missing", "Unspecified error"}};
  for (const auto& c : cases) {
    RPkgDirectory d = Fake(c.pkg);
    // The entry is dressed up as an earlier success with 7 models. ReadPkgDirectory has to reset
    // it, otherwise a failed read would keep the old count and the package would land in the list.
    d.Read = true;
    d.CrashTankModels = 7;
    ReadPkgDirectory(d);
    EXPECT_FALSE(d.Read) << c.pkg;
    EXPECT_EQ(d.Problem, c.problem);
    EXPECT_EQ(d.CrashTankModels, 0u) << "nothing of a package that was not read counts";
  }
}

// ---------------------------------------------------------------------------
// Reading many on threads.

TEST_F(MakeLists, ThreadsReadEveryPackageOnce) {
  std::vector<RPkgDirectory> expected;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "p" + std::to_string(i);
    // Package i gets i % 3 + 1 models: p3 one, p4 two, p5 three. Neighbouring packages differ, so
    // a result stored in the wrong entry shows up in the count check below.
    for (int k = 0; k <= i % 3; ++k)
      Packages()[name].items.push_back(
          {"vehicles\\t" + std::to_string(k) + "\\crash\\Hull.visual", false, ""});
  }
  // One reader, a few, a number that does not divide the packages evenly, and more readers than
  // the 40 packages, where some find nothing to do.
  for (size_t threads : {1u, 2u, 7u, 64u}) {
    SCOPED_TRACE(threads);
    std::vector<RPkgDirectory> pkgs;
    for (int i = 0; i < 40; ++i) pkgs.push_back(Fake("p" + std::to_string(i)));
    // A Problem set before the read marks the package as one to skip. It is not counted as done
    // either, which is why the last progress value is 39 and not 40.
    pkgs[5].Problem = "its name cannot be written";  // not read at all
    std::vector<size_t> seen;
    // The callback receives the number of packages finished so far and returns whether to go on.
    // Here it agrees each time, so the whole call must report true.
    ASSERT_TRUE(ReadPkgDirectories(pkgs, threads, [&](size_t done) {
      seen.push_back(done);
      return true;
    }));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 39u);
    // Progress may repeat a value but must not go back; is_sorted allows equal neighbours.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    for (int i = 0; i < 40; ++i) {
      if (i == 5) {
        EXPECT_FALSE(pkgs[i].Read);
        EXPECT_EQ(pkgs[i].Problem, "its name cannot be written");
        continue;
      }
      EXPECT_TRUE(pkgs[i].Read) << i;
      EXPECT_EQ(pkgs[i].CrashTankModels, static_cast<uint32_t>(i % 3 + 1)) << i;
    }
  }
}

// An opener that holds every reader inside its package until released.
struct Gate {
  // Guards all the fields below. Readers change the counters under it, and the test takes it to
  // look at them or to open the gate.
  std::mutex lock;
  std::condition_variable cv;
  bool open = false;
  // inside is the number of readers waiting in the opener now, maxInside the highest it has been,
  // and opened the total of opener calls, which never falls.
  int inside = 0, maxInside = 0, opened = 0;
};
// The opener lambda captures nothing and reaches the gate through this pointer. It points at a
// local of the running test, so no reader may still call the opener once that test has returned.
Gate* g_gate = nullptr;

// Replaces the fake opener for the rest of the test. The next SetUp puts the plain fakes back.
void UseGatedPackages(Gate& gate) {
  g_gate = &gate;
  OpenPkgArchive = [](const std::string&, const std::string& pkg) -> std::unique_ptr<IPkgArchive> {
    std::unique_lock<std::mutex> l(g_gate->lock);
    ++g_gate->opened;
    ++g_gate->inside;
    g_gate->maxInside = std::max(g_gate->maxInside, g_gate->inside);
    // The wait gives up the lock while it blocks, so further readers can enter and be counted. The
    // predicate covers spurious wakeups and a gate opened before this reader arrived, which then
    // passes without waiting.
    g_gate->cv.wait(l, [] { return g_gate->open; });
    --g_gate->inside;
    // The lock is still held while the map is looked up, since l is destroyed after the return
    // value is built. Readers therefore never touch the map from here at the same time.
    return std::unique_ptr<IPkgArchive>(new FakeArchive(Packages()[pkg]));
  };
}

// Three readers are held inside their first package. The first callback waits until all three are
// there and asks for the stop, and a later callback opens the gate. Each reader may finish the
// package it holds but must not take another of the 30.
TEST_F(MakeLists, AStopEndsTheReadersAfterTheirCurrentPackage) {
  // Naming a key is enough to create an empty package, and an empty one reads without a problem.
  for (int i = 0; i < 30; ++i) Packages()["p" + std::to_string(i)];
  Gate gate;
  UseGatedPackages(gate);
  std::vector<RPkgDirectory> pkgs;
  for (int i = 0; i < 30; ++i) pkgs.push_back(Fake("p" + std::to_string(i)));
  int calls = 0;
  const bool complete = ReadPkgDirectories(pkgs, 3, [&](size_t) {
    if (++calls == 1) {
      // Every reader is inside its first package: ask for the stop.
      for (;;) {
        {
          std::lock_guard<std::mutex> l(gate.lock);
          if (gate.inside == 3) break;
        }
        // The lock is already released here. Sleeping with it held would keep the remaining
        // readers out of the gate, and inside would never reach 3.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return false;
    }
    // The wait goes on serving the caller after the stop: now let them go.
    {
      std::lock_guard<std::mutex> l(gate.lock);
      // Reached on the second and later calls. If the callback were no longer called after a stop,
      // the gate would stay shut and the readers would never end.
      gate.open = true;
    }
    gate.cv.notify_all();
    return true;  // what comes after the stop does not undo it
  });
  EXPECT_FALSE(complete);
  // The first call asks for the stop and the second opens the gate, so fewer than two calls cannot
  // bring the readers to an end.
  EXPECT_GE(calls, 2);
  EXPECT_EQ(gate.maxInside, 3);
  EXPECT_EQ(gate.opened, 3) << "a reader took a package after the stop";
  // The packages already in hand at the stop are completed and keep their results; the other 27
  // stay unread.
  EXPECT_EQ(std::count_if(pkgs.begin(), pkgs.end(), [](const RPkgDirectory& p) { return p.Read; }), 3);
}

// The callback throws while both readers are held in the gate. ReadPkgDirectories must wait for
// them before it lets the error out, because they write into pkgs and use the gate, and both are
// locals of this test.
TEST_F(MakeLists, AFailingWaitGoesOnOnlyAfterEveryReaderEnded) {
  for (int i = 0; i < 10; ++i) Packages()["p" + std::to_string(i)];
  Gate gate;
  UseGatedPackages(gate);
  std::vector<RPkgDirectory> pkgs;
  for (int i = 0; i < 10; ++i) pkgs.push_back(Fake("p" + std::to_string(i)));
  // The gate needs a thread of its own to open it: the callback throws and cannot, and the test
  // thread is blocked in ReadPkgDirectories. The 50 ms leave time for the error to be thrown while
  // readers are still inside.
  std::thread opener([&gate] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard<std::mutex> l(gate.lock);
    gate.open = true;
    gate.cv.notify_all();
  });
  EXPECT_EQ(MessageOf([&] {
              ReadPkgDirectories(pkgs, 2, [](size_t) -> bool { throw std::runtime_error("sink failed"); });
            }),
            "sink failed");
  // The opener thread uses gate and has to end before gate is destroyed. Destroying a std::thread
  // that is still joinable would also terminate the program.
  opener.join();
  std::lock_guard<std::mutex> l(gate.lock);
  EXPECT_EQ(gate.inside, 0) << "a reader still in a package when the error went on";
}

// Counts the thread starts attempted since the test last set it to zero. It is atomic, so the hook
// may be called from more than one thread.
std::atomic<int> g_starts{0};
bool RefuseAllButFirst() {
  // fetch_add returns the value before the addition: the first start sees 0 and is let through,
  // the second sees 1 and is refused, as are those after it.
  return g_starts.fetch_add(1) > 0;
}
bool RefuseAll() {
  return true;
}

TEST_F(MakeLists, ThreadsThatCannotStart) {
  for (int i = 0; i < 6; ++i)
    Packages()["p" + std::to_string(i)].items = {{"a\\crash\\hull.visual", false, ""}};
  std::vector<RPkgDirectory> pkgs;
  for (int i = 0; i < 6; ++i) pkgs.push_back(Fake("p" + std::to_string(i)));
  // Reset before the hook is set, since a count left over from earlier would refuse the first
  // start as well.
  g_starts = 0;
  SetThreadStartFaultHook(&RefuseAllButFirst);
  EXPECT_TRUE(ReadPkgDirectories(pkgs, 4, [](size_t) { return true; }));
  for (const RPkgDirectory& p : pkgs) EXPECT_TRUE(p.Read) << "one thread reads them all";
  SetThreadStartFaultHook(&RefuseAll);
  // With no reader at all there is nobody to do the work, so the call must throw with a message
  // instead of returning as if the packages had been read.
  EXPECT_NE(MessageOf([&] { ReadPkgDirectories(pkgs, 4, [](size_t) { return true; }); }), "");
}

// ---------------------------------------------------------------------------
// The client's packages on disk.

TEST_F(MakeLists, ThePackagesOfAClientInNameOrder) {
  // Program paths use backslashes on each platform, and a folder ends with one. NativePath and
  // OsPath turn them into paths for the operating system where a test needs that.
  const std::string client = root_ + "client\\";
  const std::string pkgs = client + "res\\packages\\";
  for (const char* name : {"b.pkg", "A.pkg", "sub\\c.pkg", "sub\\deeper\\d.pkg", "notes.txt", "e.PKG",
                           "f.pkg.bak", "sub\\g.Pkg"})
    WriteText(pkgs + name, "PK");
  // A folder without packages adds no entry, just like notes.txt and f.pkg.bak, whose names do not
  // end in the extension.
  ForceDirectories(pkgs + "empty folder\\");
  WriteText(client + "res\\other\\x.pkg", "PK");  // not below res\packages
#ifdef _WIN32
  // The file system finds a package whatever the letter case of its
  // extension, and the list reader takes only ".pkg": the line says that.
  const std::vector<std::pair<std::string, bool>> expected = {{"res\\packages\\A.pkg", true},
                                                              {"res\\packages\\b.pkg", true},
                                                              {"res\\packages\\e.pkg", true},
                                                              {"res\\packages\\sub\\c.pkg", true},
                                                              {"res\\packages\\sub\\deeper\\d.pkg", true},
                                                              {"res\\packages\\sub\\g.pkg", true}};
#else
  // On a case-sensitive file system, e.PKG written in the list as e.pkg would name a file that is
  // not there. The line therefore keeps the real spelling, and the entry carries a Problem because
  // the list reader would not take it.
  const std::vector<std::pair<std::string, bool>> expected = {{"res\\packages\\A.pkg", true},
                                                              {"res\\packages\\b.pkg", true},
                                                              {"res\\packages\\e.PKG", false},
                                                              {"res\\packages\\sub\\c.pkg", true},
                                                              {"res\\packages\\sub\\deeper\\d.pkg", true},
                                                              {"res\\packages\\sub\\g.Pkg", false}};
#endif
  const std::vector<RPkgDirectory> found = FindClientPackages(client);
  ASSERT_EQ(found.size(), expected.size());
  for (size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].ListLine, expected[i].first);
    // The path is the client folder followed by the list line, the same way the list reader builds
    // it, so the line alone is enough to find the package again.
    EXPECT_EQ(found[i].PkgPath, client + expected[i].first);
    EXPECT_EQ(found[i].Problem.empty(), expected[i].second) << found[i].ListLine << ": " << found[i].Problem;
  }
  // A client folder that does not exist gives an empty result, not an exception.
  EXPECT_TRUE(FindClientPackages(root_ + "no client\\").empty());
}

#ifndef _WIN32
TEST_F(MakeLists, NativeNamesThatAListCannotHoldAndLinks) {
  const std::string client = root_ + "client\\";
  const std::string pkgs = client + "res\\packages\\";
  ForceDirectories(pkgs);
  const std::string native = NativePath(pkgs);
  // The files are written under the plain name x and then renamed through std::filesystem, because
  // a backslash in a program path would be taken for a folder separator and could not become part
  // of a file name.
  for (const char* name : {"a\\b.pkg", "line\nend.pkg", " lead.pkg", "ok.pkg", "tab\tin.pkg"}) {
    testing_scratch::WriteRawFile(pkgs + "x", "PK");
    std::filesystem::rename(OsPath(pkgs + "x"), std::filesystem::path(native + name));
  }
  // A single folder whose own name holds a backslash. Its package would be listed as
  // back\slash\in.pkg, which reads as two nested folders.
  std::filesystem::create_directories(native + "back\\slash");
  testing_scratch::WriteRawFile(pkgs + "x", "PK");
  std::filesystem::rename(OsPath(pkgs + "x"), std::filesystem::path(native + "back\\slash/in.pkg"));
  // A link to a folder that leads back up is not walked into; a link to a package is read.
  ASSERT_EQ(symlink("..", (native + "loop").c_str()), 0);
  ASSERT_EQ(symlink("ok.pkg", (native + "linked.pkg").c_str()), 0);
  // The link's target does not exist, so this name must turn up neither among the usable packages
  // nor among the refused ones.
  ASSERT_EQ(symlink("missing.pkg", (native + "dangling.pkg").c_str()), 0);

  std::vector<std::string> ok, refused;
  for (const RPkgDirectory& p : FindClientPackages(client))
    (p.Problem.empty() ? ok : refused).push_back(p.ListLine);
  // The space in front of lead.pkg does no harm, because it stands in the middle of the line,
  // after res\packages\. A tab inside a name is accepted too.
  EXPECT_EQ(ok, (std::vector<std::string>{"res\\packages\\ lead.pkg", "res\\packages\\linked.pkg",
                                          "res\\packages\\ok.pkg", "res\\packages\\tab\tin.pkg"}));
  // A backslash in a name would read back as a folder, so a\b.pkg would mean b.pkg in folder a. A
  // line break would cut the entry in two.
  EXPECT_EQ(refused,
            (std::vector<std::string>{"res\\packages\\a\\b.pkg", "res\\packages\\back\\slash\\in.pkg",
                                      "res\\packages\\line\nend.pkg"}));
}
#endif

// Whatever PkgListLineProblem says must agree with the list reader itself:
// a line without a problem reads back as exactly that package, and a line
// with one does not.
TEST_F(MakeLists, ListLineProblemsAgreeWithTheListReader) {
  const std::string client = root_ + "client\\";
  const char* lines[] = {
      "res\\packages\\a.pkg",
      "res\\packages\\sub folder\\b c.pkg",
      "res\\packages\\a.PKG",
      "res\\packages\\a.pkg ",
      " res\\packages\\a.pkg",
      "res\\packages\\a\tb.pkg",
      "res\\packages\\a\r.pkg",
      "res\\packages\\a\nb.pkg",
      "res\\packages\\a\x01.pkg",
      "res\\packages\\a.pkg\\b",
      "res\\packages\\x.pkg.old",
      "res\\packages\\\xD0\xA2\xD0\xB0\xD0\xBD\xD0\xBA.pkg",  // Cyrillic
      "res\\packages\\\xE6\xBC\xA2.pkg",                      // a CJK character
  };
  // Each line goes two ways: PkgListLineProblem judges it, and the list reader reads it from a
  // real file. The two answers are compared with each other and not with a fixed table, so a
  // change to either side alone is caught.
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    const std::string problem = PkgListLineProblem(line);
    std::string bytes;
    // The file is written in the system code page, the encoding the list reader expects. A
    // character that this code page lacks does not survive the conversion, so its line must have a
    // problem on such a system and none on others.
    Utf8ToSystemCodePage(std::string("# made by hand\r\n") + line + "\r\n", bytes);
    testing_scratch::WriteRawFile(root_ + "list.cfg", bytes);
    TPkgArray entries;
    LoadPkgList(root_ + "list.cfg", client, entries);
    // Reading back means exactly one entry, the same path byte for byte, and no fragments. A line
    // taken for a fragment or split into two entries fails this.
    const bool readBack =
        entries.size() == 1 && entries[0].PkgPath == client + line && entries[0].FilesCount == 0;
    EXPECT_EQ(problem.empty(), readBack) << problem;
  }
#ifndef _WIN32
  EXPECT_EQ(PkgListLineProblem("res\\packages\\\xE6\xBC\xA2.pkg"), "") << "the native lists are UTF-8";
#endif
}

// ---------------------------------------------------------------------------
// The files.

std::vector<RPkgDirectory> SomePackages() {
  // Five packages with one case each: a holds tanks, b has other models but no tanks, c could not
  // be read, d has one tank model whose path is refused, and e was read and holds nothing of
  // interest. The tank list therefore takes a and d.
  std::vector<RPkgDirectory> pkgs(5);
  const char* lines[] = {"res\\packages\\a.pkg", "res\\packages\\b.pkg", "res\\packages\\c.pkg",
                         "res\\packages\\d.pkg", "res\\packages\\e.pkg"};
  for (size_t i = 0; i < pkgs.size(); ++i) {
    pkgs[i].ListLine = lines[i];
    pkgs[i].Read = true;
  }
  pkgs[0].CrashTankModels = 12;
  pkgs[1].Groups = {{"content\\Railway", 6, 3}, {"content\\MilitaryEnvironment", 3, 3}};
  pkgs[2].Read = false;
  pkgs[2].Problem = "Headers Error";
  // The only tank model of d is also its refused one. It still counts, so the package is listed
  // and the report adds the note about the path.
  pkgs[3].CrashTankModels = 1;
  pkgs[3].RefusedCrashTankModels = 1;
  return pkgs;
}

// Fixed texts, so the tests can search the lists and the report for them and compare a header read
// back with the one written.
RListsHeader SomeHeader() {
  RListsHeader h;
  h.ProgramVersion = "1.0.3.77";
  h.ClientVersion = "v.0.9.15.1 build 582";
  h.ClientDir = "C:\\Games\\World_of_Tanks\\";
  h.Made = "2026-12-16 10:20 UTC";
  return h;
}

TEST_F(MakeLists, TheListReadsBackAsThePackagesThatHoldDestroyedTanks) {
  RListsHeader header = SomeHeader();
  // Texts from the client never start a line of their own in the header.
  header.ClientDir = "C:\\x\r\nres\\packages\\injected.pkg\r\n";
  // With the line breaks kept, the header would end early and injected.pkg and also.pkg would
  // become packages of the list. The entry count of 2 further down would then fail.
  header.ClientVersion = "v.1\nres\\packages\\also.pkg";
  const std::string text = CrashTanksListText(header, SomePackages());
  EXPECT_TRUE(IsMadeList(text));
  // rfind with position 0 looks for a match at the very start and nowhere else, which makes it a
  // test for a prefix.
  EXPECT_EQ(text.rfind(std::string(kMadeListMarker) + " CrashTanks.cfg\r\n", 0), 0u) << text;
  EXPECT_NE(text.find("# made from this client; run --make-lists again after a game update\r\n"),
            std::string::npos);
  EXPECT_NE(text.find("1.0.3.77"), std::string::npos);
  EXPECT_NE(text.find("2026-12-16 10:20 UTC"), std::string::npos);

  const RListFiles files = PlanListFiles(root_);
  // The texts go in the order of TMadeList, with the tank list first. The two empty ones stand for
  // the map and train lists, which this test does not look at.
  WriteListFiles(files, {text, "", ""}, "report");
  TPkgArray entries;
  LoadPkgList(files.Lists[mlCrashTanks].Path, "C:\\client\\", entries);
  // Only a.pkg and d.pkg come back: b has no tank models, c was not read, and e has none.
  ASSERT_EQ(entries.size(), 2u) << text;
  EXPECT_EQ(entries[0].PkgPath, "C:\\client\\res\\packages\\a.pkg");
  EXPECT_EQ(entries[1].PkgPath, "C:\\client\\res\\packages\\d.pkg");
  for (const RPkgFiles& e : entries) EXPECT_EQ(e.FilesCount, 0u) << "every item of the package";
}

TEST_F(MakeLists, TheReportNamesWhatTheListWritersNeed) {
  const std::string report = ListsReportText(SomeHeader(), SomePackages(), "CrashTanks.cfg.new");
  const char* parts[] = {
      "CrashTanks.cfg.new: 2 of 5 packages hold models of destroyed tanks\r\n",
      "  res\\packages\\a.pkg  12 model files\r\n",
      "  res\\packages\\d.pkg  1 model file (1 with a path that leaves the target folder",
      "\r\nres\\packages\\b.pkg\r\n"
      "  content\\Railway              9 model files (6 normal, 3 crash)\r\n"
      "  content\\MilitaryEnvironment  6 model files (3 normal, 3 crash)\r\n",
      "Packages that could not be read\r\n  res\\packages\\c.pkg: Headers Error\r\n",
  };
  // The expected parts also fix the alignment: content\Railway has 15 characters and
  // content\MilitaryEnvironment 27, so the shorter name is followed by 12 + 2 = 14 spaces before
  // its count.
  for (const char* part : parts) EXPECT_NE(report.find(part), std::string::npos) << part << "\n" << report;
  EXPECT_EQ(report.find("e.pkg"), std::string::npos) << "a package with nothing to say is left out";

  // Without any package the report names the folder that was searched, in the form the operating
  // system uses, in place of the sections about packages.
  const std::string none = ListsReportText(SomeHeader(), {}, "CrashTanks.cfg");
  EXPECT_NE(none.find("no .pkg package found in " + NativePath("C:\\Games\\World_of_Tanks\\res\\packages\\")),
            std::string::npos)
      << none;
}

// One item name of 65,000 bytes among thousands of folders: the report
// shows it cut, and pads no line to it (it once made every line of the
// package that long).
TEST_F(MakeLists, TheReportBoundsTheNamesAndTheColumnItShows) {
  RPkgDirectory pkg = Fake("res\\packages\\" + std::string(300, 'p') + ".pkg");
  pkg.Read = true;
  const std::string huge = "content\\" + std::string(65000, 'h');
  // Starting at 10000 keeps the names the same length: content\F10000 to content\F11999 have 14
  // characters each, so the padding worked out below holds for all of them.
  for (int i = 0; i < 2000; ++i) pkg.Groups.push_back({"content\\F" + std::to_string(10000 + i), 1, 0});
  pkg.Groups.push_back({huge, 0, 1});
  pkg.Groups.push_back({"content\\" + std::string(60, 'm'), 2, 0});  // longer than the column, shown whole
  pkg.CrashTankModels = 1;
  const std::string report = ListsReportText(SomeHeader(), {pkg}, "CrashTanks.cfg");
  size_t longest = 0;
  // Measures each line without its line break. A last line that lacks the break runs to the end of
  // the text, and at then lies past the size, which ends the loop.
  for (size_t at = 0; at < report.size();) {
    size_t end = report.find("\r\n", at);
    if (end == std::string::npos) end = report.size();
    longest = std::max(longest, end - at);
    at = end + 2;
  }
  // Two spaces of indent, a name cut to at most kMessageTextChars, two spaces, and up to 60
  // characters for the counts.
  EXPECT_LE(longest, 2 + kMessageTextChars + 2 + 60) << "the longest line";
  // 2,002 groups at 120 bytes allow 240,240 bytes in all. Padding each line to the long name of
  // 65,008 characters would give about 130 million.
  EXPECT_LT(report.size(), 2002u * 120) << "bytes of the report";
  // A 14-character name is filled up to the column of 48 and followed by two spaces, so 48 - 14 +
  // 2 = 36 spaces stand before the count.
  EXPECT_NE(report.find("\r\n  content\\F10000" + std::string(48 - 14 + 2, ' ') + "1 model file (1 normal, 0 crash)\r\n"),
            std::string::npos)
      << "the column is 48 wide";
  // A name longer than the column gets no padding, just the two spaces. This holds for the
  // shortened name here and for the 68-character one below, which is shown whole.
  EXPECT_NE(report.find("\r\n  " + ShortenForMessage(huge) + "  1 model file (0 normal, 1 crash)\r\n"),
            std::string::npos)
      << "the long name shown cut";
  EXPECT_NE(report.find("\r\n  content\\" + std::string(60, 'm') + "  2 model files (2 normal, 0 crash)\r\n"),
            std::string::npos);
  EXPECT_NE(report.find("\r\n" + ShortenForMessage(pkg.ListLine) + "\r\n"), std::string::npos) << "the package";
}

// A list is replaced when its first line carries the program's marker. Anything else at that name
// is kept, and the new list goes beside it as CrashTanks.cfg.new. The cases cover what may lie at
// the name, including an empty file, which has no marker and is kept.
TEST_F(MakeLists, AHandWrittenListIsKeptAndAMadeOneReplaced) {
  const std::string list = root_ + "CrashTanks.cfg";
  const std::string made = CrashTanksListText(SomeHeader(), SomePackages());
  enum { kNone, kFile, kFolder, kFifo };
  const struct {
    const char* what;
    int there;
    std::string before;
    bool kept;
  } cases[] = {
      {"no list", kNone, "", false},
      {"a list made earlier", kFile, made, false},
      {"a list made earlier and edited", kFile, made + "res\\packages\\mine.pkg\r\n", false},
      {"a hand-written list", kFile, "# my list\r\nres\\packages\\mine.pkg\r\n", true},
      {"a hand-written list with the marker further down", kFile, "res\\a.pkg\r\n" + made, true},
      {"an empty file", kFile, "", true},
      {"a list made earlier with a long tail", kFile, made + std::string(2 * kMadeListHeaderBytes, '#'), false},
      {"a folder of that name", kFolder, "", true},
#ifndef _WIN32
      // Never waited for, never replaced: it cannot be told from a hand-written list.
      {"a FIFO of that name", kFifo, "", true},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // The case before may have left a file, a folder or a FIFO at this name, and remove_all clears
    // each of them. With the error_code overload a failure here does not throw.
    std::filesystem::remove_all(OsPath(list), ec);
    std::filesystem::remove_all(OsPath(list + ".new"), ec);
    if (c.there == kFolder) ForceDirectories(list + "\\");
    if (c.there == kFile) WriteText(list, c.before);
#ifndef _WIN32
    if (c.there == kFifo) testing_scratch::MakeFifo(list);
#endif
    // Must be overwritten when the list is kept, since the new list goes there, and must stay
    // untouched when the list itself is replaced.
    WriteText(list + ".new", "stale");

    RListFiles files;
#ifndef _WIN32
    // Opening a FIFO for reading blocks until a writer comes, so a plan that tried it would hang.
    // EndsInTime turns such a hang into a failed test.
    ASSERT_TRUE(testing_scratch::EndsInTime([&] { files = PlanListFiles(root_); }, {list}));
#else
    files = PlanListFiles(root_);
#endif
    EXPECT_EQ(files.Folder, root_);
    EXPECT_EQ(files.ReportPath, root_ + "lists-report.txt");
    // KeptPath is empty when nothing is kept. Path is where the new list is to be written, so the
    // two differ whenever a list is kept.
    EXPECT_EQ(files.Lists[mlCrashTanks].KeptPath, c.kept ? list : "");
    EXPECT_EQ(files.Lists[mlCrashTanks].Path, c.kept ? list + ".new" : list);
    // The write follows the plan and decides nothing about CrashTanks.cfg itself. The other two
    // lists and the report have nothing at their names in the first case, and later cases find
    // those of the case before.
    WriteListFiles(files, {made, "m", "t"}, "the report");
    EXPECT_EQ(ReadText(files.Lists[mlCrashTanks].Path), made);
    EXPECT_EQ(ReadText(root_ + "MapTanks.cfg"), "m");
    EXPECT_EQ(ReadText(root_ + "Trains.cfg"), "t");
    EXPECT_EQ(ReadText(files.ReportPath), "the report");
    if (c.kept && c.there == kFile) {
      EXPECT_EQ(ReadText(list), c.before) << "the kept list changed";
    }
    if (c.there == kFolder) {
      EXPECT_TRUE(DirectoryExists(list));
    }
    if (c.there == kFifo) {
      // NativeEntryKind answers File for a FIFO while FileExists answers false, so both checks
      // together show that it is still there and was not replaced by a regular file.
      EXPECT_EQ(NativeEntryKind(NativePath(list)), TNativeEntry::File) << "the FIFO stays";
      EXPECT_FALSE(FileExists(list)) << "and is still no regular file";
    }
    if (!c.kept) {
      EXPECT_EQ(ReadText(list + ".new"), "stale") << "only a kept list has a .new beside it";
    }
  }
}

// Only the first line says whether the program made a list: a huge file at
// its name (4 GiB that take no room on the disk) is not read whole.
TEST_F(MakeLists, OnlyTheFirstLineOfAListIsRead) {
  const std::string list = root_ + "CrashTanks.cfg";
  // The ull suffix is needed: 4 << 30 is 4,294,967,296, one more than 32 bits can hold.
  const uint64_t size = 4ull << 30;
  for (const bool made : {true, false}) {
    SCOPED_TRACE(made ? "made" : "hand-written");
    testing_scratch::WriteSparseFile(list, made ? std::string(kMadeListMarker) + " CrashTanks.cfg\r\n" : "# mine\r\n",
                                     size);
    // The peak is a high-water mark that does not fall when memory is freed, so even a buffer that
    // was released before the second measurement is seen.
    const uint64_t before = testing_scratch::PeakResidentBytes();
    const RListFiles files = PlanListFiles(root_);
    const uint64_t grown = testing_scratch::PeakResidentBytes() - before;
    // 16 MiB is far below the 4 GiB of the file, so reading it whole fails here, while the
    // ordinary allocations of the call fit.
    EXPECT_LT(grown, 16u << 20) << "peak memory grew by " << (grown >> 20) << " MiB";
    EXPECT_EQ(files.Lists[mlCrashTanks].KeptPath, made ? "" : list);
    EXPECT_EQ(files.Lists[mlCrashTanks].Path, made ? list : list + ".new");
    // A run on its way reads the header from the file's start alone.
    const std::string start = ReadMadeListStart(list);
    // The file is larger than the limit, so the start is exactly kMadeListHeaderBytes long, and
    // the header must be found in those bytes, although padding follows it.
    EXPECT_EQ(start.size(), kMadeListHeaderBytes);
    RListsHeader header;
    EXPECT_EQ(ReadMadeListHeader(start, header), made);
    EXPECT_LT(testing_scratch::PeakResidentBytes() - before, 16u << 20);
  }
  std::filesystem::remove(OsPath(list));
}

// Switches the faults on and off while the hook stays set, so the failure can be limited to the
// one call under test.
bool g_failWrites = false;
bool FailWrites(TFileCall call, const std::string&) {
  // Only Write calls fail. Other file calls go on working, so a temporary file may already exist
  // when the error comes and has to be removed again.
  return g_failWrites && call == TFileCall::Write;
}

TEST_F(MakeLists, FilesThatCannotBeWrittenNameTheFolderAndLeaveTheOldOnes) {
  const std::string made = CrashTanksListText(SomeHeader(), SomePackages());
  WriteText(root_ + "CrashTanks.cfg", made);
  SetFileFaultHook(&FailWrites);
  g_failWrites = true;
  // The list on disk carries the marker, so the plan is to replace it in place. That is the case
  // where a failed write could cost the user the old list.
  const RListFiles files = PlanListFiles(root_);
  const std::string message = MessageOf([&] { WriteListFiles(files, {made + "# new\r\n", "", ""}, "report"); });
  g_failWrites = false;
  // Only the beginning is fixed, with the folder in its native form. What follows the colon is the
  // cause and may differ between systems.
  EXPECT_EQ(message.rfind("The package lists cannot be written in the folder " + NativePath(root_) + ": ", 0),
            0u)
      << message;
  EXPECT_EQ(ReadText(root_ + "CrashTanks.cfg"), made);
  // Nothing but the old list is left in the folder: no temporary file.
  std::vector<std::string> names;
  for (const TDirEntry& e : ListDirectory(root_)) {
    if (e.name != "." && e.name != "..") names.push_back(e.name);
  }
  // The single name also shows that neither the other two lists nor the report were left behind,
  // whole or in part.
  EXPECT_EQ(names, std::vector<std::string>{"CrashTanks.cfg"});
}

// ---------------------------------------------------------------------------
// The three lists' rules.

TEST_F(MakeLists, RollingStockIsNamedByOneOfItsWords) {
  const struct {
    const char* folder;
    bool rolling;
  } cases[] = {
      {"hd_rw_UNI_004_Carriage", true}, {"hd_rw_UNI_005_Locomotive", true}, {"rw004_Carriage", true},
      {"rw001_Wagon", true},            {"rw003_Tank_Car", true},           {"rw020_FLATCAR", true},
      {"rw021_boxcar", true},           {"rw030_Tender", true},             {"rw031_Hopper", true},
      {"rw032_Cistern", true},          {"rw040_Train_Set", true},          {"rw012_MechSemafor", false},
      {"rw050_Platform", false},        {"rw051_Rails", false},             {"hd_rw_Station", false},
  };
  // A word counts anywhere in the name and in any letter case: FLATCAR and boxcar end with car,
  // and Carriage begins with it. Semaphores, platforms, rails and stations hold none of the words.
  for (const auto& c : cases) EXPECT_EQ(IsRollingStock(c.folder), c.rolling) << c.folder;
}

// Which package each list takes, and with which fragments, read back by the
// list reader itself.
TEST_F(MakeLists, EachListTakesItsPackagesWithTheirFragments) {
  const std::string rail = "content\\Railway\\";
  const std::string map = "content\\MilitaryEnvironment\\";
  const struct {
    const char* pkg;
    std::vector<std::string> items;
  } packages[] = {
      {"tanks", {"vehicles\\ussr\\R1\\crash\\lod0\\Hull.visual_processed",
                 "vehicles\\ussr\\R1\\normal\\lod0\\Hull.visual_processed"}},
      {"map", {map + "hd_mle_SU_004_GazMM\\normal\\lod0\\hd_mle_SU_004_GazMM.visual_processed",
               map + "mle_101_04_Dodge_WC54\\normal\\lod3\\mle.visual",
               map + "mle_101_04_Dodge_WC54\\normal\\lod0\\havok\\x.visual_processed"}},
      {"map_collision_only", {map + "m\\collision\\m.visual_processed", map + "m\\normal\\m_AM.dds"}},
      {"map_case", {"CONTENT\\militaryenvironment\\m\\crash\\m.visual"}},
      {"rail", {rail + "hd_rw_UNI_004_Carriage\\normal\\lod0\\c.visual_processed",
                rail + "hd_rw_UNI_004_Carriage\\normal\\lod1\\c.visual_processed",
                rail + "rw012_MechSemafor\\normal\\lod0\\s.visual_processed",
                rail + "hd_rw_UNI_005_Locomotive\\crash\\l.visual",
                "content\\railway\\HD_RW_UNI_005_LOCOMOTIVE\\normal\\lod0\\l.visual"}},
      {"signals_only", {rail + "rw012_MechSemafor\\normal\\lod0\\s.visual_processed"}},
      {"rail_no_models", {rail + "rw004_Carriage\\normal\\lod0\\c.primitives_processed",
                          rail + "rw004_Carriage\\collision\\c.visual"}},
      {"rail_loose", {rail + "normal\\x.visual", rail + "x_car.visual"}},
      {"nested", {"maps\\content\\Railway\\rw_car\\normal\\x.visual", "res\\content\\MilitaryEnvironment\\m\\normal\\x.visual"}},
  };
  // Nine packages, read through the fakes in the order of the table. The indexes used further
  // down, such as 1 for map and 4 for rail, depend on that order.
  std::vector<RPkgDirectory> pkgs;
  for (const auto& p : packages) {
    for (const std::string& i : p.items) Packages()[p.pkg].items.push_back({i, false, "a"});
    pkgs.push_back(Fake(std::string("res\\packages\\") + p.pkg + ".pkg"));
    // The directory is opened by its full path, while the items were collected under the short
    // name, so they are copied to the key that the read will look up.
    Packages()[pkgs.back().PkgPath] = Packages()[p.pkg];
    ReadPkgDirectory(pkgs.back());
    ASSERT_TRUE(pkgs.back().Read) << p.pkg;
  }
  using TEntries = std::vector<std::pair<std::string, TStrArray>>;
  // Indexed by TMadeList, so the rows must stay in the order tanks, map vehicles, trains. An empty
  // fragment list means the whole package. map_case gets the fragment in its usual spelling,
  // although its item is written in other letter case.
  const TEntries expected[kMadeListCount] = {
      {{"tanks", {}}},
      {{"map", {map}}, {"map_case", {map}}},
      // The signal and the folders that are no object folder stay out.
      {{"rail", {rail + "hd_rw_UNI_004_Carriage\\", rail + "hd_rw_UNI_005_Locomotive\\"}}},
  };
  for (size_t list = 0; list < kMadeListCount; ++list) {
    SCOPED_TRACE(kMadeListNames[list]);
    // Goes through the same steps as a real run: make the text, store it, and load it with the
    // list reader. A text that merely looks right but reads back differently fails.
    const std::string text = MadeListText(static_cast<TMadeList>(list), SomeHeader(), pkgs);
    EXPECT_TRUE(IsMadeList(text));
    EXPECT_EQ(text.rfind(std::string(kMadeListMarker) + " " + kMadeListNames[list] + "\r\n", 0), 0u) << text;
    testing_scratch::WriteRawFile(root_ + "list.cfg", text);
    TPkgArray entries;
    LoadPkgList(root_ + "list.cfg", "C:\\c\\", entries);
    const TEntries& want = expected[list];
    ASSERT_EQ(entries.size(), want.size()) << text;
    // The count shown to the user must agree with the number of entries the list really holds.
    EXPECT_EQ(ListedPackages(static_cast<TMadeList>(list), pkgs), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(entries[i].PkgPath, "C:\\c\\res\\packages\\" + want[i].first + ".pkg");
      EXPECT_EQ(entries[i].Files, want[i].second) << text;
      EXPECT_EQ(entries[i].FilesCount, want[i].second.size());
    }
  }
  // The railway objects as the report sees them: each once, letter case
  // folded, with its models in normal and crash folders.
  const RPkgDirectory& r = pkgs[4];
  // The five railway models fall into three objects. The carriage has lod0 and lod1. The
  // locomotive has one crash and one normal model in different letter case, which are merged under
  // the spelling met first. The signal has one and appears here even though the train list leaves
  // it out.
  ASSERT_EQ(r.RailwayObjects.size(), 3u);
  EXPECT_EQ(r.RailwayObjects[0].Folder, "hd_rw_UNI_004_Carriage");
  EXPECT_EQ(r.RailwayObjects[0].Models, 2u);
  EXPECT_EQ(r.RailwayObjects[1].Folder, "hd_rw_UNI_005_Locomotive");
  EXPECT_EQ(r.RailwayObjects[1].Models, 2u);
  EXPECT_EQ(r.RailwayObjects[2].Folder, "rw012_MechSemafor");
  // Two objects with three models in all. The one in the havok folder counts as well, since it
  // lies below normal and has a model's extension.
  EXPECT_EQ(pkgs[1].MapModels, 3u);

  const std::string report = ListsReportText(SomeHeader(), pkgs, {"CrashTanks.cfg", "MapTanks.cfg", "Trains.cfg"});
  const char* parts[] = {
      "MapTanks.cfg: 2 of 9 packages hold map vehicles below content\\MilitaryEnvironment\\\r\n"
      "  res\\packages\\map.pkg  3 model files\r\n  res\\packages\\map_case.pkg  1 model file\r\n",
      "Trains.cfg: 1 of 9 packages hold rolling stock below content\\Railway\\ (object folders whose names hold "
      "car, wagon, locomotive, train, tender, hopper or cistern)\r\n"
      "  res\\packages\\rail.pkg\r\n"
      "    content\\Railway\\hd_rw_UNI_004_Carriage\\  2 model files\r\n"
      "    content\\Railway\\hd_rw_UNI_005_Locomotive\\  2 model files\r\n",
      "Railway folders left out of Trains.cfg",
      "  res\\packages\\rail.pkg\r\n    content\\Railway\\rw012_MechSemafor\\  1 model file\r\n"
      "  res\\packages\\signals_only.pkg\r\n    content\\Railway\\rw012_MechSemafor\\  1 model file\r\n",
  };
  // "2 of 9" counts all packages given, including those that no list takes. The railway section
  // names signals_only too, so a reader can see what the word rule left out.
  for (const char* part : parts) EXPECT_NE(report.find(part), std::string::npos) << part << "\n" << report;
}

// A fragment said to fit a file line must come back from the list reader as itself.
TEST_F(MakeLists, FragmentProblemsAgreeWithTheListReader) {
  const char* fragments[] = {
      "content\\Railway\\rw004_Carriage\\",
      "content\\Railway\\a b car\\",
      "content\\Railway\\ car\\",
      "content\\Railway\\car\r\\",
      "content\\Railway\\car\x01\\",
      "content\\Railway\\x.pkg\\",
      "content\\Railway\\\xD0\xB2\xD0\xB0\xD0\xB3\xD0\xBE\xD0\xBD car\\",  // Cyrillic
      "content\\Railway\\\xE6\xBC\xA2 car\\",                              // a CJK character
      "# car",
      "x.pkg",
  };
  // Same method as for the package lines: the verdict of FragmentLineProblem is compared with what
  // the list reader makes of the fragment in a file.
  for (const char* fragment : fragments) {
    SCOPED_TRACE(fragment);
    const std::string problem = FragmentLineProblem(fragment);
    std::string bytes;
    Utf8ToSystemCodePage(std::string("res\\packages\\a.pkg\r\n ") + fragment + "\r\n", bytes);
    testing_scratch::WriteRawFile(root_ + "list.cfg", bytes);
    TPkgArray entries;
    LoadPkgList(root_ + "list.cfg", "C:\\c\\", entries);
    // Exactly one package with exactly this fragment. A fragment such as x.pkg that was read as a
    // second package would give two entries.
    const bool readBack = entries.size() == 1 && entries[0].Files == TStrArray{fragment};
    EXPECT_EQ(problem.empty(), readBack) << problem;
  }
}

TEST_F(MakeLists, TheHeaderSaysForWhichClientAListWasMade) {
  const std::string dir = "C:\\Games\\World_of_Tanks\\";
  RListsHeader made = SomeHeader();
  made.ClientDir = dir;
  const struct {
    const char* what;
    std::string clientDir, clientVersion;
    bool fits;
  } cases[] = {
      {"the same client", dir, "v.0.9.15.1 build 582", true},
      {"another version", dir, "v.2.4.1.1 build 989", false},
      {"a version now unknown", dir, "", false},
      {"another folder", "C:\\Games\\World_of_Tanks_EU\\", "v.0.9.15.1 build 582", false},
#ifdef _WIN32
      {"the folder in other letter case", "c:\\games\\world_of_tanks\\", "v.0.9.15.1 build 582", true},
#else
      {"the folder in other letter case", "C:\\games\\World_of_Tanks\\", "v.0.9.15.1 build 582", false},
#endif
  };
  // The header has the same form in all three lists, so each is written, converted to the code
  // page of a list file and read back.
  for (TMadeList list : {mlCrashTanks, mlMapTanks, mlTrains}) {
    std::string bytes;
    Utf8ToSystemCodePage(MadeListText(list, made, SomePackages()), bytes);
    RListsHeader read;
    ASSERT_TRUE(ReadMadeListHeader(bytes, read));
    EXPECT_EQ(read.ProgramVersion, made.ProgramVersion);
    EXPECT_EQ(read.ClientVersion, made.ClientVersion);
    EXPECT_EQ(read.Made, made.Made);
    for (const auto& c : cases)
      EXPECT_EQ(HeaderFitsClient(read, c.clientDir, c.clientVersion), c.fits) << c.what;
  }
  // A client of unknown version, one whose texts hold a comma or a line
  // break, and a folder outside the code page: as the header writes them.
  const struct {
    std::string dir, version;
  } odd[] = {{dir, ""},
             {"C:\\a, b\\", "v.1, client 2, x"},
             {"C:\\x\r\ny\\", "v.1\nz"},
             {"C:\\\xE6\xBC\xA2\\", "v.1"}};
  // The writer replaces line breaks and loses characters outside the code page, so the header no
  // longer holds the original text. HeaderFitsClient has to treat the client's texts the same way
  // before comparing; a plain comparison would reject the very client the list was made for.
  for (const auto& o : odd) {
    RListsHeader h = made;
    h.ClientDir = o.dir;
    h.ClientVersion = o.version;
    std::string bytes;
    Utf8ToSystemCodePage(MadeListText(mlTrains, h, {}), bytes);
    RListsHeader read;
    ASSERT_TRUE(ReadMadeListHeader(bytes, read));
    EXPECT_TRUE(HeaderFitsClient(read, o.dir, o.version)) << o.dir;
    // The leniency must not go too far: a subfolder x of the same client folder is still another
    // folder.
    EXPECT_FALSE(HeaderFitsClient(read, o.dir + "x\\", o.version)) << o.dir;
  }
  // Stays empty throughout. The first read finds no marker, and the second accepts the marker
  // alone but has no lines to fill the fields from.
  RListsHeader none;
  EXPECT_FALSE(ReadMadeListHeader("# my list\r\nres\\packages\\a.pkg\r\n", none));
  EXPECT_TRUE(ReadMadeListHeader(std::string(kMadeListMarker) + " CrashTanks.cfg\r\n", none));
  EXPECT_FALSE(HeaderFitsClient(none, dir, "")) << "a header without its lines fits no client";
}

TEST_F(MakeLists, OneUserFolderPerClientFolder) {
  // The root must be checked before anything else, since without a user folder there is no path to
  // compare and the test is skipped.
  const std::string a = UserListsFolder("C:\\Games\\World_of_Tanks\\");
  if (UserListsRoot().empty()) GTEST_SKIP() << "no user folder here";
  EXPECT_EQ(a.rfind(UserListsRoot(), 0), 0u) << a;
  // The last part of the client folder followed by a dash. The name alone would not do: the client
  // on D: below has the same one and must still get a different folder.
  EXPECT_NE(a.find("World_of_Tanks-"), std::string::npos) << a;
  // A trailing backslash makes no difference, so both ways to write the client folder lead to the
  // same lists.
  EXPECT_EQ(a, UserListsFolder("C:\\Games\\World_of_Tanks"));
  EXPECT_NE(a, UserListsFolder("C:\\Games\\World_of_Tanks_EU\\"));
  EXPECT_NE(a, UserListsFolder("D:\\Games\\World_of_Tanks\\"));
#ifdef _WIN32
  EXPECT_TRUE(SameTextAZ(a, UserListsFolder("c:\\games\\WORLD_OF_TANKS\\"))) << "the same folder there";
#endif
  const std::string odd = UserListsFolder("C:\\Spiele\\W\xC3\xB6rld: of\\Tanks?*\\");
  // The search begins behind the root, because the root itself may hold a colon after a drive
  // letter.
  EXPECT_EQ(odd.find_first_of("?*:", UserListsRoot().size()), std::string::npos) << odd;
}

#ifndef _WIN32
// The base of the user's sets natively: XDG's rule (a relative value is
// ignored), then the home folder.
TEST(UserListsRoot, FollowsXdgDataHomeThenTheHomeFolder) {
  // Saves whether the variable was set as well as its value, since unset and empty are different
  // states to restore. The value is copied because a later setenv may invalidate the pointer from
  // getenv.
  const auto keep = [](const char* name) {
    const char* v = std::getenv(name);
    return std::pair<bool, std::string>(v != nullptr, v ? v : "");
  };
  const auto xdg = keep("XDG_DATA_HOME"), home = keep("HOME");
  const struct {
    const char* xdg;   // nullptr: unset
    const char* home;  // nullptr: unset
    const char* root;  // nullptr: the passwd entry's home + /.local/share/ashveil/lists/
  } cases[] = {
      {"/data", "/home/p", "/data/ashveil/lists/"},
      {"/data//", "/home/p", "/data/ashveil/lists/"},
      {"data", "/home/p", "/home/p/.local/share/ashveil/lists/"},
      {"", "/home/p", "/home/p/.local/share/ashveil/lists/"},
      {nullptr, "/home/p/", "/home/p/.local/share/ashveil/lists/"},
      {nullptr, "/", "/.local/share/ashveil/lists/"},
      {nullptr, "relative", nullptr},
      {nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " " + (c.home ? c.home : "(unset)"));
    // Setting or unsetting both variables for each case keeps the value of one case from reaching
    // the next.
    c.xdg ? setenv("XDG_DATA_HOME", c.xdg, 1) : unsetenv("XDG_DATA_HOME");
    c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
    const std::string root = UserListsRoot();
    if (c.root) {
      // Slashes at the end of either value are not doubled: /data// gives /data/ashveil/lists/,
      // and a home of / gives /.local/share/ashveil/lists/.
      EXPECT_EQ(root, c.root);
    } else {
      // Without a usable HOME the result depends on the user's passwd entry, so only its form can
      // be checked: empty, or an absolute path with the usual tail.
      EXPECT_TRUE(root.empty() || (root.rfind('/', 0) == 0 && root.find("/.local/share/ashveil/lists/") != std::string::npos))
          << root;
      EXPECT_EQ(root.find("relative"), std::string::npos) << root;
    }
  }
  // Puts the environment back for the tests that follow in this process. The checks above are
  // EXPECTs, which do not leave the test, so these lines are reached even after a failure.
  xdg.first ? setenv("XDG_DATA_HOME", xdg.second.c_str(), 1) : unsetenv("XDG_DATA_HOME");
  home.first ? setenv("HOME", home.second.c_str(), 1) : unsetenv("HOME");
}
#endif

// ---------------------------------------------------------------------------
// The real archive library on the generated client.

int32_t FailExtraction(TSevenZipCall call) {
  // A non-zero code makes the call fail, and 0 lets it proceed. The cast is needed because the
  // constant does not fit a positive int32_t.
  return call == TSevenZipCall::Extract ? static_cast<int32_t>(0x80004005u) : 0;
}

TEST_F(MakeLists, TheGeneratedClientThroughTheArchiveLibrary) {
  const std::string client = EnvPath("FIXTURE_CLIENT") + "\\";
  // The library path and the real opener both have to be in place before the first package is
  // opened; SetUp has left the fakes in OpenPkgArchive.
  SevenZipDllPath = EnvPath("SEVENZIP_LIBRARY");
  OpenPkgArchive = RealOpener();
  // Any extraction would fail: a directory read never needs one.
  SetSevenZipFaultHook(&FailExtraction);
  std::vector<RPkgDirectory> pkgs = FindClientPackages(client);
  ASSERT_TRUE(ReadPkgDirectories(pkgs, 2, [](size_t) { return true; }));
  SetSevenZipFaultHook(nullptr);
  const struct {
    const char* line;
    bool read;
    uint32_t crash;
    uint32_t refused;
    const char* problem;
  } expected[] = {
      {"res\\packages\\shared_content.pkg", true, 0, 0, ""},
      {"res\\packages\\vehicles_level_01.pkg", true, 12, 0, ""},
      {"res\\packages\\vehicles_level_02.pkg", true, 12, 0, ""},
      {"res\\packages\\vehicles_level_03.pkg", true, 0, 0, ""},  // no items
      {"res\\packages\\vehicles_level_04.pkg", true, 4, 0, ""},  // a damaged item: its directory is whole
      {"res\\packages\\vehicles_level_05.pkg", true, 7, 6, ""},  // escaping names
      {"res\\packages\\vehicles_level_06.pkg", false, 0, 0,
       "The package holds no items or could not be opened as a ZIP archive"},
      {"res\\packages\\vehicles_level_07.pkg", false, 0, 0, "Headers Error"},  // a damaged directory
      {"res\\packages\\vehicles_level_08.pkg", false, 0, 0, ""},               // a cut directory
  };
  // FindClientPackages returns the packages in name order, so the table can be compared by
  // position. The size check comes first, since the loop indexes expected with it.
  ASSERT_EQ(pkgs.size(), sizeof expected / sizeof expected[0]);
  for (size_t i = 0; i < pkgs.size(); ++i) {
    const auto& e = expected[i];
    SCOPED_TRACE(e.line);
    EXPECT_EQ(pkgs[i].ListLine, e.line);
    EXPECT_EQ(pkgs[i].Read, e.read) << pkgs[i].Problem;
    EXPECT_EQ(pkgs[i].CrashTankModels, e.crash);
    // In vehicles_level_05.pkg six of the seven tank models have escaping names: refused models
    // are included in the first number.
    EXPECT_EQ(pkgs[i].RefusedCrashTankModels, e.refused);
    if (e.read) {
      EXPECT_EQ(pkgs[i].Problem, "");
    } else {
      EXPECT_FALSE(pkgs[i].Problem.empty());
    }
    // An empty text in the table for an unread package means that the exact message is left open.
    // The check above still asks that there is one, as for vehicles_level_08.pkg.
    if (*e.problem) {
      EXPECT_EQ(pkgs[i].Problem, e.problem);
    }
  }
  const RPkgDirectory& shared = pkgs[0];
  ASSERT_EQ(shared.Groups.size(), 3u);
  // Checked by index, so the railway group has to come third of the three.
  EXPECT_EQ(shared.Groups[2].Folder, "content\\Railway");
  EXPECT_EQ(shared.Groups[2].NormalModels, 6u);
  EXPECT_EQ(shared.Groups[2].CrashModels, 3u);
}

#ifndef _WIN32
// A FIFO among the packages would hold its reader in open() for ever, and
// with it the end of the run (no stop could end the wait): it is a package
// that cannot be read, named as what it is.
TEST_F(MakeLists, AFifoAmongThePackagesIsReportedNotWaitedFor) {
  const std::string client = root_ + "client\\";
  const std::string pkgs = client + "res\\packages\\";
  ASSERT_TRUE(ForceDirectories(pkgs + "sub\\"));
  testing_scratch::MakeFifo(pkgs + "zz.pkg");
  testing_scratch::MakeFifo(pkgs + "sub\\aa.pkg");
  SevenZipDllPath = EnvPath("SEVENZIP_LIBRARY");
  // The fakes never touch the disk, so a FIFO could not block them. Only the real opener shows
  // whether a read waits.
  OpenPkgArchive = RealOpener();
  std::vector<RPkgDirectory> found = FindClientPackages(client);
  // Finding packages does not filter FIFOs out. They stay in the result so that the read can name
  // them as a problem instead of silently dropping them.
  ASSERT_EQ(found.size(), 2u);
  bool complete = false;
  ASSERT_TRUE(testing_scratch::EndsInTime(
      [&] { complete = ReadPkgDirectories(found, 2, [](size_t) { return true; }); },
      {pkgs + "zz.pkg", pkgs + "sub\\aa.pkg"}));
  // Packages that cannot be read do not make the run incomplete; false is for a stop asked for by
  // the callback.
  EXPECT_TRUE(complete);
  for (const RPkgDirectory& p : found) {
    SCOPED_TRACE(p.ListLine);
    EXPECT_FALSE(p.Read);
    EXPECT_EQ(p.Problem, "Cannot open file \"" + PathForMessage(p.PkgPath) +
                             "\". It is a FIFO (named pipe), not a regular file.");
  }
}
#endif

}  // namespace
}  // namespace ashveil
