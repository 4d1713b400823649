#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ScratchFiles.h"
#include "UConst.h"
#include "UErrors.h"
#include "UFileUtils.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace ashveil {
namespace {

using testing_scratch::ScratchDir;
using testing_scratch::WriteRawFile;

struct Entry {
  std::string pkg;  // relative to the client folder
  TStrArray files;
};

struct ListCase {
  const char* name;
  std::string content;
  std::vector<Entry> expected;
};

// Ends in a backslash because the expected path is this text and the entry's package path simply
// joined.
const char* const kClient = "C:\\Games\\World_of_Tanks\\";

void ExpectEntries(const TPkgArray& got, const std::vector<Entry>& expected) {
  // A size mismatch leaves only this helper, not the calling test; it keeps the loop from indexing
  // past the shorter list.
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    EXPECT_EQ(got[i].PkgPath, kClient + expected[i].pkg);
    EXPECT_EQ(got[i].Files, expected[i].files);
    EXPECT_EQ(got[i].FilesCount, got[i].Files.size());
  }
}

TEST(PkgList, LineRules) {
  // A lower-case .pkg extension decides before indentation does: three blanks and res\a.pkg still
  // open an entry, while two blanks and res\c.Pkg are a file line of a.pkg. A slash does not end a
  // name here, so x.pkg/y has the extension .pkg/y and opens nothing.
  const ListCase cases[] = {
      {"empty file", "", {}},
      {"comments and blanks only", "# CrashTanks\r\n\r\n   \r\n\t\r\n  # indented comment\r\n", {}},
      {"package with file lines",
       "res\\packages\\vehicles_level_01.pkg\r\n  Hull\r\n  gun\r\n",
       {{"res\\packages\\vehicles_level_01.pkg", {"Hull", "gun"}}}},
      {"package without file lines means every item",
       "res\\packages\\a.pkg\r\n",
       {{"res\\packages\\a.pkg", {}}}},
      {"two package lines in a row",
       "res\\a.pkg\r\nres\\b.pkg\r\n  crash\r\n",
       {{"res\\a.pkg", {}}, {"res\\b.pkg", {"crash"}}}},
      {"file lines belong to the latest package",
       "res\\a.pkg\r\n  one\r\nres\\b.pkg\r\n  two\r\n  three\r\n",
       {{"res\\a.pkg", {"one"}}, {"res\\b.pkg", {"two", "three"}}}},
      {"two blanks then # is a comment",
       "res\\a.pkg\r\n  # not a file\r\n  file\r\n",
       {{"res\\a.pkg", {"file"}}}},
      {"indented package line with trailing blanks",
       "   res\\a.pkg \t \r\n\x01res\\b.pkg\x1f\r\n",
       {{"res\\a.pkg", {}}, {"res\\b.pkg", {}}}},
      {"file lines are trimmed", "res\\a.pkg\r\n   Tank_Hull \t\r\n", {{"res\\a.pkg", {"Tank_Hull"}}}},
      {"tab-indented line is ignored", "res\\a.pkg\r\n\tHull\r\n", {{"res\\a.pkg", {}}}},
      {"unindented non-package line is ignored", "res\\a.pkg\r\nHull\r\n", {{"res\\a.pkg", {}}}},
      {"file line before the first package is ignored",
       "  early\r\nres\\a.pkg\r\n  late\r\n",
       {{"res\\a.pkg", {"late"}}}},
      {"upper-case .PKG opens no entry",
       "res\\a.pkg\r\nres\\b.PKG\r\n  res\\c.Pkg\r\n",
       {{"res\\a.pkg", {"res\\c.Pkg"}}}},
      {"extension after the last backslash or colon only",
       "res.pkg\\a\r\nres\\a.pkg.bak\r\nx.pkg/y\r\nC:a.pkg\r\nres/b.pkg\r\n",
       {{"C:a.pkg", {}}, {"res/b.pkg", {}}}},
      {"bare .pkg is a package line", ".pkg\r\n", {{".pkg", {}}}},
      {"LF endings", "res\\a.pkg\n  one\n  two\n", {{"res\\a.pkg", {"one", "two"}}}},
      {"CR-only endings", "res\\a.pkg\r  one\r  two\r", {{"res\\a.pkg", {"one", "two"}}}},
      {"mixed endings and no final line end",
       "res\\a.pkg\r\n  one\r  two\n\r\n  three",
       {{"res\\a.pkg", {"one", "two", "three"}}}},
      {"LF CR is two line ends", "res\\a.pkg\n\r  one\n\r", {{"res\\a.pkg", {"one"}}}},
  };
  const std::string dir = ScratchDir("pkg_list_rules");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir + "list.cfg";
    WriteRawFile(file, c.content);
    // Declared inside the loop, so a row that expects no entries cannot inherit the previous
    // row's.
    TPkgArray got;
    LoadPkgList(file, kClient, got);
    ExpectEntries(got, c.expected);
  }
}

