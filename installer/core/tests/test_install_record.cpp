// The install record, its backups, the uninstall, the content hash and the
// run log, on scratch folders. Times and bytes are checked with the standard
// library's own file functions, not the code under test.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FakePkgArchive.h"
#include "ScratchFiles.h"
#include "UBinaryOps.h"
#include "UDDSCreate.h"
#include "UDigest.h"
#include "UErrors.h"
#include "UFileUtils.h"
#include "UInstallRecord.h"
#include "URunLog.h"
#include "output/UWotmod.h"
#include "record/URecordInternal.h"

namespace ashveil {
namespace {

namespace fs = std::filesystem;
using testing_scratch::OsPath;
using testing_support::ReadText;
using testing_support::WriteText;

// The tests below build their expected hashes with this helper, so it proves nothing by itself;
// KnownVectors ties it to fixed digests.
std::string HashText(const std::string& bytes) {
  return Sha256Text(Sha256Of(bytes.data(), bytes.size()));
}

std::string IssuesText(const TUninstallResult& r) {
  std::string t;
  for (const RUninstallIssue& i : r.issues) t += std::to_string(static_cast<int>(i.kind)) + " " + i.path + "\n";
  return t;
}

// -- SHA-256 --

TEST(Digest, KnownVectors) {
  // The lengths matter: 0, 3, 56 and 1000000 bytes. With 56 bytes the padding and the 8-byte
  // length no longer fit into the first 64-byte block, so a second block is needed; the long input
  // runs through thousands of blocks.
  const struct {
    std::string input;
    const char* expected;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    EXPECT_EQ(HashText(c.input), c.expected);
    // The expected text is also parsed back and compared as raw bytes, so a formatter and a parser
    // that share the same mistake cannot hide it.
    TSha256 back;
    ASSERT_TRUE(ParseSha256Text(c.expected, back));
    EXPECT_EQ(back, Sha256Of(c.input.data(), c.input.size()));
  }
}

TEST(Digest, TextThatIsNoHashIsRefused) {
  TSha256 d;
  // Each text breaks the form of 64 hex digits in its own way: empty, far too short, one digit
  // short (63), one digit too many (65), and the right length with a 'g' in front.
  for (const char* t : {"", "abc", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b85",
                        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b8555",
                        "g3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"})
    EXPECT_FALSE(ParseSha256Text(t, d)) << t;
}

TEST(Digest, SeveralThreadsAtOnce) {
  const std::string data(200000, 'x');
  const std::string expected = HashText(data);
  // The threads just count mismatches and the check happens once after the joins. The expected
  // hash was taken before any thread started, so state shared between calls to the hash would show
  // up among the 160 results as a difference.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i)
        if (HashText(data) != expected) ++wrong;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// -- the record's text --

// The table a run keeps its written files and made folders in: thousands
// of entries (past its first growth), erased and noted again, one entry per
// key whatever the letter case on Windows, the target folder itself, a path
// longer than a chunk; and the record's text with them reads back the same.
TEST(RecordPathTable, FindsWhatWasNotedAndNothingElse) {
  using record::TPathTable;
  TPathTable table;
  const auto facts = [](uint64_t n) {
    TPathTable::TFile f;
    f.size = n;
    f.mtime = static_cast<int64_t>(n) * 7;
    f.hash = Sha256Of(&n, sizeof n);
    return f;
  };
  const auto pathOf = [](size_t n) {
    return "vehicles\\nation" + std::to_string(n % 7) + "\\Tank" + std::to_string(n) + "\\lod0\\Hull.model";
  };
  constexpr size_t kCount = 5000;
  for (size_t n = 0; n < kCount; ++n) table.Put(pathOf(n), facts(n));
  ASSERT_EQ(table.Size(), kCount);
  for (size_t n = 0; n < kCount; n += 97) {
    const TPathTable::TFile* f = table.Find(TRecordData::Key(pathOf(n)));
    ASSERT_NE(f, nullptr) << n;
    EXPECT_EQ(f->size, n);
    EXPECT_EQ(f->hash, facts(n).hash);
  }
  EXPECT_EQ(table.Find(TRecordData::Key(pathOf(kCount))), nullptr);
  // Every other one erased, then noted again with other facts.
  for (size_t n = 0; n < kCount; n += 2) EXPECT_TRUE(table.Erase(TRecordData::Key(pathOf(n))));
  EXPECT_FALSE(table.Erase(TRecordData::Key(pathOf(0))));
  EXPECT_EQ(table.Size(), kCount / 2);
  EXPECT_EQ(table.Find(TRecordData::Key(pathOf(10))), nullptr);
  ASSERT_NE(table.Find(TRecordData::Key(pathOf(11))), nullptr);
  for (size_t n = 0; n < kCount; n += 4) table.Put(pathOf(n), facts(n + 1));
  EXPECT_EQ(table.Size(), kCount / 2 + kCount / 4);
  ASSERT_NE(table.Find(TRecordData::Key(pathOf(8))), nullptr);
  EXPECT_EQ(table.Find(TRecordData::Key(pathOf(8)))->size, 9u);
  // Noted again: replaced, not added.
  table.Put(pathOf(11), facts(1234));
  EXPECT_EQ(table.Size(), kCount / 2 + kCount / 4);
  EXPECT_EQ(table.Find(TRecordData::Key(pathOf(11)))->size, 1234u);
  // The same file by another letter case: one entry on Windows, two natively.
  table.Put("Vehicles\\Case\\A.model", facts(1));
  table.Put("vehicles\\case\\a.model", facts(2));
#ifdef _WIN32
  EXPECT_EQ(table.Size(), kCount / 2 + kCount / 4 + 1);
  EXPECT_EQ(table.Find(TRecordData::Key("VEHICLES\\CASE\\A.MODEL"))->size, 2u);
#else
  EXPECT_EQ(table.Size(), kCount / 2 + kCount / 4 + 2);
  EXPECT_EQ(table.Find("Vehicles\\Case\\A.model")->size, 1u);
#endif
  // The target folder itself, and a path longer than a chunk of the table's text.
  TPathTable folders;
  folders.Put("", {});
  std::string longPath = "deep";
  while (longPath.size() < 100 * 1024) longPath += "\\level" + std::to_string(longPath.size());
  folders.Put(longPath, {});
  folders.Put("vehicles", {});
  EXPECT_NE(folders.Find(""), nullptr);
  EXPECT_NE(folders.Find(TRecordData::Key(longPath)), nullptr);
  std::vector<std::string> listed;
  folders.ForEach([&listed](std::string_view p, const TPathTable::TFile&) { listed.emplace_back(p); });
  EXPECT_EQ(listed, (std::vector<std::string>{"", longPath, "vehicles"}));
  // The text with both: the files and folders read back as noted.
  record::TRunPaths run;
  run.files = table;
  run.folders = folders;
  TRecordData back;
  ASSERT_TRUE(back.Parse(record::RecordText(TRecordData(), &run)));
  EXPECT_EQ(back.files.size(), table.Size());
  EXPECT_EQ(back.folders.size(), 3u);
  EXPECT_EQ(back.folders.count(TRecordData::Key(longPath)), 1u);
  table.ForEach([&back](std::string_view p, const TPathTable::TFile& f) {
    const auto it = back.files.find(TRecordData::Key(std::string(p)));
    ASSERT_NE(it, back.files.end()) << p;
    EXPECT_EQ(it->second.path, p);
    EXPECT_EQ(it->second.size, f.size);
    EXPECT_EQ(it->second.hash, f.hash);
    EXPECT_EQ(it->second.mtime, f.mtime);
  });
}

TEST(RecordText, RoundTripKeepsOddNamesAndUnknownLines) {
  TRecordData d;
  // The name holds a space, a percent sign and two bytes outside ASCII. The dot after \x9A ends
  // the hex escape; a hex digit there would be read as part of it.
  const std::string odd = "vehicles\\a b\\100% sure\\\xD0\x9A.visual";
  const TSha256 h = Sha256Of("x", 1);
  // The map is keyed by Key(path), while the entry keeps the path as it was spelled. The
  // modification time is signed, and -5 stands for a file dated before the zero point.
  d.files[TRecordData::Key(odd)] = {odd, 1, h, -5};
  // This time needs all 64 bits of the integer; passed through a double it would lose its last
  // digits.
  d.files[TRecordData::Key("content\\x.dds")] = {"content\\x.dds", 192, h, 1700000000123456789LL};
  d.backups.push_back({"content\\x.dds", "Ashveil-backup\\content\\x.dds", 3, h, 42});
  // Copies are a list and not a map because one path may have several. The second gets its own
  // name with ~2, so the first copy is not overwritten.
  d.backups.push_back({"content\\x.dds", "Ashveil-backup\\content\\x.dds~2", 4, h, 43});
  // The empty path stands for the install folder itself, so it has to survive as an entry and must
  // not be taken for a missing field.
  d.folders[""] = "";
  d.folders[TRecordData::Key("vehicles\\a b")] = "vehicles\\a b";
  d.otherLines.push_back("future\tkind\tof line");
  TRecordData back;
  ASSERT_TRUE(back.Parse(d.Text()));
  // Comparing the two texts covers every field and the order at once; the checks after it show
  // which part differs when it fails.
  EXPECT_EQ(back.Text(), d.Text());
  ASSERT_EQ(back.files.size(), 2u);
  EXPECT_EQ(back.files[TRecordData::Key(odd)].path, odd);
  EXPECT_EQ(back.files[TRecordData::Key(odd)].mtime, -5);
  ASSERT_EQ(back.backups.size(), 2u);
  EXPECT_EQ(back.backups[1].backup, "Ashveil-backup\\content\\x.dds~2");  // order kept: oldest first
  EXPECT_EQ(back.folders.size(), 2u);
  EXPECT_EQ(back.otherLines, d.otherLines);
  // The escape character itself is escaped, so any name comes back as it was.
  EXPECT_NE(d.Text().find("100%25 sure"), std::string::npos);
}

TEST(RecordText, HostileLinesAreKeptAsTheyAreButNeverUsed) {
  const std::string hash = HashText("x");
  // In the lines with %s a valid hash is put in, so the line fails for the one thing it shows,
  // such as a path that climbs out, a drive letter, a reserved name, a size out of range or a
  // missing field.
  const char* bad[] = {
      "file\t1\t" "nothex\t0\tvehicles\\a.visual",
      "file\t1\t%s\t0\t..\\outside.visual",
      "file\t1\t%s\t0\tC:\\Windows\\x.visual",
      "file\t1\t%s\t0\t\\abs\\x.visual",
      "file\t1\t%s\t0\tvehicles\\ads:stream.visual",
      "file\t1\t%s\t0\tAshveil-install-record.txt",
      "file\t1\t%s\t0\tAshveil-backup\\vehicles\\a.visual",
      "file\t-1\t%s\t0\tvehicles\\a.visual",
      "file\t99999999999999999999999\t%s\t0\tvehicles\\a.visual",
      "file\t1\t%s\t0\tvehicles\\bad%zz.visual",
      // Control bytes are refused in item paths, so the installer never wrote such a file.
      "file\t1\t%s\t0\tvehicles\\tab%09here%0Aline.visual",
      "file\t1\t%s\tvehicles\\too-few-fields.visual",
      "backup\t1\t%s\t0\tvehicles\\not-in-the-backup-folder\tvehicles\\a.visual",
      "backup\t1\t%s\t0\tAshveil-backup\\..\\..\\x\tvehicles\\a.visual",
      "folder\t..",
      "folder\tAshveil-backup",
      "something else",
  };
  std::string text = "Ashveil install record 1\r\n";
  for (const char* line : bad) {
    std::string l = line;
    // The hash is put in by plain text replacement and not by a format function, because other
    // lines hold %zz, %09 and %0A, which must reach the parser untouched.
    const size_t at = l.find("%s");
    if (at != std::string::npos) l.replace(at, 2, hash);
    text += l + "\r\n";
  }
  // The valid line comes last, so it is found only if the parser carries on after each refused
  // line.
  text += "file\t1\t" + hash + "\t0\tvehicles\\good.visual\r\n";
  TRecordData d;
  ASSERT_TRUE(d.Parse(text));
  // Every refused line has to end up in otherLines. A smaller count would mean that a line was
  // dropped or accepted, and a dropped one would be lost when the record is next written.
  EXPECT_EQ(d.otherLines.size(), sizeof bad / sizeof bad[0]);
  ASSERT_EQ(d.files.size(), 1u);
  EXPECT_EQ(d.files.begin()->second.path, "vehicles\\good.visual");
  EXPECT_TRUE(d.backups.empty());
  EXPECT_TRUE(d.folders.empty());
}

TEST(RecordText, OnlyARecordParses) {
  TRecordData d;
  EXPECT_FALSE(d.Parse(""));
  // The second text has a line that looks like a file entry but no heading, and without the
  // heading the whole text is refused.
  EXPECT_FALSE(d.Parse("hello\nfile\t1\t0\t0\tx\n"));
  EXPECT_TRUE(d.Parse("\xEF\xBB\xBF" "Ashveil install record 1\n"));  // an editor's byte order mark
  // Blank lines may stand before the heading. Empty() is checked on the result of this last call,
  // so a heading with nothing but a # line after it counts as an empty record.
  EXPECT_TRUE(d.Parse("\n\nAshveil install record 1\n# comment\n"));
  EXPECT_TRUE(d.Empty());
}

// -- the record of a run --

// Every case runs with both forms of the hooks: the record looking at the file
// itself before and after the save (the textures' form), and the record
// taking what the save met (the package workers' form).
class Record : public ::testing::TestWithParam<bool> {
 protected:
  // The counter outlives the single test, so each test, in each of its two forms, gets a folder of
  // its own. The install folder lies one level below root_, which leaves room for files beside it
  // that the record must not reach.
  void SetUp() override {
    static int n = 0;
    root_ = testing_scratch::ScratchDir("record_" + std::to_string(++n));
    mods_ = root_ + "mods\\";
    ForceDirectories(mods_);
  }
  // A failed ASSERT leaves the test body at once, and some tests end with the record open on
  // purpose. It is closed here so that it does not reach the next test; an error from this closing
  // is swallowed.
  void TearDown() override {
    try {
      CloseInstallRecord();
    } catch (...) {
    }
  }

  // A save as the run makes it: the record looks first (or learns from the
  // save), the file is written whole, and the record lists it.
  bool Save(const std::string& rel, const std::string& bytes) {
    const std::string path = mods_ + rel;
    if (GetParam()) {
      TFolderCache known;
      return SaveBytesBelowRecorded(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                    Sha256Of(bytes.data(), bytes.size()), mods_, path, &known);
    }
    return SaveLookingItself(mods_, path, bytes);
  }

 public:
  // The hooks as the texture save calls them.
  static bool SaveLookingItself(const std::string& mods, const std::string& path, const std::string& bytes) {
    InstallRecordBeforeReplace(path);
    InstallRecordIntent(path, bytes.size(), Sha256Of(bytes.data(), bytes.size()));
    if (!SaveBytesToFileBelow(TBytesArray(bytes.begin(), bytes.end()), mods, path)) return false;
    InstallRecordWritten(path, bytes.size(), Sha256Of(bytes.data(), bytes.size()));
    return true;
  }

 protected:

  // File times straight from the system (the library's filesystem times are
  // not dependable under Wine): whole seconds since 1970, and the rest.
  static std::pair<int64_t, int64_t> TimeOf(const std::string& path) {
#ifdef _WIN32
    // Reading attributes is all the access that is asked for, and sharing for read and write lets
    // the open succeed beside other handles. The backup flag allows folders to be opened as well
    // as files.
    HANDLE h = CreateFileW(Utf8ToWide(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << path;
    FILETIME ft = {};
    GetFileTime(h, nullptr, nullptr, &ft);
    CloseHandle(h);
    // FILETIME counts steps of 100 ns from 1601, and the subtraction moves the zero point to 1970.
    // The second half of the result is therefore in 100 ns steps here but in nanoseconds on the
    // other branch, so compare pairs just with pairs from the same system.
    const int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) -
                          116444736000000000LL;
    return {ticks / 10000000, ticks % 10000000};
#else
    struct stat st;
    EXPECT_EQ(stat(NativePath(path).c_str(), &st), 0) << path;
    return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
#endif
  }
  // The inverse of TimeOf for whole seconds: SetTime(path, 1500000000) reads back as {1500000000,
  // 0}. A failed ASSERT in here leaves this helper but not the calling test.
  static void SetTime(const std::string& path, int64_t seconds) {
#ifdef _WIN32
    HANDLE h = CreateFileW(Utf8ToWide(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
    const uint64_t ticks = static_cast<uint64_t>(seconds) * 10000000 + 116444736000000000ULL;
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(ticks);
    ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &ft));
    CloseHandle(h);
#else
    // The first element is the access time and the second the modification time; both get the same
    // value.
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, NativePath(path).c_str(), times, 0), 0) << path;
#endif
  }

  // Everything below the folder: relative path -> bytes ("<dir>" for folders).
  std::map<std::string, std::string> Tree(const std::string& dir) const {
    std::map<std::string, std::string> out;
    const fs::path base = OsPath(dir);
    for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it) {
      // generic_string gives forward slashes on both systems, so the keys look the same
      // everywhere. Folders are entries too, so an empty folder that vanished or was left behind
      // makes two trees differ.
      const std::string rel = fs::relative(it->path(), base).generic_string();
      out[rel] = it->is_directory() ? "<dir>" : ReadText(dir + rel);
    }
    return out;
  }

