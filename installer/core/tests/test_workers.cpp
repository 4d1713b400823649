// Package workers and patch rules against an in-memory package, so every
// branch of the worker frame can be reached without the archive library.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FakePkgArchive.h"
#include "ScratchFiles.h"
#include "UErrors.h"
#include "UFileUtils.h"
#include "UInstallRecord.h"
#include "URunState.h"
#include "UVUnpackPkg.h"

namespace ashveil {
namespace {

using namespace testing_support;

// Fixture that drives real package workers against packages held in memory. A test registers items
// with AddPackage, wraps the returned path in Entry, sets the global choices and calls Run, which
// returns once the workers have ended. It then compares the files under mods_, the global
// ProcessedFiles and the collected reports_. The choices are globals, so they must be set after
// SetUp, which resets them.
class Workers : public ::testing::Test {
 protected:
  // Also called by hand at the start of each case in the table-driven tests. That gives the case
  // an empty directory, a zero count and default choices, so a file saved by one case cannot
  // satisfy the checks of the next. Paths built from root_ or mods_ before such a call point at
  // the old directory.
  void SetUp() override {
    SetMainThread();
    // Static, so the number keeps rising across tests and repeated SetUp calls: workers_1,
    // workers_2 and so on, without reusing a name within one run.
    static int n = 0;
    root_ = testing_scratch::ScratchDir("workers_" + std::to_string(++n));
    ForceDirectories(root_ + "pkgs\\");
    // Only the path is set here. The folder is not made, so a test that needs it before the
    // workers run has to create it.
    mods_ = root_ + "res_mods\\1.0\\";
    UseFakePackages();
    reports_.clear();
    // Replaces the error window with a list. A test that installs its own handler loses it at the
    // next SetUp.
    ShowPkgErrorReport = [this](const std::string& t) { reports_.push_back(t); };
    OverwriteExisting = true;
    SelDPT = SelITS = SelCT = SelMEM = SelWCT = SelDCT = false;
    ProcessedFiles = 0;
  }

  // Registers a package file on disk (the worker checks that it exists) and its items.
  std::string AddPackage(const std::string& name, std::vector<FakeItem> items) {
    // The path is both the name of the stub file on disk and the key in Packages(), so an entry
    // must use exactly the returned string. Adding the same name again under the same root_
    // replaces the item list.
    const std::string path = root_ + "pkgs\\" + name;
    WriteText(path, "PK");
    Packages()[path].items = std::move(items);
    return path;
  }

  // With an empty list of fragments the items are not narrowed by path, as most tests here want.
  // FilesCount has to agree with the list, so it is derived from it.
  RPkgFiles Entry(const std::string& pkgPath, TStrArray files = {}) {
    RPkgFiles e;
    e.PkgPath = pkgPath;
    e.Files = files;
    e.FilesCount = static_cast<uint32_t>(files.size());
    return e;
  }

  // Runs the workers to their end, serving their hand-overs like the front end.
  // With a delay the main thread serves nothing at first: a worker's report
  // waits while the others go on saving.
  void Run(TModification mod, const std::vector<RPkgFiles>& entries, bool showErrors = true,
           std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    // Owns the workers until Run returns. The loop below ends only when each of them has finished,
    // so none is destroyed while still running.
    std::vector<std::unique_ptr<ThVUnpackPkg>> workers;
    for (const auto& e : entries) workers.push_back(StartPkgWorker(mod, e, mods_, showErrors));
    std::this_thread::sleep_for(delay);
    for (;;) {
      // The count is read before the workers are looked at. Something that happens between this
      // line and the wait then shows as a changed count and is not slept through; the 20 ms limit
      // bounds the wait in any case.
      const uint64_t ev = ThreadEventCount();
      bool busy = false;
      for (auto& w : workers) busy = busy || !w->Finished();
      // Runs after the Finished checks and before the exit test. When the last worker is seen as
      // finished, this pass still serves what it handed over before ending, so no report or count
      // is left behind.
      CheckSynchronize();
      if (!busy) break;
      WaitForThreadEvent(ev, std::chrono::milliseconds(20));
    }
  }

