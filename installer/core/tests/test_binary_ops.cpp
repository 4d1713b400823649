#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ScratchFiles.h"
#include "UBinaryOps.h"
#include "UErrors.h"
#include "UFileUtils.h"
#include "UStreams.h"

namespace ashveil {
namespace {

using testing_scratch::ScratchDir;
using testing_scratch::WriteRawFile;
using namespace std::string_literals;

TBytesArray B(const std::string& s) {
  return TBytesArray(s.begin(), s.end());
}
std::string S(const TBytesArray& b) {
  return std::string(b.begin(), b.end());
}

// ---- streams ----

TEST(Streams, MemoryStreamReadsWritesAndSeeks) {
  TMemoryStream s;
  EXPECT_EQ(s.Size(), 0u);
  EXPECT_EQ(s.Write("abc", 3), 3u);
  s.Seek(6);
  EXPECT_EQ(s.Write("xy", 2), 2u);  // the gap reads as zero bytes
  EXPECT_EQ(s.Size(), 8u);
  s.Seek(1);
  EXPECT_EQ(s.Write("B", 1), 1u);  // overwrite inside keeps the size
  EXPECT_EQ(s.Size(), 8u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.Data()), 8), std::string("aBc\0\0\0xy", 8));

  char buf[16];
  s.Seek(5);
  EXPECT_EQ(s.Read(buf, sizeof buf), 3u);
  EXPECT_EQ(std::string(buf, 3), std::string("\0xy", 3));
  EXPECT_EQ(s.Read(buf, sizeof buf), 0u);
  s.Seek(100);
  EXPECT_EQ(s.Read(buf, sizeof buf), 0u);

  s.Clear();
  EXPECT_EQ(s.Size(), 0u);
  EXPECT_EQ(s.Position(), 0u);
}

// A stream that hands out at most `chunk` bytes per read and reports
// `claimedSize` as its size, which may be more than it holds.
class TTrickleStream : public TStream {
 public:
  TTrickleStream(std::string data, size_t chunk, uint64_t claimedSize)
      : FData(std::move(data)), FChunk(chunk), FSize(claimedSize) {}
  uint64_t Size() const override { return FSize; }
  uint64_t Position() const override { return FPos; }
  uint64_t Seek(uint64_t pos) override { return FPos = pos; }
  size_t Read(void* buf, size_t n) override {
    if (FPos >= FData.size()) return 0;
    size_t count = std::min({n, FChunk, FData.size() - static_cast<size_t>(FPos)});
    std::memcpy(buf, FData.data() + FPos, count);
    FPos += count;
    return count;
  }
  size_t Write(const void*, size_t) override { return 0; }

 private:
  std::string FData;
  size_t FChunk;
  uint64_t FSize;
  uint64_t FPos = 0;
};

TEST(Streams, StreamToBytes) {
  EXPECT_TRUE(StreamToBytes(nullptr).empty());

  TMemoryStream empty;
  EXPECT_TRUE(StreamToBytes(&empty).empty());

  // Read from position 0 whatever the stream's position.
  TMemoryStream s;
  s.Write("model data", 10);
  EXPECT_EQ(S(StreamToBytes(&s)), "model data");

  // Short reads are continued until the size is reached.
  TTrickleStream trickle("0123456789", 3, 10);
  trickle.Seek(7);
  EXPECT_EQ(S(StreamToBytes(&trickle)), "0123456789");

  // A stream that ends before its size is an error, not a silently short file.
  TTrickleStream liar("0123", 3, 10);
  EXPECT_THROW(StreamToBytes(&liar), EInOutError);
}

TEST(Streams, ManySmallWritesBuildALargeItem) {
  // The archive library hands an extracted item over in many small pieces.
  TMemoryStream s;
  std::string expected;
  const std::string piece = "0123456";
  for (int i = 0; i < 300000; ++i) {
    s.Write(piece.data(), piece.size());
    expected += piece;
  }
  const TBytesArray got = StreamToBytes(&s);
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_EQ(S(got), expected);
}