  // Reads the record back from its file instead of asking the open one, so the tests see what a
  // later run or an uninstall would find.
  TRecordData OnDisk() const {
    TRecordData d;
    LoadInstallRecord(mods_, d);
    return d;
  }

  std::string root_, mods_;
};

TEST_P(Record, ARunListsItsFilesAndFoldersWithSizeAndHash) {
  OpenInstallRecord(mods_);
  ASSERT_TRUE(Save("vehicles\\a\\crash\\Hull.visual", "hull bytes"));
  ASSERT_TRUE(Save("content\\tank_map.dds", "texture"));
  CloseInstallRecord();
  const TRecordData d = OnDisk();
  ASSERT_EQ(d.files.size(), 2u);
  const RRecordFile& hull = d.files.at(TRecordData::Key("vehicles\\a\\crash\\Hull.visual"));
  EXPECT_EQ(hull.size, 10u);
  EXPECT_EQ(Sha256Text(hull.hash), HashText("hull bytes"));
  // The recorded time has to be the one the finished file carries on disk, not a time taken before
  // the save.
  EXPECT_EQ(hull.mtime, LookAtFile(mods_ + "vehicles\\a\\crash\\Hull.visual").mtime);
  std::set<std::string> folders;
  for (const auto& f : d.folders) folders.insert(f.second);
  // Each level the save had to create is an entry of its own, because the uninstall removes
  // folders one by one.
  EXPECT_EQ(folders, (std::set<std::string>{"vehicles", "vehicles\\a", "vehicles\\a\\crash", "content"}));
  EXPECT_TRUE(d.backups.empty());
  EXPECT_FALSE(DirectoryExists(mods_ + kBackupFolderName));
}

TEST_P(Record, AMissingTargetFolderIsTheInstallersToo) {
  // SetUp has already made the folder, so it is taken away first. The save then has to create it,
  // and the record lists it as the empty path beside "vehicles".
  fs::remove_all(OsPath(mods_));
  OpenInstallRecord(mods_);
  ASSERT_TRUE(Save("vehicles\\Hull.visual", "hull bytes"));
  CloseInstallRecord();
  std::set<std::string> folders;
  for (const auto& f : OnDisk().folders) folders.insert(f.second);
  EXPECT_EQ(folders, (std::set<std::string>{"", "vehicles"}));
}

// The record the save began with is closed and another, for the folder
// above, opened while the file is written (by the test seam in front of the
// file's creation): the file is listed where the record open at its end
// finds it, and the closed record does not list it.
std::string g_reopenAt;  // the record's new folder; emptied once done
// Returning false lets the file call go ahead as usual. Calls other than Create, and files other
// than Hull.visual, pass straight through, so the switch happens in the middle of the one save
// under test.
bool ReopenRecordBeforeCreate(TFileCall call, const std::string& path) {
  if (call != TFileCall::Create || g_reopenAt.empty() || path.find("Hull.visual") == std::string::npos)
    return false;
  // The folder is copied and the global emptied before the record is closed and opened, since
  // those calls may create files and come back through this hook; the empty string stops a second
  // switch. It also tells the test that the hook was reached.
  const std::string folder = g_reopenAt;
  g_reopenAt.clear();
  CloseInstallRecord();
  OpenInstallRecord(folder);
  return false;
}

TEST_P(Record, ARecordOpenedElsewhereDuringASaveListsTheFileFromThere) {
  OpenInstallRecord(mods_);
  ASSERT_TRUE(Save("content\\first.dds", "texture"));
  // The destructor takes the hook out and empties the global even when an ASSERT leaves the test
  // early; otherwise later tests would run with the hook still in place.
  struct Cleanup {
    ~Cleanup() {
      SetFileFaultHook(nullptr);
      g_reopenAt.clear();
    }
  } cleanup;
  // root_ is the parent of mods_, so the same file has the name mods\vehicles\Hull.visual in the
  // new record and vehicles\Hull.visual in the old one.
  g_reopenAt = root_;
  SetFileFaultHook(ReopenRecordBeforeCreate);
  ASSERT_TRUE(Save("vehicles\\Hull.visual", "hull bytes"));
  SetFileFaultHook(nullptr);
  ASSERT_TRUE(g_reopenAt.empty()) << "the seam was not reached";
  CloseInstallRecord();
  const TRecordData below = OnDisk();
  EXPECT_EQ(below.files.count(TRecordData::Key("content\\first.dds")), 1u);
  EXPECT_EQ(below.files.count(TRecordData::Key("vehicles\\Hull.visual")), 0u);
  TRecordData above;
  LoadInstallRecord(root_, above);
  ASSERT_EQ(above.files.size(), 1u);
  EXPECT_EQ(above.files.begin()->second.path, "mods\\vehicles\\Hull.visual");
  EXPECT_EQ(above.files.begin()->second.size, 10u);
}

TEST_P(Record, NothingWrittenMeansNoRecord) {
  // Opening a record creates no file by itself, so a run that saves nothing leaves no trace in the
  // folder.
  OpenInstallRecord(mods_);
  CloseInstallRecord();
  EXPECT_FALSE(FileExists(mods_ + kInstallRecordName));
}

TEST_P(Record, AForeignFileIsCopiedWithItsTimeBeforeItIsReplaced) {
  WriteText(mods_ + "vehicles\\a\\crash\\Hull.visual", "foreign model");
  SetTime(mods_ + "vehicles\\a\\crash\\Hull.visual", 1500000000);
  const auto old = std::make_pair(int64_t{1500000000}, int64_t{0});
  OpenInstallRecord(mods_);
  InstallRecordBeforeReplace(mods_ + "vehicles\\a\\crash\\Hull.visual");
  // The copy and its note are on disk before the file is replaced.
  const std::string copy = mods_ + kBackupFolderName + "\\vehicles\\a\\crash\\Hull.visual";
  EXPECT_EQ(ReadText(copy), "foreign model");
  EXPECT_EQ(TimeOf(copy), old);
  TRecordData d = OnDisk();
  ASSERT_EQ(d.backups.size(), 1u);
  EXPECT_EQ(d.backups[0].path, "vehicles\\a\\crash\\Hull.visual");
  EXPECT_EQ(Sha256Text(d.backups[0].hash), HashText("foreign model"));
  // The folders were there: none is the installer's.
  EXPECT_TRUE(d.folders.empty());
}

#ifndef _WIN32
// A copy keeps the mode of the file it was made from, and the file put back
// has it too (it is the copy, moved).
TEST_P(Record, CopiesAndRestoredFilesKeepTheirMode) {
  for (const mode_t mode : {0600, 0444, 0751}) {
    SCOPED_TRACE(mode);
    const std::string rel = "vehicles\\m" + std::to_string(mode) + ".visual";
    WriteText(mods_ + rel, "foreign");
    ASSERT_EQ(chmod(NativePath(mods_ + rel).c_str(), mode), 0);
    OpenInstallRecord(mods_);
    ASSERT_TRUE(Save(rel, "ours"));
    CloseInstallRecord();
    struct stat st;
    ASSERT_EQ(stat(NativePath(mods_ + kBackupFolderName + "\\" + rel).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    const TUninstallResult r = UninstallRecorded(mods_);
    EXPECT_TRUE(r.issues.empty()) << IssuesText(r);
    ASSERT_EQ(stat(NativePath(mods_ + rel).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(ReadText(mods_ + rel), "foreign");
  }
}
#endif

TEST_P(Record, ItsOwnFileIsReplacedWithoutACopyAChangedOneWithOne) {
  OpenInstallRecord(mods_);
  ASSERT_TRUE(Save("content\\a.visual", "mine 1"));
  // The file on disk still matches its entry, so it counts as the installer's own and is
  // overwritten without a copy. Were it copied, the uninstall would later put back an old file of
  // the installer's as if it were the player's.
  ASSERT_TRUE(Save("content\\a.visual", "mine 2"));  // a run again with other colours
  EXPECT_FALSE(DirectoryExists(mods_ + kBackupFolderName));
  // Someone else's model of the same name since: it is no longer the installer's.
  WriteText(mods_ + "content\\a.visual", "other mod");
  ASSERT_TRUE(Save("content\\a.visual", "mine 3"));
  EXPECT_EQ(ReadText(mods_ + kBackupFolderName + "\\content\\a.visual"), "other mod");
  // The same bytes touched but not changed need no copy.
  SetTime(mods_ + "content\\a.visual", 1400000000);
  ASSERT_TRUE(Save("content\\a.visual", "mine 4"));
  CloseInstallRecord();
  // One copy in all, that of "other mod". The changed time before "mine 4" made no second one,
  // because the content still had the recorded hash.
  EXPECT_EQ(OnDisk().backups.size(), 1u);
}

TEST_P(Record, NamesOfTheRecordAndTheBackupFolderAreRefused) {
  OpenInstallRecord(mods_);
#ifdef _WIN32
  const char* backup = "ashveil-BACKUP\\x.visual";  // letter case does not count there
#else
  const char* backup = "Ashveil-backup\\x.visual";
#endif
  // An item with the first name would overwrite the record itself, and one with the second would
  // lie among the copies that the uninstall puts back.
  for (const std::string& rel : {std::string(kInstallRecordName), std::string(backup)}) {
    SCOPED_TRACE(rel);
    EXPECT_THROW(InstallRecordBeforeReplace(mods_ + rel), EInOutError);
  }
}

TEST_P(Record, ARemovalDropsTheEntriesOfWhatItDeletes) {
  OpenInstallRecord(mods_);
  ASSERT_TRUE(Save("vehicles\\a\\crash\\Hull.visual", "h"));
  ASSERT_TRUE(Save("vehicles\\b\\crash\\Gun.visual", "g"));
  CloseInstallRecord();
  OpenInstallRecord(mods_);
  const std::string native = NativePath(mods_ + "vehicles\\a\\crash\\Hull.visual");
  ASSERT_TRUE(DeleteNativeFile(native));
  // The note follows the deletion, so an entry is dropped for a file that is really gone. The hook
  // takes the system's own path form and has to find the entry that is stored with backslashes.
  InstallRecordNativeFileDeleted(native);
  const std::string folder = NativePath(mods_ + "vehicles\\a\\crash");
  ASSERT_TRUE(RemoveNativeEmptyDirectory(folder));
  // The folder is passed with a delimiter at its end and must still match the entry stored without
  // one.
  InstallRecordNativeFolderRemoved(folder + kNativeDelim);
  // Paths outside the folder, or never recorded, change nothing.
  InstallRecordNativeFileDeleted(NativePath(root_ + "elsewhere.visual"));
  InstallRecordNativeFileDeleted(NativePath(mods_ + "vehicles\\unknown.visual"));
  CloseInstallRecord();
  const TRecordData d = OnDisk();
  ASSERT_EQ(d.files.size(), 1u);
  EXPECT_EQ(d.files.begin()->second.path, "vehicles\\b\\crash\\Gun.visual");
  EXPECT_EQ(d.folders.count(TRecordData::Key("vehicles\\a\\crash")), 0u);
  // vehicles\a is empty by now but still on disk, so its entry stays and a later uninstall can
  // remove it.
  EXPECT_EQ(d.folders.count(TRecordData::Key("vehicles\\a")), 1u);
}

TEST_P(Record, ARecordThatIsNoneStopsTheRun) {
  WriteText(mods_ + kInstallRecordName, "my own notes\n");
  // A file with the record's name but without its heading belongs to someone else. Both the run
  // and the uninstall throw, and the bytes are compared after each to show that neither wrote to
  // it.
  EXPECT_THROW(OpenInstallRecord(mods_), EInOutError);
  EXPECT_EQ(ReadText(mods_ + kInstallRecordName), "my own notes\n");
  EXPECT_THROW(UninstallRecorded(mods_), EInOutError);
  EXPECT_EQ(ReadText(mods_ + kInstallRecordName), "my own notes\n");
}

TEST_P(Record, UpdatesFromSeveralThreadsAreAllKept) {
  OpenInstallRecord(mods_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < 50; ++i) {
        // Each thread has a folder of its own, but all of them need "content" first, so creating
        // and recording that folder is contested as well.
        const std::string rel = "content\\t" + std::to_string(t) + "\\" + std::to_string(i) + ".visual";
        const std::string bytes = rel;
        InstallRecordBeforeReplace(mods_ + rel);
        SaveBytesToFileBelow(TBytesArray(bytes.begin(), bytes.end()), mods_, mods_ + rel);
        InstallRecordWritten(mods_ + rel, bytes.size(), Sha256Of(bytes.data(), bytes.size()));
      }
    });
  for (auto& t : threads) t.join();
  CloseInstallRecord();
  // 4 threads times 50 files. An update that was overwritten by another thread would leave fewer
  // than 200 entries.
  EXPECT_EQ(OnDisk().files.size(), 200u);
}

// -- uninstall --

TEST_P(Record, UninstallLeavesTheFolderAsItWasBeforeTheFirstRun) {
  const std::map<std::string, std::string> foreign = {
      {"vehicles\\ussr\\T1\\crash\\Hull.visual", "foreign hull"},
      {"vehicles\\other\\Tank.visual", "foreign elsewhere"},
      {"content\\tank_map.dds", "foreign texture"},
      {"readme.txt", "player's file"},
  };
  for (const auto& f : foreign) WriteText(mods_ + f.first, f.second);
  // This folder is empty before the first run and must still be there at the end; it shows that
  // the uninstall does not clear empty folders it has no entry for.
  ForceDirectories(mods_ + "content\\empty before\\");
  int k = 0;
  // Done after all files are written, since a write would set a new time. Each file gets its own
  // second, 1400000001 to 1400000004, so swapped times would be noticed.
  for (const auto& f : foreign) SetTime(mods_ + f.first, 1400000000 + ++k);
  const auto before = Tree(mods_);
  std::map<std::string, std::pair<int64_t, int64_t>> times;
  for (const auto& f : foreign) times[f.first] = TimeOf(mods_ + f.first);

  for (const char* colour : {"one", "two"}) {  // install, then again with other colours
    OpenInstallRecord(mods_);
    ASSERT_TRUE(Save("vehicles\\ussr\\T1\\crash\\Hull.visual", std::string("hull ") + colour));
    ASSERT_TRUE(Save("vehicles\\ussr\\T2\\crash\\Hull.visual", std::string("hull ") + colour));
    ASSERT_TRUE(Save("content\\deep\\new\\x.visual", std::string("x ") + colour));
    // The texture goes through its own writer and not through Save, so the record has to learn of
    // it from there in both forms of the test.
    CreateDDS(mods_ + "content\\tank_map.dds", RColor{1, 2, 3});
    CloseInstallRecord();
  }
  EXPECT_EQ(OnDisk().backups.size(), 2u);  // the foreign hull and texture, once each

  const TUninstallResult r = UninstallRecorded(mods_);
  EXPECT_FALSE(r.noRecord);
  // The two hulls, x.visual and the texture. The second run wrote the same four paths again, so
  // they do not count twice.
  EXPECT_EQ(r.removed, 4);
  EXPECT_EQ(r.restored, 2);
  EXPECT_EQ(r.foldersRemoved, 4);  // T2\crash, T2, deep\new, deep: T1\crash held the foreign hull
  EXPECT_TRUE(r.issues.empty());
  EXPECT_TRUE(r.recordRemoved);
  EXPECT_EQ(Tree(mods_), before);
  // Tree compares names and bytes alone, so the times are checked separately; the two restored
  // files must carry their old ones too.
  for (const auto& f : foreign) EXPECT_EQ(TimeOf(mods_ + f.first), times[f.first]) << f.first;

  // A second uninstall finds nothing to do.
  const TUninstallResult again = UninstallRecorded(mods_);
  EXPECT_TRUE(again.noRecord);
  EXPECT_EQ(Tree(mods_), before);
}

TEST(RecordText, PackageLinesNameOnlyWotmodFiles) {
  const std::string hash = HashText("x");
  std::string text = "Ashveil install record 1\r\n";
  for (const char* path : {"C:\\Games\\mods\\1.0\\notes.txt", "C:\\Games\\mods\\..\\..\\x.wotmod",
                           "C:\\Games\\mods\\a%0Ab.wotmod", "", ".wotmod"})
    text += "package\t5\t" + hash + "\t0\t" + path + "\r\n";
  text += "package\t5\tnothex\t0\tC:\\Games\\mods\\1.0\\a.wotmod\r\n";
  text += "package\t5\t" + hash + "\t7\tC:\\Games\\mods\\1.0\\Ashveil.Colours_1.0.WOTMOD\r\n";
  TRecordData d;
  ASSERT_TRUE(d.Parse(text));
  EXPECT_EQ(d.otherLines.size(), 6u);
  ASSERT_EQ(d.packages.size(), 1u);
  const RRecordPackage& p = d.packages.begin()->second;
  EXPECT_EQ(p.path, "C:\\Games\\mods\\1.0\\Ashveil.Colours_1.0.WOTMOD");
  EXPECT_EQ(p.size, 5u);
  EXPECT_EQ(p.mtime, 7);
  TRecordData back;
  ASSERT_TRUE(back.Parse(d.Text()));
  EXPECT_EQ(back.Text(), d.Text());
  EXPECT_FALSE(back.Empty());
}

// A package's intent: before its temporary, with no content ("-"), and
// before its move, with the bytes' size and hash; the same path rules as a
// package line, and an intent named twice is held once.
TEST(RecordText, PackageIntentLines) {
  const std::string hash = HashText("x");
  const std::string path = "C:\\Games\\mods\\1.0\\ashveil.colours_1.0.wotmod";
  std::string text = "Ashveil install record 1\r\n";
  text += "package-intent\t-\t-\t" + path + "\r\n";
  text += "package-intent\t5\t" + hash + "\t" + path + "\r\n";
  text += "package-intent\t5\t" + hash + "\t" + path + "\r\n";  // written twice: one intent
  text += "package-intent\t-\t-\tC:\\Games\\mods\\1.0\\ashveil.colours.2_1.0.wotmod\r\n";
  for (const char* bad : {"package-intent\t5\t-\t", "package-intent\t-\tnothex\t", "package-intent\t-1\t-\t",
                          "package-intent\t-\t-\tC:\\Games\\mods\\1.0\\notes.txt"})
    text += std::string(bad) + (std::string(bad).find(".txt") == std::string::npos ? path : "") + "\r\n";
  text += "package-intent\t-\t-\tC:\\Games\\..\\x.wotmod\r\n";
  text += "package-intent\t-\t-\r\n";
  TRecordData d;
  ASSERT_TRUE(d.Parse(text));
  EXPECT_EQ(d.otherLines.size(), 6u);
  ASSERT_EQ(d.packageIntents.size(), 3u);
  const auto own = d.packageIntents.equal_range(TRecordData::Key(path));
  ASSERT_EQ(std::distance(own.first, own.second), 2);
  std::set<std::pair<bool, uint64_t>> facts;
  for (auto it = own.first; it != own.second; ++it) {
    EXPECT_EQ(it->second.path, path);
    if (it->second.known) {
      EXPECT_EQ(Sha256Text(it->second.hash), hash);
    }
    facts.insert({it->second.known, it->second.size});
  }
  EXPECT_EQ(facts, (std::set<std::pair<bool, uint64_t>>{{false, 0}, {true, 5}}));
  EXPECT_FALSE(d.Empty());
  TRecordData back;
  ASSERT_TRUE(back.Parse(d.Text()));
  EXPECT_EQ(back.Text(), d.Text());
}

TEST_P(Record, APackageIsListedAndUninstalledWhereItIsStillWhatTheRunWrote) {
  const std::string folder = root_ + "packages\\";
  ForceDirectories(folder);
  const auto writePackage = [&](const std::string& name, const std::string& bytes) {
    WriteText(folder + name, bytes);
    RRecordPackage p;
    p.path = folder + name;
    p.size = bytes.size();
    p.hash = Sha256Of(bytes.data(), bytes.size());
    p.mtime = LookAtFile(p.path).mtime;
    InstallRecordPackageWritten(p);
  };
  OpenInstallRecord(mods_);
  ASSERT_TRUE(Save("vehicles\\a.visual", "loose"));
  writePackage("ashveil.colours_1.wotmod", std::string(3u << 20, 'p'));  // read back in pieces
  writePackage("ashveil.colours.2_1.wotmod", "second");
  writePackage("ashveil.colours.3_1.wotmod", "third");
  writePackage("gone_1.wotmod", "removed by the run");
  InstallRecordPackageRemoved(folder + "gone_1.wotmod");
  CloseInstallRecord();
  EXPECT_EQ(OnDisk().packages.size(), 3u);

  // Taking the loose files out keeps the packages and their lines.
  TUninstallResult r = UninstallRecorded(mods_, false);
  EXPECT_EQ(r.removed, 1);
  EXPECT_EQ(r.packagesRemoved, 0);
  EXPECT_FALSE(r.recordRemoved);
  EXPECT_TRUE(FileExists(folder + "ashveil.colours_1.wotmod"));
  EXPECT_EQ(OnDisk().packages.size(), 3u);
  EXPECT_TRUE(OnDisk().files.empty());

  // The player changed one, and another is gone already: the changed one
  // stays and is named, the missing one is forgotten.
  WriteText(folder + "ashveil.colours.2_1.wotmod", "edited");
  fs::remove(OsPath(folder + "ashveil.colours.3_1.wotmod"));
  r = UninstallRecorded(mods_);
  EXPECT_EQ(r.packagesRemoved, 1);
  ASSERT_EQ(r.issues.size(), 1u);
  EXPECT_EQ(r.issues[0].kind, RUninstallIssue::ChangedSinceInstall);
  EXPECT_EQ(r.issues[0].path, folder + "ashveil.colours.2_1.wotmod");
  EXPECT_FALSE(FileExists(folder + "ashveil.colours_1.wotmod"));
  EXPECT_TRUE(FileExists(folder + "ashveil.colours.2_1.wotmod"));
  EXPECT_TRUE(r.recordRemoved);
  EXPECT_FALSE(FileExists(mods_ + kInstallRecordName));
}

TEST_P(Record, UninstallKeepsWhatChangedAndWhatItCannotPutBack) {
  WriteText(mods_ + "vehicles\\a.visual", "foreign a");
  WriteText(mods_ + "vehicles\\b.visual", "foreign b");
  WriteText(mods_ + "vehicles\\c.visual", "foreign c");
  OpenInstallRecord(mods_);
  ASSERT_TRUE(Save("vehicles\\a.visual", "mine a"));
  ASSERT_TRUE(Save("vehicles\\b.visual", "mine b"));
  ASSERT_TRUE(Save("vehicles\\c.visual", "mine c"));
  ASSERT_TRUE(Save("vehicles\\edited.visual", "mine e"));
  ASSERT_TRUE(Save("vehicles\\gone.visual", "mine g"));
  CloseInstallRecord();
  WriteText(mods_ + "vehicles\\edited.visual", "the player edited it");
  WriteText(mods_ + "vehicles\\a.visual", "another mod since");  // the copy of a cannot go back
  // A recorded file that is already gone is no issue: gone.visual is missing from the expected
  // list below.
  ASSERT_TRUE(DeleteFileUtf8(mods_ + "vehicles\\gone.visual"));
  WriteText(mods_ + kBackupFolderName + "\\vehicles\\b.visual", "damaged copy");
  ASSERT_TRUE(DeleteFileUtf8(mods_ + kBackupFolderName + "\\vehicles\\c.visual"));

  const TUninstallResult r = UninstallRecorded(mods_);
  std::map<std::string, RUninstallIssue::TKind> issues;
  // One kind is kept for each path, the last one reported.
  for (const auto& i : r.issues) issues[i.path] = i.kind;
  EXPECT_EQ(issues, (std::map<std::string, RUninstallIssue::TKind>{
                        {"vehicles\\a.visual", RUninstallIssue::BackupNotRestored},
                        {"vehicles\\b.visual", RUninstallIssue::BackupDamaged},
                        {"vehicles\\c.visual", RUninstallIssue::BackupMissing},
                        {"vehicles\\edited.visual", RUninstallIssue::ChangedSinceInstall},
                    }));
  EXPECT_EQ(ReadText(mods_ + "vehicles\\edited.visual"), "the player edited it");
  EXPECT_EQ(ReadText(mods_ + "vehicles\\a.visual"), "another mod since");
  EXPECT_FALSE(FileExists(mods_ + "vehicles\\b.visual"));  // mine, removed; its copy is damaged
  EXPECT_FALSE(FileExists(mods_ + "vehicles\\c.visual"));
  // The copies that stay, and the record that still names them.
  EXPECT_EQ(ReadText(mods_ + kBackupFolderName + "\\vehicles\\a.visual"), "foreign a");
  EXPECT_FALSE(r.recordRemoved);
  const TRecordData left = OnDisk();
  EXPECT_TRUE(left.files.empty());
  // The copies of a and b are still listed. The entry for c is dropped because there is no copy
  // left to put back, and edited.visual is no longer listed either, so the next uninstall reports
  // just b.
  ASSERT_EQ(left.backups.size(), 2u);

  // Once the other file is moved away, the next uninstall puts the copy back.
  ASSERT_TRUE(DeleteFileUtf8(mods_ + "vehicles\\a.visual"));
  const TUninstallResult again = UninstallRecorded(mods_);
  EXPECT_EQ(again.restored, 1);
  EXPECT_EQ(ReadText(mods_ + "vehicles\\a.visual"), "foreign a");
  ASSERT_EQ(again.issues.size(), 1u);  // the damaged copy of b
  EXPECT_EQ(again.issues[0].kind, RUninstallIssue::BackupDamaged);
}

TEST_P(Record, ARunOverManyFilesItDidNotWriteCopiesThemAll) {
  // The files of a version that kept no record: every one is someone else's.
  const int count = 300;
  for (int i = 0; i < count; ++i) WriteText(mods_ + "vehicles\\t" + std::to_string(i) + "\\crash\\Hull.visual", "old");
  OpenInstallRecord(mods_);
  for (int i = 0; i < count; ++i) ASSERT_TRUE(Save("vehicles\\t" + std::to_string(i) + "\\crash\\Hull.visual", "new"));
  CloseInstallRecord();
  // None of the files had an entry, so each is copied once before it is replaced, and each copy
  // needs its own line in the record.
  EXPECT_EQ(OnDisk().backups.size(), static_cast<size_t>(count));
  const TUninstallResult r = UninstallRecorded(mods_);
  EXPECT_EQ(r.restored, count);
  EXPECT_TRUE(r.issues.empty());
  EXPECT_EQ(ReadText(mods_ + "vehicles\\t7\\crash\\Hull.visual"), "old");
}

TEST_P(Record, CopiesTheRecordDoesNotNameStayAndAreNamed) {
  OpenInstallRecord(mods_);
  ASSERT_TRUE(Save("content\\a.visual", "mine"));
  CloseInstallRecord();
  // A copy made by a run that died before it noted it.
  WriteText(mods_ + kBackupFolderName + "\\content\\b.visual", "someone's b");
  const TUninstallResult r = UninstallRecorded(mods_);
  EXPECT_EQ(r.removed, 1);
  ASSERT_EQ(r.issues.size(), 1u);
  EXPECT_EQ(r.issues[0].kind, RUninstallIssue::UnlistedCopy);
  // No entry says where this copy belongs, so the issue names the copy itself, with the backup
  // folder in its path.
  EXPECT_EQ(r.issues[0].path, std::string(kBackupFolderName) + "\\content\\b.visual");
  EXPECT_EQ(ReadText(mods_ + kBackupFolderName + "\\content\\b.visual"), "someone's b");
}

TEST_P(Record, UninstallAfterTheRemovalPutsBackWhatItCan) {
  WriteText(mods_ + "vehicles\\x\\crash\\Hull.visual", "foreign hull");
  OpenInstallRecord(mods_);
  ASSERT_TRUE(Save("vehicles\\x\\crash\\Hull.visual", "mine"));
  ASSERT_TRUE(Save("vehicles\\y\\crash\\Hull.visual", "mine"));
  CloseInstallRecord();
  // The removal of earlier model files, as the run does it.
  OpenInstallRecord(mods_);
  // The deletions drop the file entries, while the copies and the created folders stay in the
  // record. That is why the uninstall removes 0 files, yet restores the hull of x and clears away
  // the folder of y.
  for (const char* rel : {"vehicles\\x\\crash\\Hull.visual", "vehicles\\y\\crash\\Hull.visual"}) {
    const std::string native = NativePath(mods_ + rel);
    ASSERT_TRUE(DeleteNativeFile(native));
    InstallRecordNativeFileDeleted(native);
  }
  CloseInstallRecord();
  const TUninstallResult r = UninstallRecorded(mods_);
  EXPECT_TRUE(r.issues.empty());
  EXPECT_EQ(r.removed, 0);
  EXPECT_EQ(r.restored, 1);
  EXPECT_EQ(ReadText(mods_ + "vehicles\\x\\crash\\Hull.visual"), "foreign hull");
  EXPECT_FALSE(DirectoryExists(mods_ + "vehicles\\y"));
  EXPECT_FALSE(FileExists(mods_ + kInstallRecordName));
  EXPECT_FALSE(DirectoryExists(mods_ + kBackupFolderName));
}

TEST_P(Record, UninstallTouchesNothingOutsideTheRecord) {
  // Hand-made entries that point outside, or at the player's files: never touched.
  WriteText(root_ + "outside.visual", "outside");
  WriteText(mods_ + "vehicles\\players.visual", "player's");
  // Sizes and hashes are right for both files (7 bytes for "outside", 8 for "player's"), so the
  // path alone decides whether an entry is used. The second differs from the real name in the case
  // of one letter.
  const std::string text = std::string("Ashveil install record 1\n") + "file\t7\t" + HashText("outside") +
                           "\t0\t..\\outside.visual\n" + "file\t8\t" + HashText("player's") +
                           "\t0\tvehicles\\Players.visual\n" + "folder\tvehicles\n";
  WriteText(mods_ + kInstallRecordName, text);
  const TUninstallResult r = UninstallRecorded(mods_);
  EXPECT_EQ(ReadText(root_ + "outside.visual"), "outside");
#ifdef _WIN32
  // The same file to Windows: its content is what the record says, so it goes.
  EXPECT_EQ(r.removed, 1);
#else
  EXPECT_EQ(ReadText(mods_ + "vehicles\\players.visual"), "player's");
  EXPECT_EQ(r.removed, 0);
  EXPECT_TRUE(DirectoryExists(mods_ + "vehicles"));  // not empty: it stays
#endif
  ASSERT_EQ(r.issues.size(), 1u);  // the line that leads outside
  EXPECT_EQ(r.issues[0].kind, RUninstallIssue::DamagedLine);
  // The refused line is kept and not thrown away, so the record file has to stay as well.
  EXPECT_FALSE(r.recordRemoved);
}

#ifndef _WIN32
TEST_P(Record, LinksAreNeverFollowed) {
  const std::string outside = root_ + "outside\\";
  WriteText(outside + "crash\\Hull.visual", "outside hull");
  WriteText(outside + "Gun.visual", "outside gun");
  // The target must be absolute: a relative one would be looked up from the folder that holds the
  // link.
  const std::string abs = fs::absolute(OsPath(outside)).string();
  // A linked folder on the way of a replace: no copy of what lies outside.
  ForceDirectories(mods_ + "vehicles\\");
  ASSERT_EQ(symlink(abs.c_str(), NativePath(mods_ + "vehicles\\t").c_str()), 0);
  OpenInstallRecord(mods_);
  // The path lies below the install folder by its name, but the file it leads to does not. No
  // backup folder may appear, as that would mean the hull outside had been read and copied.
  InstallRecordBeforeReplace(mods_ + "vehicles\\t\\crash\\Hull.visual");
  EXPECT_FALSE(DirectoryExists(mods_ + kBackupFolderName));
  CloseInstallRecord();
  // Recorded files behind a link, and a link where a recorded file was.
  ASSERT_EQ(symlink((abs + "Gun.visual").c_str(), NativePath(mods_ + "vehicles\\Gun.visual").c_str()), 0);
  // The sizes 12 and 11 and the hashes match the files behind the links, so these would count as
  // unchanged files of the installer if the links were followed. The link is all that keeps them
  // from being deleted.
  const std::string text = std::string("Ashveil install record 1\n") + "file\t12\t" + HashText("outside hull") +
                           "\t0\tvehicles\\t\\crash\\Hull.visual\n" + "file\t11\t" + HashText("outside gun") +
                           "\t0\tvehicles\\Gun.visual\n" + "folder\tvehicles\\t\n";
  WriteText(mods_ + kInstallRecordName, text);
  const TUninstallResult r = UninstallRecorded(mods_);
  EXPECT_EQ(r.removed, 0);
  EXPECT_EQ(ReadText(outside + "crash\\Hull.visual"), "outside hull");
  EXPECT_EQ(ReadText(outside + "Gun.visual"), "outside gun");
  // The links themselves stay too, even vehicles\t, which the record lists as a created folder.
  EXPECT_TRUE(fs::is_symlink(OsPath(mods_ + "vehicles\\t")));
  EXPECT_TRUE(fs::is_symlink(OsPath(mods_ + "vehicles\\Gun.visual")));
  EXPECT_EQ(r.issues.size(), 2u);
}
#endif

// -- hostile records and folders --

// A folder on the way of a recorded file is swapped for a link to a folder
// outside, with a file of the same bytes, between the uninstall's check of
// the file and its delete (the seam in front of the delete): nothing outside
// is deleted, and the installer's file is.
std::string g_swapFolder, g_swapAside, g_swapTo;
bool SwapFolderForLinkBeforeDelete(TFileCall call, const std::string&) {
  if (call != TFileCall::Delete || g_swapFolder.empty()) return false;
  const std::string folder = g_swapFolder;
  g_swapFolder.clear();
  std::error_code ec;
  fs::rename(OsPath(folder), OsPath(g_swapAside), ec);
  if (ec) return false;
#ifdef _WIN32
  CreateSymbolicLinkW(Utf8ToWide(folder).c_str(), Utf8ToWide(g_swapTo).c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY);
#else
  fs::create_directory_symlink(fs::absolute(OsPath(g_swapTo)), OsPath(folder), ec);
#endif
  return false;
}

TEST_P(Record, AFolderSwappedForALinkDuringTheUninstallLeadsNowhere) {
  OpenInstallRecord(mods_);
  ASSERT_TRUE(Save("vehicles\\a\\crash\\Hull.visual", "hull bytes"));
  CloseInstallRecord();
  const std::string outside = root_ + "outside\\";
  WriteText(outside + "crash\\Hull.visual", "hull bytes");
  g_swapFolder = NativePath(mods_ + "vehicles\\a");
  g_swapAside = NativePath(mods_ + "vehicles\\a.moved");
  g_swapTo = NativePath(outside);
  SetFileFaultHook(SwapFolderForLinkBeforeDelete);
  const TUninstallResult r = UninstallRecorded(mods_);
  SetFileFaultHook(nullptr);
  EXPECT_TRUE(g_swapFolder.empty()) << "the uninstall deleted nothing";
  EXPECT_EQ(ReadText(outside + "crash\\Hull.visual"), "hull bytes");
  // The file hashed is the one deleted (natively, through the folder held
  // open), or it stays and is named.
  if (r.removed == 1)
    EXPECT_FALSE(FileExists(mods_ + "vehicles\\a.moved\\crash\\Hull.visual"));
  else
    EXPECT_EQ(r.issues.size(), 1u);
}

TEST_P(Record, CraftedSizesAndLinesAreBounded) {
  // A file of 6 GiB, a copy of 3 GiB: no installer file is that large; the
  // lines are counted as damaged and nothing is read.
  const std::string hash = HashText("x");
  std::string text = "Ashveil install record 1\n";
  text += "file\t6442450944\t" + hash + "\t0\tvehicles\\big.visual\n";
  text += "backup\t3221225472\t" + hash + "\t0\tAshveil-backup\\vehicles\\big2.visual\tvehicles\\big2.visual\n";
  for (int i = 0; i < 5000; ++i) text += "file\tdamaged line " + std::to_string(i) + "\n";
  WriteText(mods_ + kInstallRecordName, text);
  WriteText(mods_ + "vehicles\\big.visual", "x");
  const TUninstallResult r = UninstallRecorded(mods_);
  EXPECT_EQ(r.damagedLines, 5002u);
  size_t named = 0;
  for (const RUninstallIssue& i : r.issues) named += i.kind == RUninstallIssue::DamagedLine;
  EXPECT_EQ(named, 10u);
  EXPECT_EQ(ReadText(mods_ + "vehicles\\big.visual"), "x");
  EXPECT_EQ(OnDisk().otherLines.size(), 5002u);  // kept in the record
}

TEST_P(Record, ARecordIsNeverWrittenLargerThanItsReadBound) {
  TRecordData d;
  d.files[TRecordData::Key("a.visual")] = {"a.visual", 1, Sha256Of("x", 1), 0};
  // Unreadable lines (a future version's, or damage) filling the whole bound.
  const std::string line(1000, 'z');
  for (uint64_t n = 0; n * (line.size() + 1) <= kMaxRecordBytes; ++n) d.otherLines.push_back(line);
  SaveInstallRecord(mods_, d);
  EXPECT_LE(fs::file_size(OsPath(mods_ + kInstallRecordName)), kMaxRecordBytes);
  const TRecordData back = OnDisk();  // the next run reads it
  EXPECT_EQ(back.files.size(), 1u);
  EXPECT_LT(back.otherLines.size(), d.otherLines.size());
}

TEST_P(Record, ACopyNamedTwiceIsPutBackOnce) {
  WriteText(mods_ + "vehicles\\a.visual", "foreign a");
  OpenInstallRecord(mods_);
  ASSERT_TRUE(Save("vehicles\\a.visual", "our a"));
  CloseInstallRecord();
  // Every line written twice, as a journal appended twice would have it.
  const std::string text = ReadText(mods_ + kInstallRecordName);
  std::string doubled = text;
  for (size_t start = text.find('\n') + 1; start < text.size();) {
    const size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start + 1);
    if (line[0] != '#') doubled += line;
    start = end + 1;
  }
  WriteText(mods_ + kInstallRecordName, doubled);
  const TUninstallResult r = UninstallRecorded(mods_);
  EXPECT_TRUE(r.issues.empty()) << IssuesText(r);
  EXPECT_EQ(r.restored, 1);
  EXPECT_EQ(ReadText(mods_ + "vehicles\\a.visual"), "foreign a");
}

#ifndef _WIN32
TEST_P(Record, APipeAtAModelPathIsNeitherReplacedNorWaitedFor) {
  ForceDirectories(mods_ + "vehicles\\");
  ASSERT_EQ(mkfifo(NativePath(mods_ + "vehicles\\Hull.visual").c_str(), 0600), 0);
  OpenInstallRecord(mods_);
  try {
    const bool saved = Save("vehicles\\Hull.visual", "hull bytes");
    EXPECT_FALSE(saved);
  } catch (const EInOutError& e) {
    EXPECT_NE(std::string(e.what()).find("pipe"), std::string::npos) << e.what();
  }
  CloseInstallRecord();
  struct stat st;
  ASSERT_EQ(lstat(NativePath(mods_ + "vehicles\\Hull.visual").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // And the uninstall of a record naming it does not wait on it either.
  WriteText(mods_ + kInstallRecordName, "Ashveil install record 1\nfile\t10\t" + HashText("hull bytes") +
                                            "\t0\tvehicles\\Hull.visual\n");
  const TUninstallResult r = UninstallRecorded(mods_);
  ASSERT_EQ(r.issues.size(), 1u);
  EXPECT_EQ(r.issues[0].kind, RUninstallIssue::ChangedSinceInstall);
  ASSERT_EQ(lstat(NativePath(mods_ + "vehicles\\Hull.visual").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}
#endif

// A group of saves is announced in one write to the record: the intents and
// the folders still to be made, not the folders that are there (another
// modification's stay after the uninstall).
std::atomic<int> g_recordWrites{0};
bool CountRecordWrites(TFileCall call, const std::string& path) {
  if (call == TFileCall::Write && path.find(kInstallRecordName) != std::string::npos) ++g_recordWrites;
  return false;
}

TEST_P(Record, AGroupOfSavesIsAnnouncedInOneWrite) {
  WriteText(mods_ + "vehicles\\other\\foreign.visual", "foreign");
  WriteText(mods_ + kInstallRecordName, "Ashveil install record 1\n");
  const std::vector<std::pair<std::string, std::string>> saves = {
      {"vehicles\\other\\a.visual", "a"}, {"vehicles\\new\\deep\\b.visual", "b"}, {"vehicles\\new\\c.visual", "c"}};
  std::vector<RPlannedSave> group;
  for (const auto& s : saves) group.push_back({mods_ + s.first, s.second.size(), Sha256Of(s.second.data(), s.second.size())});
  OpenInstallRecord(mods_);
  g_recordWrites = 0;
  SetFileFaultHook(CountRecordWrites);
  const std::shared_ptr<TAnnouncedSaves> announcedGroup = InstallRecordIntents(group);
  SetFileFaultHook(nullptr);
  EXPECT_EQ(g_recordWrites, 1);
  const TRecordData announced = OnDisk();
  EXPECT_EQ(announced.intents.size(), 3u);
  std::set<std::string> folders;
  for (const auto& f : announced.folders) folders.insert(f.second);
  EXPECT_EQ(folders, (std::set<std::string>{"vehicles\\new", "vehicles\\new\\deep"}));
  EXPECT_EQ(announced.runs.size(), 1u);  // the run names itself with its first line
  // A checkpoint between the announcement and the saves: the intents go into the record whole.
  ASSERT_TRUE(CheckpointInstallRecord());
  EXPECT_EQ(OnDisk().intents.size(), 3u);
  for (size_t i = 0; i < saves.size(); ++i) {
    const auto& s = saves[i];
    TFolderCache known;
    ASSERT_TRUE(SaveBytesBelowRecorded(reinterpret_cast<const uint8_t*>(s.second.data()), s.second.size(),
                                       Sha256Of(s.second.data(), s.second.size()), mods_, mods_ + s.first, &known,
                                       announcedGroup.get(), i));
  }
  // One save announced but not made: its intent goes.
  const auto later = InstallRecordIntents({{mods_ + "vehicles\\later.visual", 1, Sha256Of("x", 1)}});
  ASSERT_TRUE(later);
  InstallRecordIntentsDropped(*later, 0);
  CloseInstallRecord();
  const TRecordData d = OnDisk();
  EXPECT_EQ(d.files.size(), 3u);
  EXPECT_TRUE(d.intents.empty());
  const TUninstallResult r = UninstallRecorded(mods_);
  EXPECT_TRUE(r.issues.empty()) << IssuesText(r);
  EXPECT_EQ(Tree(mods_), (std::map<std::string, std::string>{{"vehicles", "<dir>"},
                                                             {"vehicles/other", "<dir>"},
                                                             {"vehicles/other/foreign.visual", "foreign"}}));
}

// The suffix shows in the test's name which form failed: false is the record looking itself, true
// is the save reporting what it met.
INSTANTIATE_TEST_SUITE_P(BothHookForms, Record, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "FromTheSave" : "LookingItself";
                         });


// -- a run that dies --
//
// The run below is made in a child process that ends itself, as kill -9
// would, at the k-th call of the file seam (before a journal line, a
// temporary file, a write or a move): every point of the run is a point of
// death once. --uninstall then leaves the folder exactly as before the run,
// and so does a second run followed by --uninstall.

const std::vector<std::pair<std::string, std::string>>& DyingRunSaves() {
  static const std::vector<std::pair<std::string, std::string>> saves = {
      {"vehicles\\a\\crash\\Hull.visual", "our hull"},      // over a foreign file
      {"vehicles\\a\\crash\\Gun.visual", "our gun"},        // new, in a foreign folder
      {"vehicles\\b\\deep\\Turret.visual", "our turret"},   // new folders
      {"vehicles\\tank_crash.dds", "our texture"},          // over a foreign file
      {"vehicles\\a\\crash\\Hull.visual", "our hull, again"},  // a second package, same path
      {"content\\x\\y\\Chassis.visual", "our chassis"},
  };
  return saves;
}

// With fromTheSave, the first three saves are announced as one group (as a
// package worker announces its next files), the others one by one.
void DyingRun(const std::string& mods, bool fromTheSave) {
  OpenInstallRecord(mods);
  const auto& saves = DyingRunSaves();
  constexpr size_t kGrouped = 3;
  std::shared_ptr<TAnnouncedSaves> announced;
  if (fromTheSave) {
    std::vector<RPlannedSave> group;
    for (size_t i = 0; i < kGrouped; ++i)
      group.push_back({mods + saves[i].first, saves[i].second.size(),
                       Sha256Of(saves[i].second.data(), saves[i].second.size())});
    announced = InstallRecordIntents(group);
  }
  for (size_t i = 0; i < saves.size(); ++i) {
    const auto& s = saves[i];
    const std::string path = mods + s.first;
    if (fromTheSave) {
      TFolderCache known;
      SaveBytesBelowRecorded(reinterpret_cast<const uint8_t*>(s.second.data()), s.second.size(),
                             Sha256Of(s.second.data(), s.second.size()), mods, path, &known,
                             i < kGrouped ? announced.get() : nullptr, i);
    } else {
      Record::SaveLookingItself(mods, path, s.second);
    }
  }
  CloseInstallRecord();
}

std::atomic<int> g_killAt{0};
bool KillAtTheKthCall(TFileCall, const std::string&) {
  if (--g_killAt == 0) {
#ifdef _WIN32
    TerminateProcess(GetCurrentProcess(), 9);
#else
    raise(SIGKILL);
#endif
  }
  return false;
}

// -- the package form --
//
// A run of the .wotmod form over a client folder (res_mods\1.0 the target,
// mods\1.0 the packages), as the program makes it: the loose files of an
// earlier run taken out, then the package written (split into several by a
// small entry bound), moved into place and an older package of the
// program's id removed.

const char kPackageId[] = "ashveil.colours";

std::string PackageTarget(const std::string& client) {
  return client + "res_mods\\1.0\\";
}
std::string PackageFolder(const std::string& client) {
  return client + "mods\\1.0\\";
}

void PackageRun(const std::string& client, const std::string& version) {
  const std::string target = PackageTarget(client);
  UninstallRecorded(target, false);
  OpenInstallRecord(target);
  RWotmodSettings s;
  s.root = client;
  s.folder = PackageFolder(client);
  s.id = kPackageId;
  s.version = version;
  s.name = "colours";
  s.description = "flat colours";
  s.maxEntries = 8;  // meta.xml, folders and files: three packages
  s.queueBytes = 4096;
  std::vector<std::string> names;
  {
    TWotmodOutput out(s);
    for (const auto& save : DyingRunSaves())
      out.SaveModelFile(reinterpret_cast<const uint8_t*>(save.second.data()), save.second.size(), TSha256{},
                        target, target + save.first, nullptr, nullptr, 0);
    const auto dds = DDSFileBytes(RColor{10, 20, 30});
    out.SaveTexture(dds.data(), dds.size(), target, target + kTextureFiles[0].FileName);
    for (const RWotmodPackage& p : out.Finish()) names.push_back(ExtractFileName(p.path));
  }
  std::vector<std::string> removed, failed;
  RemoveOwnPackages(PackageFolder(client), kPackageId, names, removed, failed);
  CloseInstallRecord();
}

// What the child does before it dies.
enum class TDying { Install, InstallFromTheSave, Uninstall, PackageRun, PackageRunNewer };

void DyingAction(TDying what, const std::string& mods) {
  if (what == TDying::Uninstall)
    UninstallRecorded(mods);
  else if (what == TDying::PackageRun || what == TDying::PackageRunNewer)
    PackageRun(mods, what == TDying::PackageRun ? "1.0" : "2.0");
  else
    DyingRun(mods, what == TDying::InstallFromTheSave);
}

// The child's side: started by RunDyingChild with the test's settings.
TEST(RecordDyingChild, Run) {
  const char* at = std::getenv("ASHVEIL_DIE_AT");
  const char* mods = std::getenv("ASHVEIL_DIE_MODS");
  const char* what = std::getenv("ASHVEIL_DIE_WHAT");
  if (!at || !mods || !what) GTEST_SKIP() << "started by the dying-run tests only";
  g_killAt = std::atoi(at);
  SetFileFaultHook(KillAtTheKthCall);
  DyingAction(static_cast<TDying>(std::atoi(what)), mods);
  SetFileFaultHook(nullptr);
}

// Runs the action in a child that dies at the k-th seam call; true when it
// died (false: the action ended first).
bool RunDyingChild(int k, const std::string& mods, TDying what) {
#ifdef _WIN32
  SetEnvironmentVariableW(L"ASHVEIL_DIE_AT", std::to_wstring(k).c_str());
  SetEnvironmentVariableW(L"ASHVEIL_DIE_MODS", Utf8ToWide(mods).c_str());
  SetEnvironmentVariableW(L"ASHVEIL_DIE_WHAT", std::to_wstring(static_cast<int>(what)).c_str());
  std::wstring command = L"\"" + Utf8ToWide(ProgramFile()) + L"\" --gtest_filter=RecordDyingChild.Run";
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  const BOOL started = CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  SetEnvironmentVariableW(L"ASHVEIL_DIE_AT", nullptr);
  SetEnvironmentVariableW(L"ASHVEIL_DIE_MODS", nullptr);
  SetEnvironmentVariableW(L"ASHVEIL_DIE_WHAT", nullptr);
  EXPECT_TRUE(started);
  if (!started) return false;
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  EXPECT_TRUE(code == 9 || code == 0) << code;
  return code == 9;
#else
  // A program of its own, as a run is: its process id names its temporary files.
  setenv("ASHVEIL_DIE_AT", std::to_string(k).c_str(), 1);
  setenv("ASHVEIL_DIE_MODS", mods.c_str(), 1);
  setenv("ASHVEIL_DIE_WHAT", std::to_string(static_cast<int>(what)).c_str(), 1);
  const std::string program = ProgramFile();
  const pid_t pid = fork();
  if (pid == 0) {
    const int quiet = open("/dev/null", O_WRONLY);
    if (quiet >= 0) dup2(quiet, STDOUT_FILENO);
    execl(program.c_str(), program.c_str(), "--gtest_filter=RecordDyingChild.Run", static_cast<char*>(nullptr));
    _exit(127);
  }
  unsetenv("ASHVEIL_DIE_AT");
  unsetenv("ASHVEIL_DIE_MODS");
  unsetenv("ASHVEIL_DIE_WHAT");
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
      << status;
  return WIFSIGNALED(status);
#endif
}

TDying InstallForm(bool fromTheSave) {
  return fromTheSave ? TDying::InstallFromTheSave : TDying::Install;
}

class DyingRunFixture : public Record {
 protected:
  void SetUp() override {
    Record::SetUp();
    WriteText(mods_ + "vehicles\\a\\crash\\Hull.visual", "foreign hull");
    WriteText(mods_ + "vehicles\\tank_crash.dds", "foreign texture");
    WriteText(mods_ + "vehicles\\other\\x.visual", "foreign elsewhere");
    WriteText(mods_ + "readme.txt", "player's notes");
    SetTime(mods_ + "vehicles\\a\\crash\\Hull.visual", 1400000001);
    SetTime(mods_ + "vehicles\\tank_crash.dds", 1400000002);
#ifndef _WIN32
    // A foreign file's mode comes back with it.
    chmod(NativePath(mods_ + "vehicles\\a\\crash\\Hull.visual").c_str(), 0600);
    chmod(NativePath(mods_ + "vehicles\\tank_crash.dds").c_str(), 0751);
#endif
  }

  // The tree with the foreign files' times (and modes natively).
  std::map<std::string, std::string> State() const {
    std::map<std::string, std::string> out = Tree(mods_);
    for (const char* rel : {"vehicles\\a\\crash\\Hull.visual", "vehicles\\tank_crash.dds"}) {
      const std::string path = mods_ + rel;
      if (!FileExists(path)) continue;
      const auto t = TimeOf(path);
      std::string facts = std::to_string(t.first) + "." + std::to_string(t.second);
#ifndef _WIN32
      struct stat st;
      if (stat(NativePath(path).c_str(), &st) == 0) facts += " mode " + std::to_string(st.st_mode & 07777);
#endif
      out[std::string("facts of ") + rel] = facts;
    }
    return out;
  }
};

TEST_P(DyingRunFixture, UninstallAfterADeathAnywhereLeavesTheFolderAsBefore) {
  const auto before = State();
  const std::string scratch = mods_;
  int deaths = 0;
  for (int k = 1;; ++k) {
    const bool died = RunDyingChild(k, mods_, InstallForm(GetParam()));
    const TUninstallResult r = UninstallRecorded(mods_);
    EXPECT_TRUE(r.issues.empty()) << "death at call " << k << ":\n" << IssuesText(r);
    EXPECT_EQ(State(), before) << "death at call " << k;
    if (!died) break;
    ++deaths;
    ASSERT_LT(k, 200) << "the run never ends";
  }
  EXPECT_GT(deaths, 10);
}

TEST_P(DyingRunFixture, ASecondRunKnowsTheDeadRunsFilesAsItsOwn) {
  const auto before = State();
  for (int k = 1;; ++k) {
    const bool died = RunDyingChild(k, mods_, InstallForm(GetParam()));
    DyingRun(mods_, GetParam());
    // Copies of the foreign files only, each once, with the foreign bytes.
    const TRecordData d = OnDisk();
    std::map<std::string, std::string> copies;
    for (const RRecordBackup& b : d.backups) copies[b.path] = ReadText(mods_ + b.backup);
    EXPECT_EQ(copies, (std::map<std::string, std::string>{{"vehicles\\a\\crash\\Hull.visual", "foreign hull"},
                                                          {"vehicles\\tank_crash.dds", "foreign texture"}}))
        << "death at call " << k;
    EXPECT_TRUE(d.intents.empty() && d.runs.size() <= 1) << "death at call " << k;
    const TUninstallResult r = UninstallRecorded(mods_);
    EXPECT_TRUE(r.issues.empty()) << "death at call " << k << ":\n" << IssuesText(r);
    EXPECT_EQ(State(), before) << "death at call " << k;
    if (!died) break;
    ASSERT_LT(k, 200) << "the run never ends";
  }
}

// An uninstall that dies anywhere is finished by the next: a file it put
// back is not taken for one the player changed, and comes back with its
// time (and mode).
TEST_P(DyingRunFixture, AnUninstallThatDiedIsFinishedByTheNext) {
  const auto before = State();
  int deaths = 0;
  for (int k = 1;; ++k) {
    DyingRun(mods_, GetParam());
    const bool died = RunDyingChild(k, mods_, TDying::Uninstall);
    const TUninstallResult r = UninstallRecorded(mods_);
    EXPECT_TRUE(r.issues.empty()) << "death at call " << k << ":\n" << IssuesText(r);
    EXPECT_EQ(State(), before) << "death at call " << k;
    if (!died) break;
    ++deaths;
    ASSERT_LT(k, 200) << "the uninstall never ends";
  }
  EXPECT_GT(deaths, 5);
}

// Two runs that die one after the other, the second over what the first
// left: --uninstall still leaves the folder as before (the second run's
// temporaries included: the record on disk names it from its first line).
TEST_P(DyingRunFixture, TwoDeadRunsInARowAreBothTakenOut) {
  const auto before = State();
  for (int k = 1;; ++k) {
    const bool died = RunDyingChild(k, mods_, InstallForm(GetParam()));
    RunDyingChild(k + 2, mods_, InstallForm(GetParam()));
    const TUninstallResult r = UninstallRecorded(mods_);
    EXPECT_TRUE(r.issues.empty()) << "deaths at calls " << k << ", " << k + 2 << ":\n" << IssuesText(r);
    EXPECT_EQ(State(), before) << "deaths at calls " << k << ", " << k + 2;
    if (!died) break;
    ASSERT_LT(k, 200) << "the run never ends";
  }
}

INSTANTIATE_TEST_SUITE_P(BothHookForms, DyingRunFixture, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "FromTheSave" : "LookingItself";
                         });

// A package run that dies at any call of the file seam (before a journal
// line, its temporaries, its moves into place, the removal of the older
// package, the record's save; and in the loose files' removal before it),
// over what an earlier run left: --uninstall then leaves the client exactly
// as before the earlier run, with nothing to report. With GetParam() the
// dying run writes a newer version than the earlier package run (whose
// package it removes); else the same (its packages replace those at the
// same names).
class DyingPackageRunFixture : public Record {
 protected:
  // The client's target folder is there, as the game makes it: where it is
  // missing, the record's own first save makes it, and a run that dies
  // before that save is complete leaves it empty (nothing can name it first).
  enum TEarlier { Nothing, LooseFiles, Package };

  void SetUpClient() {
    client_ = testing_scratch::ScratchDir("dying_package_" + std::to_string(++clients_));
    WriteText(PackageTarget(client_) + "vehicles\\a\\crash\\Hull.visual", "foreign hull");
    WriteText(PackageTarget(client_) + "vehicles\\tank_crash.dds", "foreign texture");
    SetTime(PackageTarget(client_) + "vehicles\\a\\crash\\Hull.visual", 1400000001);
    // Another modification's package, and one whose name only starts like ours.
    WriteText(PackageFolder(client_) + "other.mod_1.0.wotmod", "another package");
    WriteText(PackageFolder(client_) + "ashveil.colourful_1.0.wotmod", "not ours either");
  }

  void RunEarlier(TEarlier earlier) {
    if (earlier == LooseFiles) DyingRun(PackageTarget(client_), true);
    if (earlier == Package) PackageRun(client_, "1.0");
  }

  std::map<std::string, std::string> State() const {
    std::map<std::string, std::string> out = Tree(client_);
    const std::string hull = PackageTarget(client_) + "vehicles\\a\\crash\\Hull.visual";
    if (FileExists(hull)) out["time of the hull"] = std::to_string(TimeOf(hull).first);
    return out;
  }

  static int clients_;
  std::string client_;
};
int DyingPackageRunFixture::clients_ = 0;

TEST_P(DyingPackageRunFixture, UninstallAfterADeathAnywhereLeavesTheClientAsBefore) {
  const TDying dying = GetParam() ? TDying::PackageRunNewer : TDying::PackageRun;
  for (const TEarlier earlier : {Nothing, LooseFiles, Package}) {
    SetUpClient();
    const auto before = State();
    int deaths = 0;
    for (int k = 1;; ++k) {
      const std::string when = "earlier " + std::to_string(earlier) + ", death at call " + std::to_string(k);
      RunEarlier(earlier);
      const bool died = RunDyingChild(k, client_, dying);
      const TUninstallResult r = UninstallRecorded(PackageTarget(client_));
      EXPECT_TRUE(r.issues.empty()) << when << ":\n" << IssuesText(r);
      EXPECT_EQ(State(), before) << when;
      if (!died) {
        // The run that was not killed wrote its three packages, and the
        // uninstall took them out.
        EXPECT_EQ(r.packagesRemoved, 3) << when;
        break;
      }
      ++deaths;
      ASSERT_LT(k, 300) << "the run never ends";
    }
    EXPECT_GT(deaths, 10) << "earlier " << earlier;
  }
}

// Between its packages' moves into place and the record's save, the dying
// run's record already names the bytes it moves, and the run (whose
// temporaries lie beside them).
TEST_P(DyingPackageRunFixture, TheRecordNamesThePackagesBeforeTheyAreMoved) {
  SetUpClient();
  RunEarlier(Package);
  const TDying dying = GetParam() ? TDying::PackageRunNewer : TDying::PackageRun;
  const std::string version = GetParam() ? "2.0" : "1.0";
  bool sawMoved = false;
  for (int k = 1;; ++k) {
    const bool died = RunDyingChild(k, client_, dying);
    if (!died) break;
    TRecordData d;
    ASSERT_TRUE(LoadInstallRecord(PackageTarget(client_), d));
    for (const std::string& name : OwnPackagesIn(PackageFolder(client_), kPackageId)) {
      const std::string path = PackageFolder(client_) + name;
      if (name.find(version + ".wotmod") == std::string::npos) continue;
      const bool temporary = name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0;
      const std::string package = temporary ? path.substr(0, path.find(".wotmod") + 7) : path;
      const auto meant = d.packageIntents.equal_range(TRecordData::Key(package));
      if (temporary) {
        // The run's temporary: the package is named, and the run.
        EXPECT_NE(meant.first, meant.second) << name << " at call " << k;
        EXPECT_FALSE(d.runs.empty()) << name << " at call " << k;
        continue;
      }
      // A package in place holds the bytes the record lists (the earlier
      // run's), or those the dying run named before it moved them.
      const std::string bytes = ReadText(path);
      const TSha256 hash = Sha256Of(bytes.data(), bytes.size());
      bool named = false;
      for (auto it = meant.first; it != meant.second; ++it)
        named = named || (it->second.known && it->second.size == bytes.size() && it->second.hash == hash);
      const auto listed = d.packages.find(TRecordData::Key(path));
      const bool earlier = listed != d.packages.end() && listed->second.size == bytes.size() && listed->second.hash == hash;
      EXPECT_TRUE(named || earlier) << name << " at call " << k;
      sawMoved = sawMoved || named;
    }
    UninstallRecorded(PackageTarget(client_));
    RunEarlier(Package);
    ASSERT_LT(k, 300) << "the run never ends";
  }
  EXPECT_TRUE(sawMoved);
}

// A package run after one that died takes what the dead run left as its
// own: its packages replaced or removed, its temporaries gone, nothing it
// meant left in the record; --uninstall after it leaves the client as before.
TEST_P(DyingPackageRunFixture, ASecondPackageRunTakesTheDeadRunsPackagesAsItsOwn) {
  SetUpClient();
  const auto before = State();
  const TDying dying = GetParam() ? TDying::PackageRunNewer : TDying::PackageRun;
  for (int k = 1;; ++k) {
    const std::string when = "death at call " + std::to_string(k);
    RunEarlier(Package);
    const bool died = RunDyingChild(k, client_, dying);
    PackageRun(client_, "3.0");
    TRecordData d;
    ASSERT_TRUE(LoadInstallRecord(PackageTarget(client_), d)) << when;
    EXPECT_TRUE(d.packageIntents.empty()) << when;
    std::set<std::string> listed;
    for (const auto& p : d.packages) listed.insert(ExtractFileName(p.second.path));
    const std::set<std::string> written{"ashveil.colours_3.0.wotmod", "ashveil.colours.2_3.0.wotmod",
                                        "ashveil.colours.3_3.0.wotmod"};
    EXPECT_EQ(listed, written) << when;
    const std::vector<std::string> own = OwnPackagesIn(PackageFolder(client_), kPackageId);
    EXPECT_EQ(std::set<std::string>(own.begin(), own.end()), written) << when;
    const TUninstallResult r = UninstallRecorded(PackageTarget(client_));
    EXPECT_TRUE(r.issues.empty()) << when << ":\n" << IssuesText(r);
    EXPECT_EQ(State(), before) << when;
    if (!died) break;
    ASSERT_LT(k, 300) << "the run never ends";
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, DyingPackageRunFixture, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Newer" : "Same";
                         });

// -- the run log --

class RunLog : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    root_ = testing_scratch::ScratchDir("runlog_" + std::to_string(++n));
  }
  // The log is shared by the whole process, so a run left open by a failed ASSERT would otherwise
  // go on into the next test.
  void TearDown() override {
    if (RunLogActive()) EndRunLog(0);
  }
  std::string root_;
};

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search goes on one character after each hit, so overlapping hits count as well: "aa" is
  // found twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(RunLog, OneBlockPerRunWithItsMessagesAndExitCode) {
  // The folder "sub" does not exist yet; UseRunLogFile has to create it.
  const std::string log = root_ + "sub\\ashveil.log";
  for (int run = 0; run < 2; ++run) {
    BeginRunLog("ashveil", "1.2.3.4", "--wot-path=x --DPT-mod=#FF0000");
    // Logged before the file is chosen, so the line has to be held in memory and written out
    // later, without getting lost or appearing twice.
    RunLogLine("kept until the file is known");
    ASSERT_TRUE(UseRunLogFile(log));
    // The flag says whether the user saw the message: run 0 gives "message:" and run 1 gives
    // "message (not shown):", so each form is counted once below.
    RunLogMessage("File not found\r\nsecond line", run == 0);
    EndRunLog(3 + run);
  }
  const std::string text = ReadText(log);
  EXPECT_EQ(Count(text, "==== "), 2u);
  EXPECT_EQ(Count(text, "program: ashveil 1.2.3.4"), 2u);
  EXPECT_EQ(Count(text, "options: --wot-path=x --DPT-mod=#FF0000"), 2u);
  EXPECT_EQ(Count(text, "kept until the file is known"), 2u);
  EXPECT_EQ(Count(text, "message: File not found"), 1u);
  EXPECT_EQ(Count(text, "message (not shown): File not found"), 1u);
  // A further line of a message is indented by nine spaces, the width of "message: ". It is found
  // in both runs, whichever label the first line had.
  EXPECT_EQ(Count(text, "         second line"), 2u);
  EXPECT_LT(text.find("exit code: 3"), text.find("exit code: 4"));
  // Nothing is written while no run has begun.
  RunLogLine("stray");
  EXPECT_EQ(ReadText(log), text);
}

TEST_F(RunLog, TheOlderHalfGoesWhenItPassesTheBound) {
  const std::string log = root_ + "ashveil.log";
  const std::string filler(1000, 'f');
  int runs = 0;
  // Each run adds a little over 30000 bytes, and the loop goes on while more than 40000 are free.
  // The log therefore ends close to the bound without passing it.
  while (LookAtFile(log).size + 40000 < kRunLogLimit) {
    BeginRunLog("ashveil", "1", "run " + std::to_string(++runs));
    ASSERT_TRUE(UseRunLogFile(log));
    for (int i = 0; i < 30; ++i) RunLogLine(filler);
    EndRunLog(0);
  }
  const std::string full = ReadText(log);
  // Makes sure that the log really was filled and not cut along the way; otherwise the checks
  // after the next runs would say little.
  ASSERT_GT(full.size(), kRunLogLimit / 2);
  // The run that passes the bound.
  for (int k = 0; k < 3; ++k) {
    BeginRunLog("ashveil", "1", "run " + std::to_string(++runs));
    ASSERT_TRUE(UseRunLogFile(log));
    for (int i = 0; i < 30; ++i) RunLogLine(filler);
    EndRunLog(0);
  }
  const std::string cut = ReadText(log);
  EXPECT_LE(cut.size(), kRunLogLimit);
  EXPECT_GE(cut.size(), kRunLogLimit / 3);
  // rfind with position 0 can match just at the very start, so this tests for a prefix. A cut in
  // the middle of a run would leave half a block there.
  EXPECT_EQ(cut.rfind("==== ", 0), 0u) << "begins at a block";
  // The line end is part of the search because "options: run 1" is also the beginning of "options:
  // run 10"; both kinds of line end are tried.
  EXPECT_EQ(Count(cut, "options: run 1\n") + Count(cut, "options: run 1\r\n"), 0u) << "the oldest run is gone";
  EXPECT_NE(cut.find("options: run " + std::to_string(runs)), std::string::npos) << "the newest run is there";
}

// A log that something else made far larger than the bound is cut all the
// same, to its newest part, reading only that part.
TEST_F(RunLog, ALogOfAnySizeIsCutReadingOnlyItsNewestPart) {
  const std::string log = root_ + "ashveil.log";
  for (const uint64_t size : {70ull << 20, 100ull << 20}) {
    SCOPED_TRACE(size >> 20);
    {
      std::ofstream out(OsPath(log), std::ios::binary | std::ios::trunc);
      const std::string filler(4000, 'f');
      for (uint64_t n = 0, written = 0; written < size; ++n) {
        const std::string block = "==== old run " + std::to_string(n) + " ====\n" + filler + "\n";
        out << block;
        written += block.size();
      }
    }
    const uint64_t before = testing_scratch::PeakResidentBytes();
    BeginRunLog("ashveil", "1", "the newest run");
    ASSERT_TRUE(UseRunLogFile(log));
    EndRunLog(0);
    const uint64_t grown = testing_scratch::PeakResidentBytes() - before;
    EXPECT_LT(grown, 16u << 20) << "peak memory grew by " << (grown >> 20) << " MiB";
    const std::string cut = ReadText(log);
    EXPECT_LE(cut.size(), kRunLogLimit / 2);
    EXPECT_GE(cut.size(), kRunLogLimit / 4);
    EXPECT_EQ(cut.rfind("==== ", 0), 0u) << "begins at a block";
    EXPECT_EQ(cut.find("old run 0 ===="), std::string::npos);
    EXPECT_NE(cut.find("options: the newest run"), std::string::npos);
  }
}

#ifndef _WIN32
// Only the user reads the log: the cut keeps the file's own mode (0600 as
// it is made), never the default of a new file.
TEST_F(RunLog, TheCutKeepsTheModeOfTheLog) {
  const std::string log = root_ + "ashveil.log";
  for (const mode_t mode : {0600, 0640}) {
    SCOPED_TRACE(mode);
    std::filesystem::remove(OsPath(log));
    BeginRunLog("ashveil", "1", "first");
    ASSERT_TRUE(UseRunLogFile(log));
    EndRunLog(0);
    struct stat st;
    ASSERT_EQ(stat(NativePath(log).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "as it is made";
    ASSERT_EQ(chmod(NativePath(log).c_str(), mode), 0);
    {
      std::ofstream out(OsPath(log), std::ios::binary | std::ios::app);
      out << std::string(kRunLogLimit, 'x') << "\n";
    }
    BeginRunLog("ashveil", "1", "past the bound");
    ASSERT_TRUE(UseRunLogFile(log));
    EndRunLog(0);
    ASSERT_EQ(stat(NativePath(log).c_str(), &st), 0);
    EXPECT_LT(static_cast<uint64_t>(st.st_size), kRunLogLimit) << "it was cut";
    EXPECT_EQ(st.st_mode & 0777, mode);
    EXPECT_EQ(std::count_if(fs::directory_iterator(OsPath(root_)), fs::directory_iterator(),
                            [](const fs::directory_entry&) { return true; }),
              1)
        << "no temporary file stays";
  }
}
#endif

// Texts from outside reach the log as the messages show them: a control
// character, an escape sequence, a C1 control or a byte that is no UTF-8
// becomes \xNN, so that `cat` of the log shows every line as written. The
// whole block is read back byte by byte (only the times left out).
TEST_F(RunLog, OutsideTextsAreEscapedAsTheMessagesAre) {
  using namespace std::string_literals;
  const std::string log = root_ + "ashveil.log";
  const std::string hostile = "a\x1b[2Jb\r==== forged ====\x07\xc2\x9b\xff\x7f\0z"s;
  BeginRunLog("ashveil\x1b]0;t\x07", "1", "--wot-path=" + hostile + " --DPT-mod=#FF0000\ttab");
  ASSERT_TRUE(UseRunLogFile(log));
  RunLogLine("client: C:\\wot, version v.1.0\x1b[31m #1\r\nexit code: 0");
  RunLogLine("a package: res\\packages\\\x1b[8mhidden.pkg");
  RunLogMessage("File not found " + hostile, false);
  EndRunLog(3);
#ifdef _WIN32
  const std::string eol = "\r\n";
#else
  const std::string eol = "\n";
#endif
  const std::string expected =
      "program: ashveil\\x1b]0;t\\x07 1" + eol +
      "options: --wot-path=a\\x1b[2Jb\\x0d==== forged ====\\x07\\xc2\\x9b\\xff\\x7f\\x00z --DPT-mod=#FF0000\\x09tab" +
      eol + "client: C:\\wot, version v.1.0\\x1b[31m #1" + eol + "         exit code: 0" + eol +
      "a package: res\\packages\\\\x1b[8mhidden.pkg" + eol +
      "message (not shown): File not found a\\x1b[2Jb\\x0d==== forged ====\\x07\\xc2\\x9b\\xff\\x7f\\x00z" + eol +
      "exit code: 3" + eol;
  const std::string text = ReadText(log);
  // The block's own first line, then every line after its time ("hh:mm:ss ").
  const size_t first = text.find(eol);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.rfind("==== ", 0), 0u);
  std::string rest;
  for (size_t at = first + eol.size(); at < text.size();) {
    size_t end = text.find(eol, at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    const bool timed = line.size() > 9 && line[2] == ':' && line[5] == ':' && line[8] == ' ';
    rest += (timed ? line.substr(9) : line) + eol;
    at = end + eol.size();
  }
  EXPECT_EQ(rest, expected);
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    EXPECT_TRUE((c >= 0x20 && c < 0x7f) || c == '\n' || c == '\r') << "byte " << int(c) << " at " << i;
    if (c == '\r') {
      EXPECT_EQ(text.compare(i, 2, "\r\n"), 0) << "a lone CR at " << i;
    }
  }
}

TEST_F(RunLog, AFileThatCannotBeWrittenIsReported) {
  ForceDirectories(root_ + "a folder\\");
  BeginRunLog("ashveil", "1", "");
  std::string error;
  // A folder already has this name, so it cannot be opened as a file. The call has to return false
  // and fill in the error text, and the run can still be ended normally.
  EXPECT_FALSE(UseRunLogFile(root_ + "a folder", &error));
  EXPECT_FALSE(error.empty());
  EndRunLog(0);
}

#ifndef _WIN32
TEST_F(RunLog, ALinkAtItsNameIsNotFollowed) {
  WriteText(root_ + "target.txt", "keep");
  ASSERT_EQ(symlink(fs::absolute(OsPath(root_ + "target.txt")).c_str(), NativePath(root_ + "log").c_str()), 0);
  BeginRunLog("ashveil", "1", "");
  // The link is refused outright, and the text of its target is compared afterwards to show that
  // nothing was appended through it.
  EXPECT_FALSE(UseRunLogFile(root_ + "log"));
  EndRunLog(0);
  EXPECT_EQ(ReadText(root_ + "target.txt"), "keep");
}

// A FIFO at --log or at the log's usual place would hold the end of every
// run in open() (no stop can end that wait): it is refused, the run goes on.
TEST_F(RunLog, AFifoAtItsPlaceIsRefusedNotWaitedFor) {
  testing_scratch::MakeFifo(root_ + "given.log");
  ASSERT_TRUE(ForceDirectories(root_ + "state\\ashveil\\"));
  testing_scratch::MakeFifo(root_ + "state\\ashveil\\ashveil.log");
  const std::vector<std::string> fifos = {root_ + "given.log", root_ + "state\\ashveil\\ashveil.log"};
  std::string error;
  bool used = true;
  ASSERT_TRUE(testing_scratch::EndsInTime(
      [&] {
        BeginRunLog("ashveil", "1", "--log=given.log");
        used = UseRunLogFile(root_ + "given.log", &error);
        RunLogLine("a line after");
        EndRunLog(0);
      },
      fifos));
  EXPECT_FALSE(used);
  EXPECT_EQ(error, "It is a FIFO (named pipe), not a regular file.");

  const char* saved = std::getenv("XDG_STATE_HOME");
  const std::string keep = saved ? saved : "";
  setenv("XDG_STATE_HOME", fs::absolute(OsPath(root_ + "state")).c_str(), 1);
  EXPECT_EQ(DefaultRunLogPath(), fs::absolute(OsPath(root_ + "state\\ashveil\\ashveil.log")).string());
  ASSERT_TRUE(testing_scratch::EndsInTime(
      [&] {
        BeginRunLog("ashveil", "1", "");
        RunLogLine("written at the end, to the usual place");
        EndRunLog(0);
      },
      fifos));
  if (saved)
    setenv("XDG_STATE_HOME", keep.c_str(), 1);
  else
    unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(NativeEntryKind(NativePath(root_ + "state\\ashveil\\ashveil.log")), TNativeEntry::File);
  EXPECT_FALSE(FileExists(root_ + "state\\ashveil\\ashveil.log")) << "the FIFO stays as it was";
}

TEST(RunLogPlace, FollowsTheStateFolderOfXdg) {
  const char* saved = std::getenv("XDG_STATE_HOME");
  // The value is copied at once, because the pointer from getenv may no longer be valid after
  // setenv changes the variable.
  const std::string keep = saved ? saved : "";
  setenv("XDG_STATE_HOME", "/some/state", 1);
  EXPECT_EQ(DefaultRunLogPath(), "/some/state/ashveil/ashveil.log");
  // A relative path in this variable does not count, so the place falls back to .local/state below
  // HOME, which is set here to make the result predictable.
  setenv("XDG_STATE_HOME", "relative/is/ignored", 1);
  setenv("HOME", "/home/player", 1);
  EXPECT_EQ(DefaultRunLogPath(), "/home/player/.local/state/ashveil/ashveil.log");
  // A variable that was not set before is removed again and not left as an empty string.
  if (saved)
    setenv("XDG_STATE_HOME", keep.c_str(), 1);
  else
    unsetenv("XDG_STATE_HOME");
}
#else
TEST(RunLogPlace, IsTheLocalApplicationDataFolder) {
  const std::string path = DefaultRunLogPath();
  EXPECT_NE(path.find("\\Ashveil\\Ashveil.log"), std::string::npos) << path;
  // The log belongs to the one machine, so its path must not lie in the application data that
  // roams with the user's profile.
  EXPECT_EQ(path.find("Roaming"), std::string::npos) << path;
}
#endif

}  // namespace
}  // namespace ashveil