  // Both end in a backslash, so item paths are appended to them directly.
  std::string root_, mods_;
  std::vector<std::string> reports_;
};

// One crash model for each part the tank rules tell apart. The hull carries the longer extension,
// so .visual_processed is covered as well as .visual.
const char kHull[] = "vehicles\\russian\\R04_T-34\\crash\\T-34_hull.visual_processed";
const char kGun[] = "vehicles\\russian\\R04_T-34\\crash\\T-34_gun_01.visual";
const char kChassis[] = "vehicles\\russian\\R04_T-34\\crash\\T-34_chassis.visual";

TEST(WorkerKinds, PartAndFolderKinds) {
  // The part comes from the file name and needs a visual extension, in any case: hull.model gives
  // pkNone. The extension is that of the last name, so a folder called x.visual does not make
  // hull.txt a part. Slashes still let the part be found but not the folder, and a path with both
  // folders counts as normal: a\normal\crash\hull.visual gives fkNormal.
  struct {
    const char* path;
    uint8_t part;
    uint8_t folder;
  } cases[] = {
      {"vehicles\\a\\normal\\lod0\\Chassis.visual", pkChassis, fkNormal},
      {"vehicles\\a\\crash\\x_hull.VISUAL_PROCESSED", pkHull, fkCrash},
      {"vehicles\\a\\collision\\gun_turret.visual", pkGun, fkCollision},  // gun is tested before turret
      {"vehicles\\a\\Crash\\Turret_02.visual", pkTurret, fkCrash},
      {"vehicles\\a\\crash\\hull.model", pkNone, fkCrash},
      {"vehicles\\a\\crash\\wheel.visual", pkNone, fkCrash},
      {"crash\\hull.visual", pkHull, fkNone},  // the folder test needs a backslash before the name
      {"vehicles/a/crash/hull.visual", pkHull, fkNone},
      {"a\\normal\\crash\\hull.visual", pkHull, fkNormal},
      {"a\\x.visual\\hull.txt", pkNone, fkNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(GetPartKind(c.path), c.part);
    EXPECT_EQ(GetFolderKind(c.path), c.folder);
  }
}

TEST(WorkerKinds, ItemPathsThatCouldLeaveTheTarget) {
  // A name made only of dots and blanks is refused, such as "..", ".. ", ". ." or "...", while
  // dots next to other characters are fine, as in "..b" and "b..". Device names are refused as
  // folder or file, in any case, with an extension or trailing blank. They must match as a whole:
  // com7.visual fails, but console and com10.visual pass.
  struct {
    const char* path;
    bool safe;
  } cases[] = {
      {"vehicles\\a\\crash\\hull.visual", true},
      {"a\\..b\\c.visual", true},
      {"a\\b..\\c.visual", true},
      {"..\\x.visual", false},
      {"a\\..\\..\\x.visual", false},
      {"a/../x.visual", false},
      {"a\\.. \\x.visual", false},
      {"a\\. .\\x.visual", false},
      {"a\\...\\x.visual", false},
      {"\\x.visual", false},
      {"\\\\server\\share\\x.visual", false},
      {"\\\\?\\C:\\x.visual", false},
      {"C:\\x.visual", false},
      {"C:x.visual", false},
      {"a\\b.visual:stream", false},
      {"/etc/x.visual", false},
      {"vehicles\\crash\\nul.visual", false},
      {"vehicles\\CON\\x.visual", false},
      {"vehicles\\com7.visual", false},
      {"vehicles\\lpt1 .visual", false},
      {"vehicles\\console\\com10.visual", true},
      // The superscript digits one to three name ports too (UTF-8 here).
      {"vehicles\\COM\xC2\xB9.visual", false},
      {"vehicles\\lpt\xC2\xB2\\x.visual", false},
      {"vehicles\\com\xC2\xB3 .dds", false},
      {"vehicles\\com\xC2\xB4.visual", true},  // no port: superscript four
      {"vehicles\\com\xC2\xB9x.visual", true},
      // Control characters: the system would read another path than the one checked.
      {"vehicles\\a\x01\\x.visual", false},
      {"vehicles\\a\\x.visual\x1b[2J", false},
      {"vehicles\\a\\x\x7f.visual", false},
      {"vehicles\\a\tb\\x.visual", false},
      {"vehicles\\a\\x.visual\r\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsSafeItemPath(c.path), c.safe);
  }
  // A NUL ends the path for the system: "a\\..\\..\\" would be all it sees.
  using namespace std::string_literals;
  // The s suffix keeps the bytes behind the NUL. Without it the second string below would shrink
  // to vehicles\crash\hull.visual, a path that is accepted, and the check would test nothing.
  EXPECT_FALSE(IsSafeItemPath("vehicles\\..\0\\x.visual"s));
  EXPECT_FALSE(IsSafeItemPath("vehicles\\crash\\hull.visual\0"s));
}

TEST_F(Workers, CrashTanksHullWithDestroyedAndInsideChoices) {
  // One reference for each outcome: the first becomes the destroyed-tank texture, the second the
  // inside texture, and the third stays. The same data is stored under normal and collision, so
  // only the folder can explain why those copies are not taken.
  const std::string hull = Model({Shader(), Texture("vehicles/russian/T-34/hull_01.dds"),
                                  Texture("vehicles/russian/T-34/Hull_Inside_01.dds"),
                                  Texture("vehicles/russian/T34_inside/x.dds")});
  const std::string pkg =
      AddPackage("t34.pkg", {{"vehicles\\russian\\R04_T-34\\crash\\", true, ""},
                             {kHull, false, hull},
                             {"vehicles\\russian\\R04_T-34\\normal\\T-34_hull.visual", false, hull},
                             {"vehicles\\russian\\R04_T-34\\collision\\T-34_hull.visual", false, hull}});
  SelDPT = SelITS = true;
  Run(TModification::CrashTanks, {Entry(pkg)});
  EXPECT_TRUE(reports_.empty());
  // The package also holds an entry for the crash folder itself. It is neither saved nor counted,
  // which leaves the hull as the single processed file.
  EXPECT_EQ(ProcessedFiles, 1);
  // The new shader name is padded to the length of the old one: PBS_tank_crash.fx has 17
  // characters and PBS_tank.fx has 11, so six NUL bytes follow.
  const std::string expected =
      Model({std::string("shaders/std_effects/PBS_tank.fx") + std::string(6, '\0'),
             Rewritten("vehicles/russian/T-34/hull_01.dds", "vehicles/tank_crash.dds"),
             Rewritten("vehicles/russian/T-34/Hull_Inside_01.dds", "vehicles/inside_crash.dds"),
             // A folder named _inside keeps the string from the destroyed-tank texture, but
             // the inside rule only looks at file names: the reference stays as it was.
             Texture("vehicles/russian/T34_inside/x.dds")});
  EXPECT_EQ(ReadText(mods_ + kHull), expected);
  // Normal and collision models of tanks are never taken.
  EXPECT_FALSE(FileExists(mods_ + "vehicles\\russian\\R04_T-34\\normal\\T-34_hull.visual"));
  EXPECT_FALSE(FileExists(mods_ + "vehicles\\russian\\R04_T-34\\collision\\T-34_hull.visual"));
}

TEST_F(Workers, CrashTanksChoicesPerPartKind) {
  // Holds something for every choice, so what changes depends on the part and the choices alone. A
  // model in which nothing is replaced is not written and not counted: a gun with only SelITS set
  // leaves no file and a count of 0.
  const std::string body = Model({Shader(), Texture("vehicles/a/Tank_Inside_01.dds"),
                                  Texture("vehicles/a/track_L.dds"), Texture("vehicles/a/body.dds")});
  struct {
    const char* name;
    const char* item;
    bool dpt, its, ct;
    bool saved;
  } cases[] = {
      {"gun with inside only: untouched", kGun, false, true, false, false},
      {"hull with inside only", kHull, false, true, false, true},
      {"chassis with destroyed only: shader stays, not saved", kChassis, true, false, false, false},
      {"chassis with tracks", kChassis, true, false, true, true},
      {"gun with destroyed", kGun, true, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before AddPackage and the choices, since it moves root_ and clears the flags.
    SetUp();
    const std::string pkg = AddPackage("p.pkg", {{c.item, false, body}});
    SelDPT = c.dpt;
    SelITS = c.its;
    SelCT = c.ct;
    Run(TModification::CrashTanks, {Entry(pkg)});
    EXPECT_TRUE(reports_.empty());
    EXPECT_EQ(FileExists(mods_ + c.item), c.saved);
    EXPECT_EQ(ProcessedFiles, c.saved ? 1 : 0);
    if (!c.saved) continue;
    const std::string out = ReadText(mods_ + c.item);
    // True when the old shader name is gone. The chassis keeps it even with SelDPT set, so in the
    // case with tracks only the track texture differs from the input.
    const bool shaderReplaced = out.find("PBS_tank_crash.fx") == std::string::npos;
    // Wrapping the item in a string compares the text and not the addresses of two arrays.
    EXPECT_EQ(shaderReplaced, c.dpt && std::string(c.item) != kChassis);
    EXPECT_EQ(out.find(Rewritten("vehicles/a/Tank_Inside_01.dds", "vehicles/inside_crash.dds")) !=
                  std::string::npos,
              c.its && std::string(c.item) == kHull);
    EXPECT_EQ(out.find(Rewritten("vehicles/a/track_L.dds", "vehicles/track_crash.dds")) != std::string::npos,
              c.ct && std::string(c.item) == kChassis);
  }
}

TEST_F(Workers, TrainsSplitCrashedAndWholeTextures) {
  const std::string carriage =
      Model({Texture("content/Trains/wagon_crash.dds"), Texture("content/Trains/wagon_01.dds")});
  const char* item = "content\\Trains\\wagon\\normal\\lod0\\wagon.visual";
  // The two choices are independent. wagon_crash.dds follows SelDCT and wagon_01.dds follows
  // SelWCT, although both sit in one model from a normal folder. With only one of them set, the
  // other reference must come through unchanged.
  struct {
    bool wct, dct;
    std::string crashRef, wholeRef;
  } cases[] = {
      {true, true, Rewritten("content/Trains/wagon_crash.dds", "content/train_crash.dds"),
       Rewritten("content/Trains/wagon_01.dds", "content/train_map.dds")},
      {true, false, Texture("content/Trains/wagon_crash.dds"),
       Rewritten("content/Trains/wagon_01.dds", "content/train_map.dds")},
      {false, true, Rewritten("content/Trains/wagon_crash.dds", "content/train_crash.dds"),
       Texture("content/Trains/wagon_01.dds")},
  };
  for (const auto& c : cases) {
    SetUp();
    const std::string pkg = AddPackage("trains.pkg", {{item, false, carriage}});
    SelWCT = c.wct;
    SelDCT = c.dct;
    Run(TModification::Trains, {Entry(pkg)});
    EXPECT_EQ(ReadText(mods_ + item), Model({c.crashRef, c.wholeRef}));
  }
}

TEST_F(Workers, MapTanksTakeNormalAndCrashFoldersOnly) {
  // The same data in four places. The .model and .visual files under normal and crash are patched
  // alike, while the one under collision and the one directly in truck are left out, which gives a
  // count of 2.
  const std::string model = Model({Texture("content/MilitaryEquipment/truck.dds")});
  const std::string pkg =
      AddPackage("map.pkg", {{"content\\Military\\truck\\normal\\truck.model", false, model},
                             {"content\\Military\\truck\\crash\\truck.visual", false, model},
                             {"content\\Military\\truck\\collision\\truck.visual", false, model},
                             {"content\\Military\\truck\\truck.visual", false, model}});
  Run(TModification::MapTanks, {Entry(pkg)});
  const std::string expected =
      Model({Rewritten("content/MilitaryEquipment/truck.dds", "content/tank_map.dds")});
  EXPECT_EQ(ReadText(mods_ + "content\\Military\\truck\\normal\\truck.model"), expected);
  EXPECT_EQ(ReadText(mods_ + "content\\Military\\truck\\crash\\truck.visual"), expected);
  EXPECT_FALSE(FileExists(mods_ + "content\\Military\\truck\\collision\\truck.visual"));
  EXPECT_FALSE(FileExists(mods_ + "content\\Military\\truck\\truck.visual"));
  EXPECT_EQ(ProcessedFiles, 2);
}

TEST_F(Workers, ListedFragmentsAndExistingTargets) {
  const std::string model = Model({Texture("content/a/b.dds")});
  const std::string pkg = AddPackage("m.pkg", {{"content\\Tanks\\KV\\normal\\a.visual", false, model},
                                               {"content\\Trucks\\normal\\b.visual", false, model}});
  // Only items whose path holds a listed fragment (any case).
  Run(TModification::MapTanks, {Entry(pkg, {"tanks\\kv"})});
  EXPECT_TRUE(FileExists(mods_ + "content\\Tanks\\KV\\normal\\a.visual"));
  EXPECT_FALSE(FileExists(mods_ + "content\\Trucks\\normal\\b.visual"));

  // With OverwriteExisting false an existing target is neither extracted nor touched.
  WriteText(mods_ + "content\\Tanks\\KV\\normal\\a.visual", "mine");
  // The first run already extracted this item, so the counter is cleared. Zero after the next run
  // then proves the existing file was noticed before any unpacking.
  Packages()[pkg].extracts = 0;
  OverwriteExisting = false;
  Run(TModification::MapTanks, {Entry(pkg, {"tanks\\kv"})});
  EXPECT_EQ(Packages()[pkg].extracts, 0);
  EXPECT_EQ(ReadText(mods_ + "content\\Tanks\\KV\\normal\\a.visual"), "mine");

  OverwriteExisting = true;
  // Same package and target as before; only the flag differs, so the changed content shows that
  // the flag alone protected the file.
  Run(TModification::MapTanks, {Entry(pkg, {"tanks\\kv"})});
  EXPECT_NE(ReadText(mods_ + "content\\Tanks\\KV\\normal\\a.visual"), "mine");
}

TEST_F(Workers, ErrorReports) {
  const std::string good = Model({Texture("content/a/b.dds")});
  // Length byte 200 runs past the end of the data: malformed.
  std::string bad = "<root>";
  bad += static_cast<char>(200);
  // The NULs are built by count because a plain literal would end at the first one. The whole text
  // is 45 bytes long, far less than the 200 announced.
  bad += std::string(3, '\0') + "diffuseMapcontent/x.dds" + std::string(12, ' ');

  struct {
    const char* name;
    std::vector<FakeItem> items;
    bool packageOnDisk;
    bool failOpen;
    // Only the beginning of a report is fixed. For the last two cases it stops after "Message: ",
    // leaving the wording open.
    std::string expectedStart;
    int saved;
  } cases[] = {
      {"missing package",
       {},
       false,
       false,
       "File: None\r\nType: Exception\r\nMessage: Package not found!",
       0},
      {"open fails", {}, true, true, "File: None\r\nType: Exception\r\nMessage: Unspecified error", 0},
      {"malformed model data after a good one",
       {{"content\\a\\normal\\1.visual", false, good},
        {"content\\a\\normal\\2.visual", false, bad},
        {"content\\a\\normal\\3.visual", false, good}},
       true,
       false,
       "File: content\\a\\normal\\2.visual\r\nType: ERangeError\r\nMessage: ",
       1},
      {"item leaving the target",
       {{"content\\..\\..\\normal\\evil.visual", false, good}},
       true,
       false,
       "File: content\\..\\..\\normal\\evil.visual\r\nType: Exception\r\nMessage: ",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::string pkg = root_ + "pkgs\\x.pkg";
    if (c.packageOnDisk) pkg = AddPackage("x.pkg", c.items);
    // Indexing creates an entry when there is none, so the erase has to come after it. The missing
    // package then exists neither on disk nor in the map.
    Packages()[pkg].failOpen = c.failOpen;
    if (!c.packageOnDisk) Packages().erase(pkg);
    Run(TModification::MapTanks, {Entry(pkg)});
    ASSERT_EQ(reports_.size(), 1u);
    // Messages show the system's own form of a path.
    EXPECT_EQ(reports_[0].rfind(NativePath("Pkg: " + pkg + "\r\n" + c.expectedStart), 0), 0u) << reports_[0];
    // An error ends the package at that item but keeps what came before. In the malformed case
    // item 1 is saved, item 2 is reported and item 3 is not reached, hence 1.
    EXPECT_EQ(ProcessedFiles, c.saved);
  }
  EXPECT_FALSE(FileExists(root_ + "evil.visual"));
  EXPECT_FALSE(FileExists(root_ + "res_mods\\evil.visual"));
}

// A package line too long for any path (LoadPkgList keeps its start and end
// only) is reported as such, and nothing is opened: not even a package on
// disk whose name those ends happen to give.
TEST_F(Workers, APackageLineTooLongIsReportedAndNothingOpened) {
  const std::string pkg = AddPackage("x.pkg", {{"content\\a\\normal\\1.visual", false, Model({Texture("content/a/b.dds")})}});
  Packages()[pkg].failOpen = true;  // an open would be reported as a failed one
  RPkgFiles entry = Entry(pkg);
  entry.LineTooLong = true;
  Run(TModification::MapTanks, {entry});
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0], NativePath("Pkg: " + pkg + "\r\n") +
                             "File: None\r\nType: Exception\r\nMessage: The package line is longer than 64 KiB: no "
                             "package has such a path.");
  EXPECT_EQ(Packages()[pkg].extracts, 0);
  EXPECT_EQ(ProcessedFiles, 0);
}

// A failed save ends the worker as if it had stopped there, even while the
// main thread has not shown its report yet: nothing it met afterwards is
// saved or reported.
TEST_F(Workers, FailedSaveStopsThePackageAndIsReportedAsIO) {
  const std::string model = Model({Texture("content/a/b.dds")});
  std::string bad = "<root>";  // length byte 200 runs past the end: malformed
  bad += static_cast<char>(200);
  bad += std::string(3, '\0') + "diffuseMapcontent/x.dds" + std::string(12, ' ');
  // Its folder content\a is occupied by a plain file further down, so this save fails while the
  // items under content\b could succeed.
  const FakeItem blocked{"content\\a\\normal\\1.visual", false, model};
  const auto good = [&](int i) {
    return FakeItem{"content\\b\\normal\\" + std::to_string(i) + ".visual", false, model};
  };
  struct {
    const char* name;
    std::vector<FakeItem> items;
    int saved;
  } cases[] = {
      {"first save fails, then a good item", {blocked, good(2)}, 0},
      {"first save fails, then malformed data", {blocked, {"content\\b\\normal\\3.visual", false, bad}}, 0},
      {"saves that succeed, then one that fails", {good(1), good(2), good(3), blocked, good(4)}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::vector<FakeItem> items = c.items;
    // Work behind the failure, numbered from 100 to stay clear of items 1 to 4. It gives a worker
    // that failed to stop plenty of files to save by mistake.
    for (int i = 0; i < 48; ++i) items.push_back(good(100 + i));
    const std::string pkg = AddPackage("s.pkg", items);
    // A file where the blocked target's folder must go makes its save fail.
    WriteText(mods_ + "content\\a", "not a folder");
    // For 100 ms nothing is served, so the worker can run on past the failed save before its
    // report is shown. Without the delay the report might be served at once, and a late stop could
    // go unnoticed.
    Run(TModification::MapTanks, {Entry(pkg)}, true, std::chrono::milliseconds(100));
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0], NativePath("Pkg: " + pkg + "\r\nFile: content\\a\\normal\\1.visual\r\n") +
                               "Type: I/O\r\nMessage: Unable to save file!");
    EXPECT_EQ(ProcessedFiles, c.saved);
    // Checked against the disk as well as the count. In the third case items 1, 2 and 3 are there,
    // while the blocked one, item 4 and the 48 extra ones are not.
    int onDisk = 0;
    for (const FakeItem& item : items) onDisk += FileExists(mods_ + item.path) ? 1 : 0;
    EXPECT_EQ(onDisk, c.saved);
    EXPECT_FALSE(FileExists(mods_ + "content\\b\\normal\\100.visual"));
  }
}

// The error display itself fails while a save's failure is shown: the worker
// reports that error for the same item and ends; nothing later is saved.
TEST_F(Workers, AFailingErrorDisplayEndsTheWorker) {
  const std::string model = Model({Texture("content/a/b.dds")});
  std::vector<FakeItem> items = {{"content\\a\\normal\\1.visual", false, model}};
  for (int i = 0; i < 40; ++i)
    items.push_back({"content\\b\\normal\\" + std::to_string(i) + ".visual", false, model});
  const std::string pkg = AddPackage("t.pkg", items);
  WriteText(mods_ + "content\\a", "not a folder");
  // Stores the text before throwing, so the failed display still leaves a trace. It also throws
  // for the second report, and exactly two entries show that this does not start a chain of
  // further reports.
  ShowPkgErrorReport = [this](const std::string& t) {
    reports_.push_back(t);
    throw std::runtime_error("the window is gone");
  };
  Run(TModification::MapTanks, {Entry(pkg)});
  ASSERT_EQ(reports_.size(), 2u);
  EXPECT_NE(reports_[0].find("Type: I/O\r\n"), std::string::npos) << reports_[0];
  EXPECT_EQ(reports_[1], NativePath("Pkg: " + pkg + "\r\nFile: content\\a\\normal\\1.visual\r\n") +
                             "Type: Exception\r\nMessage: the window is gone");
  EXPECT_EQ(ProcessedFiles, 0);
  // Not even the folder of the later items may appear.
  EXPECT_FALSE(DirectoryExists(mods_ + "content\\b"));
}

// An item that comes twice in a package: without overwriting, the second one
// finds the first one's file, even while that save still waits its turn.
TEST_F(Workers, AnItemThatComesTwiceIsSkippedWithoutOverwriting) {
  // The texture names differ by one letter, so the models differ by one byte. Patching keeps the
  // length, so the size of the saved file tells which item it came from.
  const std::string first = Model({Texture("content/a/first.dds")});
  const std::string second = Model({Texture("content/a/second.dds")});
  for (const bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite ? "overwrite" : "keep existing");
    SetUp();
    const std::string pkg = AddPackage("d.pkg", {{"content\\a\\normal\\x.visual", false, first},
                                                 {"content\\a\\normal\\x.visual", false, second}});
    OverwriteExisting = overwrite;
    // The 200 ms delay lets the worker meet the second item while the first save may still be
    // waiting. Keeping gives one extraction, one save and the first size; overwriting gives two,
    // two and the second size.
    Run(TModification::MapTanks, {Entry(pkg)}, true, std::chrono::milliseconds(200));
    EXPECT_TRUE(reports_.empty());
    EXPECT_EQ(ProcessedFiles, overwrite ? 2 : 1);
    EXPECT_EQ(Packages()[pkg].extracts, overwrite ? 2 : 1);
    // Both models point at the same texture once patched: the bytes tell them apart by length.
    EXPECT_EQ(ReadText(mods_ + "content\\a\\normal\\x.visual").size(), (overwrite ? second : first).size());
  }
}

TEST_F(Workers, ItemsLargerThanTheBoundArePackageErrors) {
  const std::string model = Model({Texture("content/a/b.dds")});
  // The smallest size that must be refused. The bound itself is allowed, as the last part of this
  // test shows.
  const uint64_t over = kMaxItemBytes + 1;
  struct {
    const char* name;
    uint64_t declared;  // 0: the data's own size
    uint64_t produced;  // 0: the data itself
    int extracts;
  } cases[] = {
      // Refused before anything is unpacked.
      {"declared too large", over, 0, 0},
      // A package that claims a small item but unpacks more: refused at the bound.
      {"declared small, unpacks more", 100, kMaxItemBytes + (1 << 20), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const std::string pkg = AddPackage("big.pkg", {{"content\\a\\normal\\big.visual", false, model},
                                                   {"content\\a\\normal\\next.visual", false, model}});
    // Index 0 is big.visual. next.visual keeps its real size and would be saved if the worker went
    // on, so a count of 0 also shows that the error ends the package.
    if (c.declared) Packages()[pkg].declaredSize[0] = c.declared;
    if (c.produced) Packages()[pkg].producedSize[0] = c.produced;
    Run(TModification::MapTanks, {Entry(pkg)});
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_NE(reports_[0].find(
                  NativePath("File: content\\a\\normal\\big.visual\r\nType: Exception\r\n") +
                  "Message: Item is larger than 64 MiB: " + NativePath("content\\a\\normal\\big.visual")),
              std::string::npos)
        << reports_[0];
    // Tells the two checks apart: the declared size is tested before unpacking (0 extractions),
    // the produced size during it (1). The second case declares 100 bytes and yields 1 MiB more
    // than the bound.
    EXPECT_EQ(Packages()[pkg].extracts, c.extracts);
    EXPECT_EQ(ProcessedFiles, 0);
  }
  // An item of exactly the bound is taken.
  SetUp();
  std::string exact = model;
  // Blanks fill the model up to the bound and leave its texture reference intact, so the item
  // still has something to patch and is counted.
  exact.resize(static_cast<size_t>(kMaxItemBytes), ' ');
  const std::string pkg = AddPackage("exact.pkg", {{"content\\a\\normal\\exact.visual", false, exact}});
  Run(TModification::MapTanks, {Entry(pkg)});
  EXPECT_TRUE(reports_.empty());
  EXPECT_EQ(ProcessedFiles, 1);
}

TEST_F(Workers, LongPathsAreCutInReports) {
  const std::string model = Model({Texture("content/a/b.dds")});
  // The ".." makes the worker refuse the item, which is what puts its name of over 100000
  // characters into a report. The report has to stay under 2000 bytes, with a marker where the
  // middle was cut.
  const std::string longName = "content\\..\\" + std::string(100000, 'x') + "\\normal\\evil.visual";
  const std::string pkg = AddPackage("long.pkg", {{longName, false, model}});
  Run(TModification::MapTanks, {Entry(pkg)});
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_LT(reports_[0].size(), 2000u);
  EXPECT_NE(reports_[0].find(" [...] "), std::string::npos);
  // Start and end of the name stay readable.
  EXPECT_NE(reports_[0].find(NativePath("File: content\\..\\xxx")), std::string::npos) << reports_[0];
  EXPECT_NE(reports_[0].find(NativePath("xxx\\normal\\evil.visual\r\n")), std::string::npos);
}

#ifndef _WIN32
TEST_F(Workers, SavesNeverFollowLinksInTheTarget) {
  const std::string model = Model({Texture("content/a/b.dds")});
  const std::string outside = root_ + "outside\\";
  ForceDirectories(outside);
  WriteText(outside + "victim.visual", "keep");
  struct {
    const char* name;
    // Each case puts the link at another depth. Followed, the first would create outside\a, the
    // second outside\normal, and the third would overwrite victim.visual; the checks at the end
    // look for exactly these traces.
    const char* linkAt;  // below the target folder
    const char* linkTo;  // below root_
    const char* item;
  } cases[] = {
      {"linked top folder", "content", "outside", "content\\a\\normal\\1.visual"},
      {"linked subfolder", "content\\a", "outside", "content\\a\\normal\\1.visual"},
      {"linked model file", "content\\a\\normal\\victim.visual", "outside\\victim.visual",
       "content\\a\\normal\\victim.visual"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // SetUp has moved root_, so the link's destination is made anew for each case.
    ForceDirectories(root_ + "outside\\");
    WriteText(root_ + "outside\\victim.visual", "keep");
    const std::string link = mods_ + c.linkAt;
    // Creates the real folders above the link: just mods_ for the first case, content\a\normal for
    // the third.
    ForceDirectories(ExtractFilePath(link));
    // A relative link target is resolved from the folder that holds the link, so it is made
    // absolute to be sure it points at outside.
    const std::string linkTo = std::filesystem::absolute(NativePath(root_ + c.linkTo)).string();
    ASSERT_EQ(symlink(linkTo.c_str(), NativePath(link).c_str()), 0);
    const std::string pkg = AddPackage("l.pkg", {{c.item, false, model}});
    Run(TModification::MapTanks, {Entry(pkg)});
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_NE(reports_[0].find("Message: Unable to save file!"), std::string::npos) << reports_[0];
    EXPECT_EQ(ProcessedFiles, 0);
    EXPECT_EQ(ReadText(root_ + "outside\\victim.visual"), "keep");
    EXPECT_FALSE(DirectoryExists(root_ + "outside\\normal"));
    EXPECT_FALSE(DirectoryExists(root_ + "outside\\a"));
  }
}
#endif

TEST_F(Workers, ErrorsStaySilentWhenNotShownAndOtherWorkersGoOn) {
  const std::string model = Model({Texture("content/a/b.dds")});
  const std::string good = AddPackage("good.pkg", {{"content\\a\\normal\\1.visual", false, model}});
  const std::string empty = AddPackage("empty.pkg", {});
  // The missing package comes first and fails, the empty one has nothing to do, and the good one
  // still saves its file. With showErrors false the failure leaves no report.
  Run(TModification::MapTanks, {Entry(root_ + "pkgs\\missing.pkg"), Entry(empty), Entry(good)}, false);
  EXPECT_TRUE(reports_.empty());
  EXPECT_EQ(ProcessedFiles, 1);
}

TEST_F(Workers, ManyWorkersSavingAtOnceCountEveryFile) {
  const std::string model = Model({Texture("content/a/b.dds")});
  std::vector<RPkgFiles> entries;
  // Each package has its own folder, p0 to p15, so no two workers share a target and the expected
  // total is exactly 16 * 20 = 320.
  for (int p = 0; p < 16; ++p) {
    std::vector<FakeItem> items;
    for (int i = 0; i < 20; ++i)
      items.push_back(
          {"content\\p" + std::to_string(p) + "\\normal\\" + std::to_string(i) + ".visual", false, model});
    entries.push_back(Entry(AddPackage("p" + std::to_string(p) + ".pkg", items)));
  }
  // Workers count their own saves: a count lost between threads shows here.
  Run(TModification::MapTanks, entries);
  EXPECT_EQ(ProcessedFiles, 16 * 20);
  EXPECT_TRUE(reports_.empty());
  for (int p = 0; p < 16; ++p)
    EXPECT_TRUE(FileExists(mods_ + "content\\p" + std::to_string(p) + "\\normal\\19.visual"));
}

// One item in several packages: the workers save the same targets at the same
// time. Each file ends as one package's whole patched file, never a mix, and
// the install record lists what is on disk and keeps no copy of a file the
// installer itself wrote in this run.
TEST_F(Workers, TheSameTargetFromSeveralPackagesEndsWholeAndRecorded) {
  const int kPackages = 6;
  const int kItems = 40;
  const auto itemPath = [](int i) { return "content\\same\\normal\\" + std::to_string(i) + ".visual"; };
  // The variants differ in length (trailing blanks), so a file tells which one it is.
  const auto variant = [](int p) { return Model({Texture("content/a/b.dds")}) + std::string(4096 * (p + 1), ' '); };
  std::vector<std::string> patched;
  // Runs each variant alone first to get its patched form without any competition. These six texts
  // are the only contents accepted later.
  for (int p = 0; p < kPackages; ++p) {
    SetUp();
    Run(TModification::MapTanks, {Entry(AddPackage("v.pkg", {{itemPath(0), false, variant(p)}}))});
    patched.push_back(ReadText(mods_ + itemPath(0)));
    ASSERT_FALSE(patched.back().empty());
  }
  // The order in which threads meet differs from run to run, so three rounds give a clash more
  // chances to show.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    SetUp();
    std::vector<RPkgFiles> entries;
    for (int p = 0; p < kPackages; ++p) {
      std::vector<FakeItem> items;
      for (int i = 0; i < kItems; ++i) items.push_back({itemPath(i), false, variant(p)});
      entries.push_back(Entry(AddPackage("s" + std::to_string(p) + ".pkg", items)));
    }
    // SetUp only names this folder, so it is created before the record is opened on it.
    ForceDirectories(mods_);
    OpenInstallRecord(mods_);
    Run(TModification::MapTanks, entries);
    // Closed after the workers have ended and before loading, so the record read back covers the
    // whole run.
    CloseInstallRecord();
    EXPECT_TRUE(reports_.empty());
    // Every save counts, including one that replaces another package's file: 6 * 40 = 240 for only
    // 40 files on disk.
    EXPECT_EQ(ProcessedFiles, kPackages * kItems);
    TRecordData record;
    ASSERT_TRUE(LoadInstallRecord(mods_, record));
    EXPECT_TRUE(record.backups.empty()) << record.backups.size() << " copies, the first of "
                                        << record.backups.front().path;
    for (int i = 0; i < kItems; ++i) {
      const std::string text = ReadText(mods_ + itemPath(i));
      // A file with parts of two variants equals none of the six texts, whatever its length.
      EXPECT_NE(std::find(patched.begin(), patched.end(), text), patched.end())
          << itemPath(i) << ": " << text.size() << " bytes";
      // The map is keyed by the form that Key returns, so the raw item path must go through it.
      const auto listed = record.files.find(TRecordData::Key(itemPath(i)));
      // Asserted and not just expected, because the lines below read through the iterator.
      ASSERT_NE(listed, record.files.end()) << itemPath(i);
      // The entry must describe the save that came last. If recording and saving could interleave
      // between workers, it might hold another package's size or hash; the lengths differ by at
      // least 4096 bytes, so the size already shows this, and the hash confirms the content.
      EXPECT_EQ(listed->second.size, text.size()) << itemPath(i);
      EXPECT_TRUE(listed->second.hash == Sha256Of(text.data(), text.size())) << itemPath(i);
    }
  }
}

}  // namespace
}  // namespace ashveil