// ---- saving ----

TEST(SaveBytes, CreatesFoldersTruncatesAndReportsFailure) {
  const std::string dir = ScratchDir("save_bytes");
  const std::string nested = dir + "res_mods\\1.0\\vehicles\\x\\crash\\Hull.visual";
  EXPECT_TRUE(SaveBytesToFile(B(std::string("abc\0def", 7)), nested));
  EXPECT_EQ(ReadWholeFile(nested), std::string("abc\0def", 7));

  // An existing, longer file is replaced completely.
  WriteRawFile(dir + "long.bin", std::string(1000, 'x'));
  EXPECT_TRUE(SaveBytesToFile(B("short"), dir + "long.bin"));
  EXPECT_EQ(ReadWholeFile(dir + "long.bin"), "short");

  // An empty array writes an empty file.
  EXPECT_TRUE(SaveBytesToFile(TBytesArray(), dir + "empty.bin"));
  EXPECT_TRUE(FileExists(dir + "empty.bin"));
  EXPECT_EQ(ReadWholeFile(dir + "empty.bin"), "");

  // Any character in a file name.
  const std::string unicode = dir + "Танк ☃\\Корпус.visual";
  EXPECT_TRUE(SaveBytesToFile(B("u"), unicode));
  EXPECT_EQ(ReadWholeFile(unicode), "u");

  // Failures come back as false, never as an error.
  WriteRawFile(dir + "afile", "x");
  EXPECT_FALSE(SaveBytesToFile(B("x"), dir + "afile\\sub\\f.bin"));  // folder below a file
  ASSERT_TRUE(ForceDirectories(dir + "afolder"));
  EXPECT_FALSE(SaveBytesToFile(B("x"), dir + "afolder"));    // a folder stands there
  EXPECT_FALSE(SaveBytesToFile(B("x"), dir + "afolder\\"));  // no file name at all
  EXPECT_EQ(ReadWholeFile(dir + "afile"), "x");
  // A failed save leaves nothing of its own behind.
  size_t entries = 0;
  for (const TDirEntry& e : ListDirectory(dir + "afolder")) entries += e.name != "." && e.name != "..";
  EXPECT_EQ(entries, 0u);
}

// Fails every write after the first `g_writesLeft` pieces: a disk that fills up.
int g_writesLeft = 0;
bool FailWritesAfterSome(TFileCall call, const std::string&) {
  return call == TFileCall::Write && g_writesLeft-- <= 0;
}

TEST(SaveBytes, AFailedWriteLeavesTheOldFileOrNone) {
  const std::string dir = ScratchDir("save_bytes_fail");
  WriteRawFile(dir + "old.visual", "the old model file");
  struct Cleanup {
    ~Cleanup() { SetFileFaultHook(nullptr); }
  } cleanup;
  SetFileFaultHook(FailWritesAfterSome);
  for (int piecesBeforeFailure : {0, 1, 3}) {
    SCOPED_TRACE(piecesBeforeFailure);
    g_writesLeft = piecesBeforeFailure;
    // Several pieces long: a failure after some of them would leave a cut file.
    EXPECT_FALSE(SaveBytesToFile(TBytesArray(8 << 20, 'n'), dir + "old.visual"));
    EXPECT_EQ(ReadWholeFile(dir + "old.visual"), "the old model file");
    g_writesLeft = piecesBeforeFailure;
    EXPECT_FALSE(SaveBytesToFile(TBytesArray(8 << 20, 'n'), dir + "new.visual"));
    EXPECT_FALSE(FileExists(dir + "new.visual"));
  }
  SetFileFaultHook(nullptr);
  // No temporary file stays.
  for (const TDirEntry& e : ListDirectory(dir)) {
    if (e.name == "." || e.name == "..") continue;
    EXPECT_EQ(e.name, "old.visual");
  }
  // Without the fault the same save replaces the file whole.
  EXPECT_TRUE(SaveBytesToFile(B("new bytes"), dir + "old.visual"));
  EXPECT_EQ(ReadWholeFile(dir + "old.visual"), "new bytes");
}

