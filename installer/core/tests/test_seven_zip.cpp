// The 7-Zip binding against the real library (7za.dll under Wine, p7zip's
// 7z.so natively) and ZIP archives written by Python's zipfile at test time.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ScratchFiles.h"
#include "SevenZip.h"
#include "SevenZipIntf.h"
#include "UErrors.h"
#include "UFileUtils.h"
#include "UVUnpackPkg.h"

namespace ashveil {
namespace {

using testing_scratch::EnvPath;
using testing_scratch::WriteRawFile;

std::string Library() {
  return EnvPath("SEVENZIP_LIBRARY");
}
std::string Zip(const char* name) {
  return EnvPath("SEVENZIP_ZIPS") + "\\" + name;
}

std::string LinesItem(const char* what, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "line " + std::to_string(i) + " of the " + what + " item\n";
  return out;
}

std::string BigItem() {
  std::string out(3u << 20, '\0');
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(((i * 7) ^ (i >> 9)) & 0xFF);
  return out;
}

std::string Extracted(TSevenZipInArchive& archive, uint32_t index) {
  TMemoryStream stream;
  archive.Extract(index, stream);
  return std::string(reinterpret_cast<const char*>(stream.Data()), static_cast<size_t>(stream.Size()));
}

// The message of the Exception that `f` raises; fails the test when none is raised.
template <class F>
std::string MessageOf(F f) {
  try {
    f();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.ClassName(), "Exception");
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not an ashveil::Exception: " << e.what();
    return std::string();
  }
  ADD_FAILURE() << "no error raised";
  return std::string();
}

struct MixedItem {
  const char* path;
  bool folder;
  std::string content;
};

std::vector<MixedItem> MixedItems() {
  return {
      {"dir", true, ""},
      {"dir\\stored.txt", false, "stored content\n"},
      {"dir\\sub\\deflated.visual", false, LinesItem("deflated", 500)},
      {"\xC3\x9Cn\xC3\xAF"
       "c\xC3\xB6"
       "d\xC3\xA9\\\xD0\xA2\xD0\xB0\xD0\xBD\xD0\xBA_\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.visual",
       false, "non-ascii name\n"},
      {"emoji_\xF0\x9F\x98\x80.txt", false, "astral plane\n"},
      {"empty.bin", false, ""},
      {"big.bin", false, BigItem()},
  };
}

TEST(SevenZip, ReadsEveryItemOfAnArchive) {
  TSevenZipInArchive archive(Library());
  archive.OpenFile(Zip("mixed.zip"));
  const auto items = MixedItems();
  ASSERT_EQ(archive.ItemCount(), items.size());
  // Backwards: items are reached by index, in any order.
  for (uint32_t i = static_cast<uint32_t>(items.size()); i-- > 0;) {
    SCOPED_TRACE(items[i].path);
    EXPECT_EQ(archive.IsFolder(i), items[i].folder);
    EXPECT_EQ(archive.ItemPath(i), items[i].path);
    EXPECT_EQ(Extracted(archive, i), items[i].content);
    // The declared size, which the workers test before they extract.
    EXPECT_EQ(archive.ItemSize(i), items[i].content.size());
  }
}

TEST(SevenZip, ExtractWritesAtTheStreamPosition) {
  TSevenZipInArchive archive(Library());
  archive.OpenFile(Zip("mixed.zip"));
  TMemoryStream stream;
  stream.Write("head:", 5);
  archive.Extract(1, stream);
  archive.Extract(1, stream);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream.Data()), static_cast<size_t>(stream.Size())),
            "head:stored content\nstored content\n");
}

TEST(SevenZip, EmptyArchiveHasNoItems) {
  TSevenZipInArchive archive(Library());
  archive.OpenFile(Zip("empty.zip"));
  EXPECT_EQ(archive.ItemCount(), 0u);
}