TEST(PkgList, ResultIsEmptiedFirst) {
  const std::string dir = ScratchDir("pkg_list_reuse");
  WriteRawFile(dir + "a.cfg", "res\\a.pkg\r\n  x\r\n");
  TPkgArray got;
  // The stale entry must vanish; were loading to append, ExpectEntries would see two entries
  // instead of one.
  got.push_back(RPkgFiles{"old", {"y"}, 1});
  LoadPkgList(dir + "a.cfg", kClient, got);
  ExpectEntries(got, {{"res\\a.pkg", {"x"}}});

  // A missing list file gives an empty array and no error.
  LoadPkgList(dir + "missing.cfg", kClient, got);
  EXPECT_TRUE(got.empty());
}

TEST(PkgList, ExistingButUnreadableFileRaises) {
  const std::string dir = ScratchDir("pkg_list_unreadable");
  ASSERT_TRUE(ForceDirectories(dir + "CrashTanks.cfg"));
  TPkgArray got;
  got.push_back(RPkgFiles{"old", {}, 0});
  try {
    LoadPkgList(dir + "CrashTanks.cfg", kClient, got);
    FAIL() << "no error";
  } catch (const EFOpenError& e) {
    EXPECT_NE(std::string(e.what()).find("CrashTanks.cfg"), std::string::npos) << e.what();
  } catch (const EInOutError& e) {
    EXPECT_NE(std::string(e.what()).find("CrashTanks.cfg"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(got.empty());
}

#ifndef _WIN32
// A FIFO in the list's place is no list: refused at once, never waited for.
TEST(PkgList, AFifoIsRefusedNotWaitedFor) {
  const std::string dir = ScratchDir("pkg_list_fifo");
  testing_scratch::MakeFifo(dir + "CrashTanks.cfg");
  TPkgArray got;
  std::string message;
  ASSERT_TRUE(testing_scratch::EndsInTime(
      [&] {
        try {
          LoadPkgList(dir + "CrashTanks.cfg", kClient, got);
        } catch (const EFOpenError& e) {
          message = e.what();
        }
      },
      {dir + "CrashTanks.cfg"}));
  EXPECT_EQ(message, "Cannot open file \"" + PathForMessage(dir + "CrashTanks.cfg") +
                         "\". It is a FIFO (named pipe), not a regular file.");
  EXPECT_TRUE(got.empty());
}
#endif

// A list is read a line at a time: a huge file at its name (here 256 MiB
// that take no room on the disk) costs no more memory than its longest line,
// and a file line longer than any item path counts as a fragment that
// matches no item.
TEST(PkgList, AHugeListIsReadALineAtATime) {
  const std::string dir = ScratchDir("pkg_list_huge");
  const uint64_t size = 256ull << 20;
  const std::string longest(kMaxListLineBytes - 1, 'x');  // with its blank: as long as a line may be
  testing_scratch::WriteSparseFile(dir + "CrashTanks.cfg", "res\\first.pkg\r\n", size,
                                   "\r\nres\\last.pkg\r\n " + longest + "\r\n " + longest + "y\r\n");
  const uint64_t before = testing_scratch::PeakResidentBytes();
  TPkgArray got;
  LoadPkgList(dir + "CrashTanks.cfg", kClient, got);
  const uint64_t grown = testing_scratch::PeakResidentBytes() - before;
  EXPECT_LT(grown, 64u << 20) << "peak memory grew by " << (grown >> 20) << " MiB";
  ExpectEntries(got, {{"res\\first.pkg", {}}, {"res\\last.pkg", {longest, ""}}});
  std::filesystem::remove(testing_scratch::OsPath(dir + "CrashTanks.cfg"));
}

// A line longer than kMaxListLineBytes keeps its start and its end: as a
// package line it is an entry marked too long, with a path for the report
// only; as the only file line of a package it chooses none of its items
// (skipped, it once left the package with no fragment: every item).
TEST(PkgList, ALineTooLongForAnyPathIsKeptByItsEnds) {
  const std::string dir = ScratchDir("pkg_list_too_long");
  const std::string middle(kMaxListLineBytes, 'm');
  const std::string start = "res\\" + std::string(1500, 's');
  const std::string end = std::string(1500, 'e') + "\x1b[2J.pkg";
  WriteRawFile(dir + "list.cfg", "res\\a.pkg\r\n  " + middle + "\r\nres\\b.pkg\r\n  hull\r\n  " + middle +
                                     "\n" + start + middle + end + "\r\n  gun\r\n" + start + middle + end);
  TPkgArray got;
  LoadPkgList(dir + "list.cfg", kClient, got);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Files, TStrArray{""});
  EXPECT_EQ(got[0].FilesCount, 1u);
  EXPECT_EQ(got[1].Files, (TStrArray{"hull", ""}));
  for (size_t i : {0, 1}) EXPECT_FALSE(got[i].LineTooLong) << i;
  for (size_t i : {2, 3}) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(got[i].LineTooLong);
    const std::string& path = got[i].PkgPath;
    const std::string client = kClient;
    EXPECT_EQ(path.substr(0, client.size() + 1024), client + start.substr(0, 1024));
    EXPECT_EQ(path.substr(path.size() - 1024), end.substr(end.size() - 1024));
    EXPECT_EQ(path.size(), client.size() + 2048);
  }
  EXPECT_EQ(got[2].Files, TStrArray{"gun"});
}

// The list is read in pieces of 1 MiB: a line, or the CR and LF of one line
// end, split between two pieces reads as if it were whole; many short lines
// in one piece are all read.
TEST(PkgList, LinesAcrossThePiecesOfTheRead) {
  const std::string dir = ScratchDir("pkg_list_pieces");
  const size_t piece = 1 << 20;
  const std::string lines = "res\\a.pkg\r\n  one\r\n";
  // Split inside the package name, between its CR and LF (piece - 10), before its CR, at a line start.
  for (size_t before : {piece - 1, piece - 5, piece - 10, piece - 9, piece - 11, piece}) {
    SCOPED_TRACE(before);
    // Comment lines of every ending up to the split, then the package.
    std::string content;
    const char* ends[] = {"\n", "\r", "\r\n"};
    for (size_t i = 0; content.size() + 8 < before; ++i) content += std::string("#c") + ends[i % 3];
    content += std::string(before - content.size() - 1, 'x').insert(0, 1, '#');
    content.back() = '\n';
    content += lines + "res\\b.pkg";
    WriteRawFile(dir + "list.cfg", content);
    TPkgArray got;
    LoadPkgList(dir + "list.cfg", kClient, got);
    ExpectEntries(got, {{"res\\a.pkg", {"one"}}, {"res\\b.pkg", {}}});
  }
}

// Lines are 8-bit in the system code page and come out as UTF-8.
TEST(PkgList, CodePageTextsBecomeUtf8) {
  const std::string dir = ScratchDir("pkg_list_codepage");
  // "Танк" in Windows-1251; in Windows-1252 the same bytes read "Òàíê".
  const std::string raw = "\xD2\xE0\xED\xEA";
  WriteRawFile(dir + "list.cfg", "res\\" + raw + ".pkg\r\n  " + raw + "_hull\r\n");
  // The client folder is already UTF-8 and passes unchanged.
  const std::string client = "C:\\Игры\\WoT\\";
  TPkgArray got;
  LoadPkgList(dir + "list.cfg", client, got);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].Files.size(), 1u);

  std::string expected = raw;  // Linux: the locale's text is taken as UTF-8
#ifdef _WIN32
  // The run with the Cyrillic code page says so, so that it cannot quietly
  // test the default one again.
  if (const char* want = std::getenv("ASHVEIL_EXPECT_ACP")) {
    EXPECT_EQ(GetACP(), std::strtoul(want, nullptr, 10));
  }
  switch (GetACP()) {
    case 1251:
      expected = "Танк";
      break;
    case 1252:
      // Each of these bytes becomes two in UTF-8: 0xD2 is U+00D2, written C3 92.
      expected = "\xC3\x92\xC3\xA0\xC3\xAD\xC3\xAA";  // Òàíê
      break;
    default:
      // On other pages the expectation comes from the converter itself, so the second check is
      // what proves that the bytes were changed at all.
      expected = SystemCodePageToUtf8(raw);
      EXPECT_NE(expected, raw);
  }
#endif
  EXPECT_EQ(got[0].PkgPath, client + "res\\" + expected + ".pkg");
  EXPECT_EQ(got[0].Files[0], expected + "_hull");
}

}  // namespace
}  // namespace ashveil