// What a save tells the install record instead of the record looking itself:
// the folders it made, and a file standing at the target, just before it is
// replaced (never for a new file); a hook that raises fails the save.
TEST(SaveBytes, EventsTellTheFoldersMadeAndAFileAboutToBeReplaced) {
  const std::string dir = ScratchDir("save_events") + "mods\\";  // the root itself is missing
  TFolderCache known;
  std::vector<std::string> replaced;
  auto save = [&](const std::string& rel, const std::string& bytes) {
    TSaveEvents events;
    events.beforeReplace = [&replaced, rel] { replaced.push_back(rel); };
    SaveBytesBelow(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), dir, dir + rel, &known, &events);
    return events.madeFolders;
  };
  using TPaths = std::vector<std::string>;
  EXPECT_EQ(save("v\\x\\a.visual", "a"), (TPaths{dir, dir + "v\\", dir + "v\\x\\"}));
  EXPECT_EQ(save("v\\y\\b.visual", "b"), (TPaths{dir + "v\\y\\"}));
  EXPECT_EQ(save("v\\y\\c.visual", "c"), TPaths{});
  EXPECT_TRUE(replaced.empty());
  EXPECT_EQ(save("v\\x\\a.visual", "a2"), TPaths{});
  EXPECT_EQ(replaced, TPaths{"v\\x\\a.visual"});
  EXPECT_EQ(ReadWholeFile(dir + "v\\x\\a.visual"), "a2");
  // Folders made by someone else are not the save's, even without the cache.
  ASSERT_TRUE(ForceDirectories(dir + "w\\z"));
  TSaveEvents events;
  SaveBytesBelow(reinterpret_cast<const uint8_t*>("d"), 1, dir, dir + "w\\z\\d.visual", nullptr, &events);
  EXPECT_EQ(events.madeFolders, TPaths{});

  TSaveEvents refused;
  refused.beforeReplace = [] { throw EInOutError("keep it"); };
  EXPECT_THROW(SaveBytesBelow(reinterpret_cast<const uint8_t*>("a3"), 2, dir, dir + "v\\x\\a.visual", &known,
                              &refused),
               EInOutError);
  EXPECT_EQ(ReadWholeFile(dir + "v\\x\\a.visual"), "a2");
  size_t entries = 0;  // no temporary file stays behind
  for (const TDirEntry& e : ListDirectory(dir + "v\\x")) entries += e.name != "." && e.name != "..";
  EXPECT_EQ(entries, 1u);
}

#ifndef _WIN32
bool NoMoveWithoutReplacing(TFileCall call, const std::string&) {
  return call == TFileCall::MoveNoReplace;
}