TEST(SevenZip, DamagedItemRaisesAndOthersStayReadable) {
  TSevenZipInArchive archive(Library());
  archive.OpenFile(Zip("damaged.zip"));
  ASSERT_EQ(archive.ItemCount(), 2u);
  EXPECT_EQ(archive.ItemPath(1), "bad.bin");
  const std::string message = MessageOf([&] { Extracted(archive, 1); });
  EXPECT_EQ(message, "Data error");
  EXPECT_EQ(Extracted(archive, 0), LinesItem("good", 100));
}

TEST(SevenZip, ArchivesThatCannotBeOpened) {
  // The handler answers S_FALSE ("not this format") for a file without any
  // ZIP structure, an empty file included: the report says what that means
  // instead of the system's text for the code ("Incorrect function.").
  const std::string notArchive = "The package holds no items or could not be opened as a ZIP archive";
  TSevenZipInArchive archive(Library());
  EXPECT_EQ(MessageOf([&] { archive.OpenFile(Zip("not_a_zip.pkg")); }), notArchive);
  const std::string emptyFile = Zip("zero_bytes.pkg");
  WriteRawFile(emptyFile, "");
  EXPECT_EQ(MessageOf([&] { archive.OpenFile(emptyFile); }), notArchive);
  const std::string missing = Zip("no_such.zip");
  const std::string message = MessageOf([&] { archive.OpenFile(missing); });
  EXPECT_EQ(message.rfind("Cannot open file \"" + NativePath(missing) + "\". ", 0), 0u) << message;
  EXPECT_GT(message.size(), missing.size() + 20) << "the system's reason follows";
}

#ifndef _WIN32
// The archive's file stream opens only a regular file: a FIFO or device
// named like a package is refused at once (its open would wait for a writer).
TEST(SevenZip, OnlyARegularFileOpensAsAnArchive) {
  const std::string fifo = Zip("fifo.pkg");
  std::remove(NativePath(fifo).c_str());
  testing_scratch::MakeFifo(fifo);
  TSevenZipInArchive archive(Library());
  std::string message;
  ASSERT_TRUE(testing_scratch::EndsInTime([&] { message = MessageOf([&] { archive.OpenFile(fifo); }); }, {fifo}));
  EXPECT_EQ(message, "Cannot open file \"" + NativePath(fifo) + "\". It is a FIFO (named pipe), not a regular file.");
  EXPECT_EQ(MessageOf([&] { archive.OpenFile("/dev/zero"); }),
            "Cannot open file \"/dev/zero\". It is a character device, not a regular file.");
  std::remove(NativePath(fifo).c_str());
  // The archive is still usable after the refusals.
  archive.OpenFile(Zip("mixed.zip"));
  EXPECT_GT(archive.ItemCount(), 0u);
}
#endif

TEST(SevenZip, TruncatedArchiveFailsAtTheCut) {
  // Without its directory the handler reads the local headers: the items
  // before the cut are whole, the one across it raises.
  TSevenZipInArchive archive(Library());
  archive.OpenFile(Zip("truncated.zip"));
  const auto items = MixedItems();
  ASSERT_EQ(archive.ItemCount(), items.size());
  for (uint32_t i = 0; i + 1 < items.size(); ++i) {
    EXPECT_EQ(archive.ItemPath(i), items[i].path);
    if (!items[i].folder) {
      EXPECT_EQ(Extracted(archive, i), items[i].content);
    }
  }
  const std::string message = MessageOf([&] { Extracted(archive, 6); });
  EXPECT_EQ(message, "Data error");
}