// The file is moved into place without replacing anything first; only a
// target that is there is looked at. A file system without such a move gets
// the look first: the results are the same.
TEST(SaveBytes, BelowARootNoLinkIsFollowedAndFoldersAreRemembered) {
  struct Cleanup {
    ~Cleanup() { SetFileFaultHook(nullptr); }
  } cleanup;
  for (const bool moveWithoutReplacing : {true, false}) {
    SCOPED_TRACE(moveWithoutReplacing ? "move without replacing" : "no such move");
    SetFileFaultHook(moveWithoutReplacing ? nullptr : NoMoveWithoutReplacing);
    const std::string dir = ScratchDir(moveWithoutReplacing ? "save_below" : "save_below_plain");
    TFolderCache known;
    EXPECT_TRUE(SaveBytesToFileBelow(B("a"), dir, dir + "v\\x\\a.visual", &known));
    EXPECT_TRUE(known.Contains(dir + "v\\x\\"));
    // An existing file is replaced.
    EXPECT_TRUE(SaveBytesToFileBelow(B("a2"), dir, dir + "v\\x\\a.visual", &known));
    EXPECT_EQ(ReadWholeFile(dir + "v\\x\\a.visual"), "a2");
    // A link standing as the file itself, in a remembered folder, and one that leads nowhere.
    WriteRawFile(dir + "outside.bin", "keep");
    const std::string outside = std::filesystem::absolute(NativePath(dir + "outside.bin")).string();
    ASSERT_EQ(symlink(outside.c_str(), NativePath(dir + "v\\x\\b.visual").c_str()), 0);
    ASSERT_EQ(symlink((outside + ".missing").c_str(), NativePath(dir + "v\\x\\c.visual").c_str()), 0);
    EXPECT_FALSE(SaveBytesToFileBelow(B("b"), dir, dir + "v\\x\\b.visual", &known));
    EXPECT_FALSE(SaveBytesToFileBelow(B("b"), dir, dir + "v\\x\\b.visual"));
    EXPECT_FALSE(SaveBytesToFileBelow(B("c"), dir, dir + "v\\x\\c.visual", &known));
    EXPECT_EQ(ReadWholeFile(dir + "outside.bin"), "keep");
    EXPECT_FALSE(FileExists(dir + "outside.bin.missing"));
    EXPECT_TRUE(IsNativeLink(NativePath(dir + "v\\x\\b.visual")));
    // Nothing of the refused saves stays behind.
    size_t entries = 0;
    for (const TDirEntry& e : ListDirectory(dir + "v\\x")) entries += e.name != "." && e.name != "..";
    EXPECT_EQ(entries, 3u);
    // A path that is not below the root at all.
    EXPECT_FALSE(SaveBytesToFileBelow(B("c"), dir + "v\\", dir + "w\\c.visual"));
    EXPECT_FALSE(FileExists(dir + "w\\c.visual"));
  }
}

// Another process of the user swaps a folder of the target for a link while
// the run goes on. The saves work in the folders they opened: nothing lands
// where the link leads.
void SwapForLink(const std::string& folder, const std::string& linkTarget) {
  const std::string native = NativePath(folder);
  ASSERT_EQ(std::rename(native.c_str(), (native + ".moved").c_str()), 0) << folder;
  ASSERT_EQ(symlink(std::filesystem::absolute(NativePath(linkTarget)).c_str(), native.c_str()), 0);
}

std::string g_swapFolder, g_swapTarget;
bool SwapBeforeCreate(TFileCall call, const std::string&) {
  if (call == TFileCall::Create && !g_swapFolder.empty()) {
    SwapForLink(g_swapFolder, g_swapTarget);
    g_swapFolder.clear();
  }
  return false;
}

TEST(SaveBytes, AFolderSwappedForALinkDuringTheRunIsNotFollowed) {
  struct Cleanup {
    ~Cleanup() { SetFileFaultHook(nullptr); }
  } cleanup;
  const std::string dir = ScratchDir("save_swapped");
  const std::string root = dir + "mods\\";
  const std::string outside = dir + "outside\\";
  ASSERT_TRUE(ForceDirectories(outside));

  // A folder that the saves of the run opened and remember.
  TFolderCache known;
  ASSERT_TRUE(SaveBytesToFileBelow(B("a"), root, root + "v\\x\\a.visual", &known));
  SwapForLink(root + "v\\x", outside);
  EXPECT_TRUE(SaveBytesToFileBelow(B("b"), root, root + "v\\x\\b.visual", &known));
  EXPECT_EQ(ReadWholeFile(root + "v\\x.moved\\b.visual"), "b");
  // Looked up afresh, the link itself fails the save.
  EXPECT_FALSE(SaveBytesToFileBelow(B("c"), root, root + "v\\x\\c.visual"));
  known.Clear();
  EXPECT_FALSE(SaveBytesToFileBelow(B("c"), root, root + "v\\x\\c.visual", &known));

  // Between the look at the folders and the file's creation, without a cache.
  SetFileFaultHook(SwapBeforeCreate);
  g_swapFolder = root + "w\\y";
  g_swapTarget = outside;
  ASSERT_TRUE(ForceDirectories(root + "w\\y"));
  EXPECT_TRUE(SaveBytesToFileBelow(B("d"), root, root + "w\\y\\d.visual"));
  EXPECT_TRUE(g_swapFolder.empty()) << "the seam was not reached";
  EXPECT_EQ(ReadWholeFile(root + "w\\y.moved\\d.visual"), "d");

  size_t entries = 0;
  for (const TDirEntry& e : ListDirectory(outside)) entries += e.name != "." && e.name != "..";
  EXPECT_EQ(entries, 0u) << "a save went through a link";
}

TEST(SaveBytes, FolderCacheKeepsTheMostRecentFolders) {
  const std::string dir = ScratchDir("save_cache_bound");
  TFolderCache known;
  const size_t folders = TFolderCache::kCapacity + 10;
  for (size_t i = 0; i < folders; ++i) {
    const std::string name = dir + "f" + std::to_string(i) + "\\m.visual";
    ASSERT_TRUE(SaveBytesToFileBelow(B("x"), dir, name, &known)) << name;
  }
  // Each folder holds a descriptor: only the latest ones stay.
  EXPECT_FALSE(known.Contains(dir + "f0\\"));
  EXPECT_TRUE(known.Contains(dir + "f" + std::to_string(folders - 1) + "\\"));
  // A folder that left the cache is opened again when it is needed.
  EXPECT_TRUE(SaveBytesToFileBelow(B("y"), dir, dir + "f0\\n.visual", &known));
  EXPECT_EQ(ReadWholeFile(dir + "f0\\n.visual"), "y");
}
#endif

TEST(SaveBytes, ReasonsOfARefusedSave) {
  const std::string dir = ScratchDir("save_reasons");
  WriteRawFile(dir + "afile", "x");
  const struct {
    const char* name;
    std::string fileName;
    const char* reason;
  } cases[] = {
      {"a file on the way", dir + "afile\\sub\\f.visual", "A file stands where a folder of its way should be."},
      {"no file name", dir + "sub\\", "It has no file name."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      SaveBytesBelow(reinterpret_cast<const uint8_t*>("x"), 1, dir, c.fileName);
      ADD_FAILURE() << "no error";
    } catch (const EInOutError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(NativePath(c.fileName)), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(ReadWholeFile(dir + "afile"), "x");
}

// ---- pattern replacement ----

TEST(BinaryOps, PadBytes) {
  EXPECT_EQ(S(PadBytes(B("abcdef"), B("xy"))), std::string("xy\0\0\0\0", 6));
  EXPECT_EQ(S(PadBytes(B("abc"), B("xyz"))), "xyz");
  EXPECT_EQ(S(PadBytes(B("ab"), B("wxyz"))), "wxyz");  // never cut
  EXPECT_EQ(S(PadBytes(B("abc"), B(""))), std::string(3, '\0'));
  EXPECT_EQ(S(PadBytes(B(""), B("xy"))), "xy");
}

struct ReplaceCase {
  const char* name;
  std::string data;
  std::string pattern;
  std::string replacement;
  bool pad;
  bool all;
  std::string expected;
  bool result;
};

TEST(BinaryOps, ReplaceBytesBoundsAndResumption) {
  const std::string crash = "shaders/std_effects/PBS_tank_crash.fx";
  const std::string tank = "shaders/std_effects/PBS_tank.fx";
  const ReplaceCase cases[] = {
      {"empty data", "", "a", "b", false, true, "", false},
      {"empty pattern", "abc", "", "b", false, true, "abc", false},
      {"data one byte longer than the pattern is never searched", "abcd", "abc", "xyz", false, true, "abcd",
       false},
      {"data two bytes longer: only position 0", "abcde", "abc", "xyz", false, true, "xyzde", true},
      {"data two bytes longer: position 1 is not tried", "zabce", "abc", "xyz", false, true, "zabce", false},
      {"occurrence ending three bytes from the end is found", "..abc...", "abc", "xyz", false, true,
       "..xyz...", true},
      {"occurrence ending in the second-last byte is not found", "...abc.", "abc", "xyz", false, true,
       "...abc.", false},
      {"occurrence ending in the last byte is not found", "....abc", "abc", "xyz", false, true, "....abc",
       false},
      {"three occurrences, all, pad", "ab-ab-ab---", "ab", "X", true, true, std::string("X\0-X\0-X\0---", 11),
       true},
      {"three occurrences, first only", "ab-ab-ab---", "ab", "X", true, false,
       std::string("X\0-ab-ab---", 11), true},
      {"case-sensitive", "AB-ab---", "ab", "XY", false, true, "AB-XY---", true},
      {"shader name padded with six zeros", "<" + crash + ">...", crash, tank, true, true,
       "<" + tank + std::string(6, '\0') + ">...", true},
      {"shorter without pad resumes right behind the written bytes", "aaaa__", "aa", "b", false, true,
       "bbba__", true},
      {"longer replacement resumes behind itself", "abXabXab__", "ab", "ccc", false, true, "ccccccccc_",
       true},
      {"replacement holding the pattern is not searched again", "ab________", "ab", "aab", false, true,
       "aab_______", true},
      {"empty replacement, all: no endless loop", "abab----", "ab", "", false, true, "abab----", true},
      {"empty replacement, first only", "abab----", "ab", "", false, false, "abab----", true},
      {"no occurrence", "nothing here", "xyz", "abc", true, true, "nothing here", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TBytesArray data = B(c.data);
    EXPECT_EQ(ReplaceBytes(data, B(c.pattern), B(c.replacement), c.pad, c.all), c.result);
    EXPECT_EQ(S(data), c.expected);
    TBytesArray text = B(c.data);
    EXPECT_EQ(ReplaceText(text, c.pattern, c.replacement, c.pad, c.all), c.result);
    EXPECT_EQ(S(text), c.expected);
  }
}

TEST(BinaryOps, ReplacementPastTheEndIsAnError) {
  TBytesArray data = B("X___X__");
  try {
    ReplaceBytes(data, B("X"), B("QQQQ"), false, true);
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.ClassName(), "ERangeError");
    EXPECT_NE(std::string(e.what()).find("past the end"), std::string::npos) << e.what();
  }
  // The replacement made before stays; the failing one wrote nothing.
  EXPECT_EQ(S(data), "QQQQX__");
}

// ---- filters ----

TEST(BinaryOps, ListContains) {
  struct {
    TStrArray list;
    std::string text;
    bool expected;
  } cases[] = {
      {{"_inside"}, "tank_inside_01.dds", true},
      {{"_INSIDE"}, "Tank_Inside_01.DDS", true},
      {{"track"}, "tank_inside_01.dds", false},
      {{"track", "inside"}, "tank_inside_01.dds", true},
      {{}, "anything", false},
      {{"x"}, "", false},
      {{""}, "anything", false},  // an empty item matches nothing
      {{"", "thing"}, "anything", true},
      {{"\xC3\x89"}, "\xC3\xA9", false},  // only A-Z fold
      {{"vehicles\\x\\"}, "vehicles\\x\\", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ListContains(c.list, c.text), c.expected);
  }
}

TEST(BinaryOps, MakeStrArray) {
  EXPECT_EQ(MakeStrArray(), TStrArray());
  EXPECT_EQ(MakeStrArray(""), TStrArray());
  EXPECT_EQ(MakeStrArray("_inside"), TStrArray({"_inside"}));
  const std::string track = "track";
  EXPECT_EQ(MakeStrArray("", track, "", "b"), TStrArray({"track", "b"}));
  EXPECT_EQ(MakeStrArray("1", "2", "3", "4", "5", "6", "7", "8", "9", "10"),
            TStrArray({"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
}

// ---- path strings ----

// A string as the model files hold it: a little-endian 32-bit length, then
// the characters.
std::string Str(const std::string& text) {
  const uint32_t n = static_cast<uint32_t>(text.size());
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  return out + text;
}
std::string Zeros(size_t n) {
  return std::string(n, '\0');
}

struct RewriteCase {
  const char* name;
  std::string data;
  TStrArray prefixes;
  std::string newText;
  TStrArray incName, excName, incPath, excPath;
  std::string expected;
  bool result;
};

TEST(BinaryOps, RewritePathStrings) {
  const TStrArray dm = {"diffuseMap"};
  const std::string path30 = "vehicles/x/tracks/Tank_01A.dds";  // 30 characters
  const std::string new23 = "vehicles/tank_crash.dds";          // 23 characters
  const std::string tail = "<tail>";
  const std::string inside = "vehicles/x/Tank_Inside_01.dds";
  const std::string hull = "vehicles/x/Hull_01.dds";
  const std::string insideFolder = "vehicles/x_inside/Hull_01.dds";
  const std::string rewritten = "diffuseMap" + new23;
  auto same = [&](const std::string& p) { return Str("diffuseMap" + p); };
  auto redone = [&](const std::string& p) {
    return Str(("diffuseMap" + new23 + Zeros(100)).substr(0, 10 + p.size()));
  };

  const TStrArray no;  // an empty filter list
  // clang-format off
  const RewriteCase cases[] = {
      {"empty data", "", dm, new23, no, no, no, no, "", false},
      {"empty prefix list", same(path30) + tail, {}, new23, no, no, no, no, same(path30) + tail, false},
      {"empty new text", same(path30) + tail, dm, "", no, no, no, no, same(path30) + tail, false},
      {"40-byte string, 23-character new text: seven zeros, scan goes on behind it",
       same(path30) + same(hull) + tail, dm, new23, no, no, no, no,
       Str(rewritten + Zeros(7)) + redone(hull) + tail, true},
      {"new text longer than the old path is cut to the old length",
       same("a/b.dds") + tail, dm, new23, no, no, no, no,
       Str("diffuseMapvehicle") + tail, true},
      {"no filters: every prefixed string",
       same(inside) + same(hull) + tail, dm, new23, no, no, no, no,
       redone(inside) + redone(hull) + tail, true},
      {"include by name",
       same(inside) + same(hull) + same(insideFolder) + tail, dm, new23, {"_inside"}, no, no, no,
       redone(inside) + same(hull) + same(insideFolder) + tail, true},
      {"exclude by name and by path",
       same(inside) + same(hull) + same(insideFolder) + tail, dm, new23, no, {"_inside"}, no, {"_inside"},
       same(inside) + redone(hull) + same(insideFolder) + tail, true},
      {"include by path uses backslashes",
       same(inside) + same(hull) + tail, dm, new23, no, no, {"VEHICLES\\X\\"}, no,
       redone(inside) + redone(hull) + tail, true},
      {"include by path never sees forward slashes",
       same(inside) + tail, dm, new23, no, no, {"vehicles/x/"}, no,
       same(inside) + tail, false},
      {"name is folded and taken after the last separator",
       same(inside) + tail, dm, new23, {"tank_inside_01.dds"}, no, no, no,
       redone(inside) + tail, true},
      {"colon separates the name",
       same("c:Tank_Inside.dds") + tail, dm, new23, no, no, {"c:"}, no,
       redone("c:Tank_Inside.dds") + tail, true},
      {"a name filter does not see the folder",
       same(insideFolder) + tail, dm, new23, {"_inside"}, no, no, no,
       same(insideFolder) + tail, false},
      {"include wins only when not excluded",
       same(inside) + tail, dm, new23, {"_inside"}, {"tank"}, no, no,
       same(inside) + tail, false},
      {"prefix is case-sensitive",
       Str("DiffuseMap" + hull) + tail, dm, new23, no, no, no, no,
       Str("DiffuseMap" + hull) + tail, false},
      {"first prefix in list order wins",
       Str("normalMap" + hull) + tail, {"normalMap", "normal"}, "x.dds", no, no, no, no,
       Str(("normalMapx.dds" + Zeros(100)).substr(0, 9 + hull.size())) + tail, true},
      {"string no longer than its prefix: empty old path",
       Str("diffuseMap") + tail, dm, new23, no, no, no, no,
       Str("diffuseMap") + tail, true},
      {"string no longer than its prefix fails a name filter",
       Str("diffuseMap") + tail, dm, new23, {"a"}, no, no, no,
       Str("diffuseMap") + tail, false},
      {"rejected string is scanned inside",
       same("outer/" + Str("diffuseMap/a.dds")) + tail, dm, "b.dds", no, no, no, {"outer"},
       same("outer/" + Str("diffuseMapb.dds" + Zeros(1))) + tail, true},
      {"rewritten string is not scanned again",
       same(path30) + tail, dm, "diffuseMap/again.dds", no, no, no, no,
       Str("diffuseMapdiffuseMap/again.dds" + Zeros(10)) + tail, true},
      {"prefixes that start differently: each is looked for",
       Str("normalMap" + hull) + same(hull) + tail, {"diffuseMap", "normalMap"}, "x.dds", no, no, no, no,
       Str(("normalMapx.dds" + Zeros(100)).substr(0, 9 + hull.size())) +
           Str(("diffuseMapx.dds" + Zeros(100)).substr(0, 10 + hull.size())) + tail, true},
      {"an empty prefix beside a real one marks nothing itself",
       same(hull) + tail, {"", "diffuseMap"}, new23, no, no, no, no, redone(hull) + tail, true},
      // Bounds with a two-character prefix: the scan stops before n - m - 1.
      {"last tried position", Str("dmab"), {"dm"}, "X", no, no, no, no, Str("dmX\0"s), true},
      {"one position short", Str("dma"), {"dm"}, "X", no, no, no, no, Str("dma"), false},
      {"the longest prefix sets the bound", Str("dmab"), {"dm", "longer"}, "X", no, no, no, no, Str("dmab"), false},
      // A string of length 0 has nothing to rewrite; the scan moves on.
      {"length 0 is left alone",
       Zeros(4) + "diffuseMap/a.dds" + tail, dm, new23, no, no, no, no,
       Zeros(4) + "diffuseMap/a.dds" + tail, false},
      {"length 0, then a real string",
       Zeros(4) + "diffuseMap" + same(hull) + tail, dm, new23, no, no, no, no,
       Zeros(4) + "diffuseMap" + redone(hull) + tail, true},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TBytesArray data = B(c.data);
    EXPECT_EQ(RewritePathStrings(data, c.prefixes, c.newText, c.incName, c.excName, c.incPath, c.excPath),
              c.result);
    EXPECT_EQ(S(data), c.expected);
    EXPECT_EQ(data.size(), c.data.size());
  }
}

TEST(BinaryOps, RewritePathStringsMalformedData) {
  const TStrArray dm = {"diffuseMap"};
  struct {
    const char* name;
    std::string data;
    const char* message;
    std::string after;
  } cases[] = {
      {"prefix in the first four bytes", "\x10\0\0diffuseMap/a.dds...."s, "no length byte",
       "\x10\0\0diffuseMap/a.dds...."s},
      {"string runs past the end", Str("diffuseMap/a.dds") + "\x40\0\0\0diffuseMap/b.dds.."s, "past the end",
       Str("diffuseMapx.dds" + Zeros(1)) + "\x40\0\0\0diffuseMap/b.dds.."s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TBytesArray data = B(c.data);
    try {
      RewritePathStrings(data, dm, "x.dds", {}, {}, {}, {});
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.ClassName(), "ERangeError");
      EXPECT_NE(std::string(e.what()).find("Malformed model file"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    // Strings rewritten before the damage stay rewritten in memory.
    EXPECT_EQ(S(data), c.after);
  }
}

}  // namespace
}  // namespace ashveil