TEST(SevenZip, ErrorFlagsTellADamagedDirectory) {
  // A whole archive has none; one whose directory is cut or broken opens all
  // the same (the handler reads what it finds elsewhere) and says so.
  const struct {
    const char* zip;
    uint32_t flag;
    const char* text;
  } cases[] = {
      {"mixed.zip", 0, ""},
      {"empty.zip", 0, ""},
      {"damaged.zip", 0, ""},  // a damaged item, a whole directory
      {"truncated.zip", kSevenZipErrorUnexpectedEnd, "Unexpected end of archive"},
      {"bad_directory.zip", kSevenZipErrorHeaders, "Headers Error"},
  };
  TSevenZipInArchive archive(Library());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zip);
    archive.OpenFile(Zip(c.zip));
    const uint32_t flags = archive.ErrorFlags();
    EXPECT_EQ(flags & c.flag, c.flag);
    EXPECT_EQ(flags == 0, c.flag == 0) << flags;
    EXPECT_NE(SevenZipErrorFlagsText(flags).find(c.text), std::string::npos) << SevenZipErrorFlagsText(flags);
  }
  EXPECT_EQ(SevenZipErrorFlagsText(0), "");
  EXPECT_EQ(SevenZipErrorFlagsText(kSevenZipErrorHeaders | kSevenZipErrorUnexpectedEnd),
            "Headers Error; Unexpected end of archive");
  EXPECT_EQ(SevenZipErrorFlagsText(kSevenZipErrorIsNotArc | 0x400), "Is not archive; Archive errors 0x400");
}

TEST(SevenZip, LibraryThatCannotServe) {
  const std::string none = EnvPath("SEVENZIP_FAKE_NONE");
  const std::string createOnly = EnvPath("SEVENZIP_FAKE_CREATE_ONLY");
  const std::string missing = EnvPath("SEVENZIP_ZIPS") + "\\no_such_library";
  const std::string notLibrary = Zip("not_a_zip.pkg");
  const struct {
    std::string library;
    std::string message;
  } cases[] = {
      {missing, "Error loading library " + NativePath(missing)},
      {notLibrary, "Error loading library " + NativePath(notLibrary)},
      {none, NativePath(none) + " is not a 7z library"},
      {createOnly, NativePath(createOnly) + " is not a Format library"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    EXPECT_EQ(MessageOf([&] { TSevenZipInArchive archive(c.library); }), c.message);
  }
}

std::atomic<int> g_failingCall{-1};
int32_t FailChosenCall(TSevenZipCall call) {
  return static_cast<int>(call) == g_failingCall.load() ? static_cast<int32_t>(0x80004005u) : 0;
}

TEST(SevenZip, EveryLibraryCallCanFail) {
#ifdef _WIN32
  const std::string unspecified = SystemErrorText(0x80004005u);
#else
  const std::string unspecified = "Unspecified error";
#endif
  const std::string lib = Library();
  const std::string zip = Zip("mixed.zip");
  const struct {
    TSevenZipCall call;
    std::string message;
  } cases[] = {
      {TSevenZipCall::LoadLibrary, "Error loading library " + NativePath(lib)},
      {TSevenZipCall::GetCreateObject, NativePath(lib) + " is not a 7z library"},
      {TSevenZipCall::GetHandlerProperty, NativePath(lib) + " is not a Format library"},
      {TSevenZipCall::CreateObject, unspecified},
      {TSevenZipCall::OpenFile, "Cannot open file \"" + NativePath(zip) + "\". " + unspecified},
      {TSevenZipCall::Open, unspecified},
      {TSevenZipCall::GetNumberOfItems, unspecified},
      {TSevenZipCall::GetProperty, unspecified},
      {TSevenZipCall::Extract, unspecified},
      {TSevenZipCall::GetArchiveProperty, unspecified},
  };
  SetSevenZipFaultHook(&FailChosenCall);
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.call));
    g_failingCall = static_cast<int>(c.call);
    const std::string message = MessageOf([&] {
      TSevenZipInArchive archive(lib);
      archive.OpenFile(zip);
      ASSERT_EQ(archive.ItemCount(), 7u);
      archive.ItemPath(1);
      Extracted(archive, 1);
      archive.ErrorFlags();
    });
    EXPECT_EQ(message, c.message);
  }
  SetSevenZipFaultHook(nullptr);
  TSevenZipInArchive archive(lib);
  archive.OpenFile(zip);
  EXPECT_EQ(archive.ItemCount(), 7u);
}

TEST(SevenZip, ThreadsEachWithTheirOwnArchive) {
  const auto items = MixedItems();
  std::atomic<int> mismatches{0}, errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      try {
        for (int round = 0; round < 3; ++round) {
          TSevenZipInArchive archive(Library());
          archive.OpenFile(Zip("mixed.zip"));
          for (uint32_t i = 0; i < items.size(); ++i) {
            if (archive.ItemPath(i) != items[i].path || archive.IsFolder(i) != items[i].folder ||
                Extracted(archive, i) != items[i].content)
              ++mismatches;
          }
        }
      } catch (const std::exception&) {
        ++errors;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(errors.load(), 0);
}

std::atomic<int> g_loads{0};
int32_t CountLoads(TSevenZipCall call) {
  if (call == TSevenZipCall::LoadLibrary) ++g_loads;
  return 0;
}

// The library is loaded once for the process: every worker's package comes
// from that one handle, so the file is never opened again by its path while
// the run goes on (where it could have been swapped in between).
TEST(SevenZip, WorkersShareTheOneLoadedLibrary) {
  const auto items = MixedItems();
  SetSevenZipFaultHook(&CountLoads);
  g_loads = 0;
  ReleaseSharedSevenZipLibrary();
  const TSevenZipLibraryPtr first = SharedSevenZipLibrary(Library());
  EXPECT_EQ(SharedSevenZipLibrary(Library()), first);
  std::atomic<int> mismatches{0}, errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      try {
        for (int round = 0; round < 3; ++round) {
          const std::unique_ptr<IPkgArchive> pkg = OpenPkgArchive(Library(), Zip("mixed.zip"));
          for (uint32_t i = 0; i < items.size(); ++i) {
            TMemoryStream out;
            if (!items[i].folder) pkg->Extract(i, out);
            if (pkg->ItemPath(i) != items[i].path ||
                std::string(reinterpret_cast<const char*>(out.Data()), static_cast<size_t>(out.Size())) !=
                    items[i].content)
              ++mismatches;
          }
        }
      } catch (const std::exception&) {
        ++errors;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(g_loads.load(), 1);

  // A library that failed to load is not looked for again: every worker
  // reports the same error.
  const std::string missing = EnvPath("SEVENZIP_ZIPS") + "\\no_such_library";
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(MessageOf([&] { OpenPkgArchive(missing, Zip("mixed.zip")); }),
              "Error loading library " + NativePath(missing));
  EXPECT_EQ(g_loads.load(), 2);

  // A refused library (a copy that could not be written privately) is never
  // loaded, whatever lies at its path.
  RefuseSharedSevenZipLibrary(Library());
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(MessageOf([&] { SharedSevenZipLibrary(Library()); }),
              "Error loading library " + NativePath(Library()));
  EXPECT_EQ(g_loads.load(), 2);
  ReleaseSharedSevenZipLibrary();
  SetSevenZipFaultHook(nullptr);
  // The handlers made before keep their library while they live.
  EXPECT_EQ(first->Path(), Library());
  TSevenZipInArchive archive(first);
  archive.OpenFile(Zip("mixed.zip"));
  EXPECT_EQ(archive.ItemCount(), items.size());
}

TEST(SevenZip, ItemNamesReachTheCallerAsStored) {
  // The binding changes nothing but the separator; judging a name that tries
  // to leave the target folder is the worker's business.
  TSevenZipInArchive archive(Library());
  archive.OpenFile(EnvPath("FIXTURE_CLIENT") + "\\res\\packages\\vehicles_level_05.pkg");
  const char* expected[] = {
      "..\\escape\\crash\\Hull.visual",    "vehicles\\..\\..\\escape\\crash\\Hull.visual",
      "\\abs\\escape\\crash\\Hull.visual", "C:..\\escape\\crash\\Hull.visual",
      "C:\\escape\\crash\\Hull.visual",    "vehicles\\escape\\crash\\ads:Hull.visual",
  };
  ASSERT_GE(archive.ItemCount(), 6u);
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(archive.ItemPath(i), expected[i]);
}

TEST(SevenZip, FixtureClientPackagesOpen) {
  const std::string dir = EnvPath("FIXTURE_CLIENT") + "\\res\\packages\\";
  TSevenZipInArchive archive(Library());
  archive.OpenFile(dir + "vehicles_level_01.pkg");
  uint32_t crashModels = 0, folders = 0;
  for (uint32_t i = 0; i < archive.ItemCount(); ++i) {
    if (archive.IsFolder(i)) {
      ++folders;
      continue;
    }
    const std::string path = archive.ItemPath(i);
    EXPECT_EQ(path.find('/'), std::string::npos) << path;
    if (path.find("\\crash\\") != std::string::npos && ExtractFileExt(path) == ".visual_processed") {
      ++crashModels;
      EXPECT_NE(Extracted(archive, i).find("shaders/std_effects/PBS_tank_crash.fx"), std::string::npos)
          << path;
    }
  }
  EXPECT_EQ(crashModels, 3u * 4u);  // three tanks, four parts
  EXPECT_GT(folders, 0u);
  archive.OpenFile(dir + "vehicles_level_03.pkg");  // the empty package
  EXPECT_EQ(archive.ItemCount(), 0u);
}

TEST(SevenZip, LibraryTextsBecomeUtf8) {
  // Surrogate pairs are one character on every platform (the library sends
  // them even in 32-bit units); a lone surrogate is replaced.
  const std::wstring pair = {L'a', wchar_t(0xD83D), wchar_t(0xDE00), L'b'};
  const std::wstring lone = {wchar_t(0xDC00), L'x', wchar_t(0xD800)};
  EXPECT_EQ(SevenZipTextToUtf8(pair.data(), pair.size()),
            "a\xF0\x9F\x98\x80"
            "b");
  EXPECT_EQ(SevenZipTextToUtf8(lone.data(), lone.size()), "\xEF\xBF\xBDx\xEF\xBF\xBD");
  const std::wstring mixed = {wchar_t(0x41), wchar_t(0xE9), wchar_t(0x0422), wchar_t(0x20AC)};
  EXPECT_EQ(SevenZipTextToUtf8(mixed.data(), mixed.size()), "A\xC3\xA9\xD0\xA2\xE2\x82\xAC");
#ifndef _WIN32
  const std::wstring whole = {wchar_t(0x1F600), wchar_t(0x110000)};
  EXPECT_EQ(SevenZipTextToUtf8(whole.data(), whole.size()), "\xF0\x9F\x98\x80\xEF\xBF\xBD");
#endif
}

#ifndef _WIN32
// Linux: the library's texts come from its own BSTR emulation; the binding's
// stand-in for a library without a SysFreeString export must free them the
// same way (AddressSanitizer reports a mismatch).
TEST(SevenZip, EmulatedBstrMatchesTheLibraryAllocator) {
  void* lib = sz::LoadLib(Library());
  ASSERT_NE(lib, nullptr);
  using AllocFunc = sz::OleChar* (*)(const sz::OleChar*);
  const auto alloc = reinterpret_cast<AllocFunc>(sz::GetProc(lib, "SysAllocString"));
  ASSERT_NE(alloc, nullptr);
  sz::OleChar* text = alloc(L"vehicles/x/crash/Hull.visual");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(reinterpret_cast<const uint32_t*>(text)[-1], 28 * sizeof(sz::OleChar));
  sz::FreeEmulatedBstr(text);
  EXPECT_NE(sz::FindSysFreeString(lib), &sz::FreeEmulatedBstr) << "this library exports its own";
  sz::FreeLib(lib);
}
#endif

}  // namespace
}  // namespace ashveil
