// The game client locator: folder mode on clients written here and on the
// project's sample client, search mode (registry entries written into the
// Wine prefix on Windows, with the program's own calls and with reg.exe, and
// the launcher's and Steam's files; nothing to find on Linux), version texts.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ScratchFiles.h"
#include "TodayClient.h"
#include "UClientSearch.h"
#include "UFileUtils.h"
#include "URunLog.h"
#include "UWOTInfo.h"

namespace ashveil {
namespace {

using testing_scratch::EnvPath;

// Deletes depth first, because a folder can only be removed once it is empty. `dir` must end with
// a backslash, since names are appended to it directly. Skipping "." and ".." keeps the recursion
// from looping or climbing into the parent. Results are ignored, so a locked file shows up later,
// if at all.
void RemoveTree(const std::string& dir) {
  for (const TDirEntry& e : ListDirectory(dir)) {
    if (e.name == "." || e.name == "..") continue;
    if (e.isDirectory)
      RemoveTree(dir + e.name + "\\");
    else
      DeleteFileUtf8(dir + e.name);
  }
  RemoveEmptyDirectory(dir);
}

// A fresh, empty folder for one test (ending with "\").
std::string ScratchDir(const std::string& name) {
  // The separators are turned into backslashes because the tests compare whole path texts with
  // what the locator returns, and those expectations are written with backslashes.
  std::string dir = TempDir();
  for (char& c : dir) {
    if (c == '/') c = '\\';
  }
  dir = IncludeTrailingBackslash(dir) + "ashveil_wot_info\\" + name + "\\";
  // Leftovers of an earlier run go first. Two tests that pass the same name share one folder, so
  // the later one wipes the files of the earlier.
  RemoveTree(dir);
  // EXPECT and not ASSERT: the fatal form returns without a value and does not compile in a
  // function that returns a string.
  EXPECT_TRUE(ForceDirectories(dir)) << dir;
  return dir;
}

// Creates the parent folders as needed and replaces an existing file. A failed ASSERT leaves only
// this function; the calling test carries on and fails at its own checks.
void WriteFile(const std::string& path, const std::string& content) {
  ASSERT_TRUE(ForceDirectories(ExtractFilePath(path)));
  // Binary mode keeps the "\r\n" of the sample texts, and the byte counts of the size test, exact
  // on Windows.
  FILE* f = std::fopen(NativePath(path).c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  // Writes by size and not up to a terminator, so content with an embedded NUL reaches the disk
  // whole.
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

// Flattens a record into one "name=value" line per field, so a single EXPECT_EQ compares them
// together and a mismatch names the field. FailReason is not included; tests that care about it
// check it separately.
std::string Describe(const RWOTInfo& i) {
  return "ShortVersion=" + i.ShortVersion + "\nFileVersion=" + i.FileVersion +
         "\nClientVersion=" + i.ClientVersion + "\nClientDir=" + i.ClientDir + "\nExePath=" + i.ExePath +
         "\nResModsDir=" + i.ResModsDir + "\nResModsPath=" + i.ResModsPath + "\nPathsXml=" + i.PathsXml +
         "\nVersionXml=" + i.VersionXml + "\nPreferencesXml=" + i.PreferencesXml +
         "\nIsCommonTest=" + (i.IsCommonTest ? "1" : "0") + "\nFailed=" + (i.Failed ? "1" : "0");
}

const char kPaths[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<root>\r\n\t<Paths>\r\n"
    "\t\t<Path>./res_mods/0.9.15.1</Path>\r\n\t\t<Path>./res</Path>\r\n\t</Paths>\r\n</root>\r\n";
// Blanks and the tab around the text are trimmed and "#" becomes "build ", so this reads as
// "v.0.9.15.1 build 582".
const char kVersion[] = "<version.xml>\r\n\t<version>  v.0.9.15.1 #582\t</version>\r\n</version.xml>\r\n";

// Names the step at which the locator gives up. paths.xml is handled before version.xml, so the
// stage decides how many fields are already filled.
enum FailStage { kNoFailure, kFailInPaths, kFailInVersion };

// One row of the folder-mode table: the files to write and the record to expect. The name also
// becomes the scratch folder's name, so it must be valid as one.
struct FolderCase {
  const char* name;
  bool exe;
  const char* pathsXml;       // nullptr: no file
  const char* versionXml;     // nullptr: no file
  const char* resModsTail;    // ResModsPath after ClientDir; nullptr: empty
  const char* clientVersion;  // expected ClientVersion
  bool commonTest;
  FailStage fail;
};

// The rows separate absence from damage. A missing or empty file, or one without the element,
// leaves its fields empty with Failed unset, while an element that is opened but never closed sets
// Failed. Letter case counts: "RES_MODS" is not accepted as res_mods, and "common test" does not
// set the Common Test flag. Only the first "#" is replaced, so "v.1.0 #2 #3" gives "v.1.0 build 2
// #3".
const FolderCase kFolderCases[] = {
    {"good", true, kPaths, kVersion, "res_mods\\0.9.15.1", "v.0.9.15.1 build 582", false, kNoFailure},
    {"no_exe", false, kPaths, kVersion, nullptr, "", false, kNoFailure},
    {"no_paths", true, nullptr, kVersion, nullptr, "v.0.9.15.1 build 582", false, kNoFailure},
    {"empty_paths", true, "", kVersion, nullptr, "v.0.9.15.1 build 582", false, kNoFailure},
    // Without the marker the version part is empty: the folder ends in two backslashes.
    {"paths_no_marker", true, "<root><Paths><Path>./res</Path></Paths></root>", kVersion, "res_mods\\",
     "v.0.9.15.1 build 582", false, kNoFailure},
    // Any separator after the marker; blanks and control characters trimmed.
    {"paths_backslash", true, "<Path>.\\res_mods\\ \t1.2.3.4 \r\n</Path>", kVersion, "res_mods\\1.2.3.4",
     "v.0.9.15.1 build 582", false, kNoFailure},
    // The character after the separator is taken whatever it is.
    {"paths_empty_element", true, "<Path>res_mods/</Path>\n</root>", kVersion, "res_mods\\</Path>",
     "v.0.9.15.1 build 582", false, kNoFailure},
    // The override folder must stay inside the client, whichever separator
    // and whatever Windows reads as ".." (trailing dots and blanks dropped).
    {"paths_escape_slash", true, "<Path>./res_mods/../../outside</Path>", kVersion, nullptr, "", false,
     kFailInPaths},
    {"paths_escape_backslash", true, "<Path>.\\res_mods\\..\\..\\outside</Path>", kVersion, nullptr, "",
     false, kFailInPaths},
    {"paths_escape_windows_dots", true, "<Path>./res_mods/.. /. ./x</Path>", kVersion, nullptr, "", false,
     kFailInPaths},
    {"paths_client_itself", true, "<Path>./res_mods/..</Path>", kVersion, nullptr, "", false, kFailInPaths},
    {"paths_drive", true, "<Path>./res_mods/C:\\Games</Path>", kVersion, nullptr, "", false, kFailInPaths},
    // ".." that stays inside resolves; the client folder is the root.
    {"paths_dots_inside", true, "<Path>./res_mods/0.9.15.1/../0.9.16</Path>", kVersion, "res_mods\\0.9.16",
     "v.0.9.15.1 build 582", false, kNoFailure},
    // Below res_mods only: elsewhere in the client the installer would write
    // into the client's own folders. Back into res_mods is fine.
    {"paths_res_folder", true, "<Path>./res_mods/../res</Path>", kVersion, nullptr, "", false, kFailInPaths},
    {"paths_other_case", true, "<Path>./res_mods/../RES_MODS/x</Path>", kVersion, nullptr, "", false,
     kFailInPaths},
    {"paths_back_into_res_mods", true, "<Path>./res_mods/../res_mods/0.9.16</Path>", kVersion,
     "res_mods\\0.9.16", "v.0.9.15.1 build 582", false, kNoFailure},
    // ". " is "." on Windows: res_mods\. \..\x is the client's x there.
    {"paths_dot_blank_part", true, "<Path>./res_mods/. /../x</Path>", kVersion, nullptr, "", false,
     kFailInPaths},
    // Control characters inside the version part (the ends are trimmed).
    {"paths_escape_sequence", true, "<Path>./res_mods/0.9.\x1b[31m15</Path>", kVersion, nullptr, "", false,
     kFailInPaths},
    {"paths_delete_character", true, "<Path>./res_mods/0.9.15\x7f</Path>", kVersion, nullptr, "", false,
     kFailInPaths},
    {"paths_inner_tab", true, "<Path>./res_mods/0.9\t.15</Path>", kVersion, nullptr, "", false, kFailInPaths},
    {"paths_unterminated", true, "<Path>./res_mods/0.9.15.1", kVersion, nullptr, "", false, kFailInPaths},
    {"paths_marker_at_end", true, "<Path>./res_mods", kVersion, nullptr, "", false, kFailInPaths},
    {"no_version", true, kPaths, nullptr, "res_mods\\0.9.15.1", "", false, kNoFailure},
    {"empty_version", true, kPaths, "", "res_mods\\0.9.15.1", "", false, kNoFailure},
    {"version_no_element", true, kPaths, "<version.xml><meta/></version.xml>", "res_mods\\0.9.15.1", "",
     false, kNoFailure},
    {"version_two_hashes", true, kPaths, "<version>v.1.0 #2 #3</version>", "res_mods\\0.9.15.1",
     "v.1.0 build 2 #3", false, kNoFailure},
    {"common_test", true, kPaths, "<version> v.0.9.16 Common Test #1073 </version>", "res_mods\\0.9.15.1",
     "v.0.9.16 Common Test build 1073", true, kNoFailure},
    {"common_test_case", true, kPaths, "<version>v.0.9.16 common test #1</version>", "res_mods\\0.9.15.1",
     "v.0.9.16 common test build 1", false, kNoFailure},
    {"version_unterminated", true, kPaths, "<version> v.0.9.15.1 #582", "res_mods\\0.9.15.1", "", false,
     kFailInVersion},
};

// Builds the expected record in the order the locator fills it, returning early where the locator
// stops. Fields not set here, such as FileVersion and PreferencesXml, are expected to keep their
// defaults.
RWOTInfo Expected(const FolderCase& c, const std::string& dir) {
  RWOTInfo e;
  // A folder without the executable is simply no client: an untouched record, not a failure, even
  // when both XML files are there.
  if (!c.exe) return e;
  e.ClientDir = dir;
  e.ExePath = dir + "WorldOfTanks.exe";
  e.Failed = c.fail != kNoFailure;
  // A failure in paths.xml keeps only the folder, the executable and the flag; even PathsXml stays
  // empty.
  if (c.fail == kFailInPaths) return e;
  if (c.resModsTail) {
    e.ResModsPath = dir + c.resModsTail;
    e.ResModsDir = e.ResModsPath + "\\";
  }
  // Both XML paths are expected even when the files do not exist: they say where the files belong,
  // not that they were found.
  e.PathsXml = dir + "paths.xml";
  e.VersionXml = dir + "version.xml";
  // By now the override folder and both XML paths are set, so a damaged version.xml costs only the
  // version text and the Common Test flag.
  if (c.fail == kFailInVersion) return e;
  e.ClientVersion = c.clientVersion;
  e.IsCommonTest = c.commonTest;
  return e;
}

// nullptr leaves a file unwritten, while "" writes an empty one. It does not delete a file that is
// already there. The contents are C strings and end at the first NUL, so a test that needs a NUL
// must call WriteFile itself.
void WriteClient(const std::string& dir, bool exe, const char* pathsXml, const char* versionXml) {
  // The text begins like an executable but holds no version resource, so FileVersion and
  // ShortVersion stay empty on Windows as well.
  if (exe) WriteFile(dir + "WorldOfTanks.exe", "MZ no version resource");
  if (pathsXml) WriteFile(dir + "paths.xml", pathsXml);
  if (versionXml) WriteFile(dir + "version.xml", versionXml);
}

TEST(WOTInfo, FolderMode) {
  for (const FolderCase& c : kFolderCases) {
    SCOPED_TRACE(c.name);
    const std::string dir = ScratchDir(c.name);
    WriteClient(dir, c.exe, c.pathsXml, c.versionXml);
    const std::string expected = Describe(Expected(c, dir));
    // With or without the trailing backslash: the same record.
    RWOTInfo info;
    // The same record serves both calls, so the second one also has to clear what the first left
    // behind.
    GetWOTInfo(dir, info);
    EXPECT_EQ(Describe(info), expected);
    GetWOTInfo(dir.substr(0, dir.size() - 1), info);
    EXPECT_EQ(Describe(info), expected);
  }
}

// FolderMode does not compare the reason text, so it is checked here. From res_mods the first ".."
// reaches the client folder and the second leaves it.
TEST(WOTInfo, AnOverrideFolderOutsideTheClientNamesPathsXml) {
  const std::string dir = ScratchDir("escape_reason");
  WriteClient(dir, true, "<Path>./res_mods/../../outside</Path>", kVersion);
  RWOTInfo info;
  GetWOTInfo(dir, info);
  EXPECT_TRUE(info.Failed);
  EXPECT_TRUE(info.ResModsDir.empty());
  EXPECT_NE(info.FailReason.find("paths.xml"), std::string::npos) << info.FailReason;
  EXPECT_NE(info.FailReason.find("outside the client folder"), std::string::npos) << info.FailReason;
}

TEST(WOTInfo, ANulInPathsXmlIsRefusedNamingTheFile) {
  // The containment looks at the whole text, the system only up to the NUL:
  // the folder above the client.
  using namespace std::string_literals;
  const std::string dir = ScratchDir("paths_nul");
  WriteClient(dir, true, nullptr, kVersion);
  // The `s` suffix keeps the text beyond the NUL; a plain literal would be cut there. The escape
  // is just "\0", because "x" is not an octal digit, so a NUL followed by the letter x is written.
  WriteFile(dir + "paths.xml", "<root><Path>./res_mods/../..\0x</Path></root>"s);
  RWOTInfo info;
  GetWOTInfo(dir, info);
  EXPECT_TRUE(info.Failed);
  EXPECT_TRUE(info.ResModsDir.empty());
  EXPECT_NE(info.FailReason.find("paths.xml"), std::string::npos) << info.FailReason;
  EXPECT_NE(info.FailReason.find("control character"), std::string::npos) << info.FailReason;
  // Shown as an escape, never raw.
  EXPECT_NE(info.FailReason.find("\\x00x"), std::string::npos) << info.FailReason;
  // Searches for the NUL as a character; as a C string it would be an empty text, which is found
  // in every string.
  EXPECT_EQ(info.FailReason.find('\0'), std::string::npos);
}

// A folder link made by the test: natively a symbolic link, on Windows a
// directory symbolic link (Wine makes it a Unix one). False where the system
// refuses to make one.
bool MakeFolderLink(const std::string& target, const std::string& link) {
#ifdef _WIN32
  return CreateSymbolicLinkW(Utf8ToWide(link).c_str(), Utf8ToWide(target).c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY | 0x2 /* unprivileged create */) != 0 &&
         NativeEntryKind(link) == TNativeEntry::Link;
#else
  return symlink(NativePath(target).c_str(), NativePath(link).c_str()) == 0;
#endif
}

// No link from the client folder down to the target: every write and
// removal of a run would go through it (into a folder that another user of
// a shared client chose). Such a client is not located, and the reason names
// the link; a link below the target is the saves' business, and one above
// the client folder is the player's own choice.
TEST(WOTInfo, ALinkOnTheWayToTheTargetIsNotFollowed) {
  const struct {
    const char* name;
    const char* pathsXml;
    const char* link;  // relative to the client folder; empty: the client folder itself, from beside it
    const char* named;  // the link the reason names; empty: located
  } cases[] = {
      {"at_target", "<Path>./res_mods/0.9.15.1</Path>", "res_mods\\0.9.15.1", "res_mods\\0.9.15.1"},
      {"at_res_mods", "<Path>./res_mods/0.9.15.1</Path>", "res_mods", "res_mods"},
      {"at_res_mods_itself_as_target", "<Path>./res_mods/.</Path>", "res_mods", "res_mods"},
      // The text's ".." is resolved before the look: the link named on the
      // way is never entered, so it does not matter.
      {"dotdot_past_it", "<Path>./res_mods/lnk/../0.9.15.1</Path>", "res_mods\\lnk", ""},
      {"dotdot_into_it", "<Path>./res_mods/x/../lnk/0.9.15.1</Path>", "res_mods\\lnk", "res_mods\\lnk"},
      {"dot_parts", "<Path>./res_mods/./0.9.15.1</Path>", "res_mods\\0.9.15.1", "res_mods\\0.9.15.1"},
      {"below_the_target", "<Path>./res_mods/0.9.15.1</Path>", "res_mods\\0.9.15.1\\vehicles", ""},
      {"the_client_folder", "<Path>./res_mods/0.9.15.1</Path>", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = ScratchDir(std::string("link_") + c.name);
    const std::string outside = base + "outside\\";
    ASSERT_TRUE(ForceDirectories(outside));
    std::string client = base + "client\\";
    if (!*c.link) {
      ASSERT_TRUE(ForceDirectories(base + "real client\\"));
      if (!MakeFolderLink(base + "real client", base + "client")) GTEST_SKIP() << "no folder links here";
    } else {
      const std::string link = client + c.link;
      ASSERT_TRUE(ForceDirectories(ExtractFilePath(link)));
      if (!MakeFolderLink(outside.substr(0, outside.size() - 1), link)) GTEST_SKIP() << "no folder links here";
    }
    WriteClient(client, true, c.pathsXml, kVersion);
    RWOTInfo info;
    GetWOTInfo(client, info);
    if (!*c.named) {
      EXPECT_FALSE(info.Failed) << info.FailReason;
      EXPECT_FALSE(info.ResModsDir.empty());
      continue;
    }
    EXPECT_TRUE(info.Failed);
    EXPECT_TRUE(info.ResModsDir.empty());
    EXPECT_EQ(info.FailReason,
              "The way from the client folder to the target folder leads through a link or junction: " +
                  PathForMessage(client + c.named));
  }
}

// The bound is inclusive: a file of exactly kMaxClientXmlBytes is read, and one byte more fails
// with a reason that names the file.
TEST(WOTInfo, ClientFilesAreReadUpToABound) {
  const std::string dir = ScratchDir("xml_bound");
  const std::string paths = "<Path>./res_mods/0.9.15.1</Path>";
  const std::string version = "<version>v.1 #2</version>";
  struct {
    const char* name;
    // Number of blanks added after the element. Padding of the bound minus the element's length
    // makes the file exactly as long as the bound.
    size_t pathsPadding, versionPadding;
    const char* failingFile;  // nullptr: read
  } cases[] = {
      {"both at the bound", kMaxClientXmlBytes - paths.size(), kMaxClientXmlBytes - version.size(), nullptr},
      {"paths.xml one byte more", kMaxClientXmlBytes - paths.size() + 1, 0, "paths.xml"},
      {"version.xml one byte more", 0, kMaxClientXmlBytes - version.size() + 1, "version.xml"},
      {"paths.xml far larger", 8 * kMaxClientXmlBytes, 0, "paths.xml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the executable is written here. The folder is shared by the cases, which works because
    // both XML files are overwritten in each round.
    WriteClient(dir, true, nullptr, nullptr);
    // The padding follows the element, so the element lies within the bound even in an oversized
    // file. Merely cutting the text at the bound would still find the version and fail this test.
    WriteFile(dir + "paths.xml", paths + std::string(c.pathsPadding, ' '));
    WriteFile(dir + "version.xml", version + std::string(c.versionPadding, ' '));
    RWOTInfo info;
    GetWOTInfo(dir, info);
    EXPECT_EQ(info.Failed, c.failingFile != nullptr);
    if (c.failingFile) {
      EXPECT_NE(info.FailReason.find(c.failingFile), std::string::npos) << info.FailReason;
      EXPECT_NE(info.FailReason.find("larger than"), std::string::npos) << info.FailReason;
    } else {
      EXPECT_EQ(info.ResModsDir, dir + "res_mods\\0.9.15.1\\");
      EXPECT_EQ(info.ClientVersion, "v.1 build 2");
    }
  }
}

// The caller's separators must not leak into the record: the paths come back with backslashes, as
// if the folder had been given that way.
TEST(WOTInfo, FolderWithForwardSlashesGivesTheSameRecord) {
  const std::string dir = ScratchDir("slashes");
  WriteClient(dir, true, kPaths, kVersion);
  RWOTInfo expected, info;
  GetWOTInfo(dir, expected);
  std::string slashed = dir;
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  GetWOTInfo(slashed, info);
  EXPECT_EQ(Describe(info), Describe(expected));
  EXPECT_EQ(info.ClientDir.back(), '\\');
}

// With no client in the folder the locator has nothing to store, so the stale values disappear
// only if it clears the record first.
TEST(WOTInfo, RecordIsResetBeforeTheLookup) {
  RWOTInfo info;
  info.ExePath = "stale";
  info.Failed = true;
  info.IsCommonTest = true;
  GetWOTInfo(ScratchDir("reset"), info);  // no client there
  EXPECT_EQ(Describe(info), Describe(RWOTInfo()));
}

// Needs FIXTURE_CLIENT to name the generated sample client, which this test only reads.
TEST(WOTInfo, SampleClientOfTheFixtureGenerator) {
  const std::string dir = IncludeTrailingBackslash(EnvPath("FIXTURE_CLIENT"));
  RWOTInfo info;
  GetWOTInfo(dir, info);
  EXPECT_FALSE(info.Failed);
  EXPECT_EQ(info.ExePath, dir + "WorldOfTanks.exe");
  EXPECT_EQ(info.ResModsDir, dir + "res_mods\\0.9.15.1\\");
  // The override folder exists here. The clients of FolderMode never create theirs, so the locator
  // reports the folder without requiring it.
  EXPECT_TRUE(DirectoryExists(info.ResModsDir));
  EXPECT_EQ(info.ClientVersion, "v.0.9.15.1 build 582");
  EXPECT_FALSE(info.IsCommonTest);
#ifdef _WIN32
  // The generated executable carries a real version resource.
  EXPECT_EQ(info.FileVersion, "0.9.15.1");
  EXPECT_EQ(info.ShortVersion, "0.9.15");
#else
  EXPECT_EQ(info.FileVersion, "");
  EXPECT_EQ(info.ShortVersion, "");
#endif
}

// The text is cut at its third dot and shorter texts pass unchanged. Parts are not checked for
// digits and may be empty: "..." has four empty parts, and the first three joined give "..".
TEST(WOTInfo, ShortVersion) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"0.9.15.1", "0.9.15"},     {"1.2", "1.2"}, {"1.2.3", "1.2.3"},     {"", ""},
      {"10.0.3.65535", "10.0.3"}, {"...", ".."},  {"a.b.c.d.e", "a.b.c"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetShortVersion(c.in), c.out) << c.in;
}

// Full path of the running test program, the one executable whose version resource the test can
// rely on.
std::string OwnExecutable() {
#ifdef _WIN32
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  // The returned length excludes the terminator, so exactly the path's characters are converted.
  return WideToUtf8(std::wstring(path, n));
#else
  // The program's name is fixed here and must follow a renamed build target; the FileExists check
  // in the test below catches a mismatch.
  return ProgramDir() + "test_wot_info";
#endif
}

TEST(WOTInfo, VersionTextOfExecutables) {
  const std::string own = OwnExecutable();
  ASSERT_TRUE(FileExists(own)) << own;
  const std::string dir = ScratchDir("version_text");
  WriteFile(dir + "plain.exe", "no version resource here");
#ifdef _WIN32
  // Must match the version resource linked into this test program. 65535 is the largest value a
  // 16-bit version part can hold, so a signed reading would show.
  EXPECT_EQ(GetFileVersionText(own), "10.0.3.65535");
  EXPECT_EQ(GetAppVersionText(own), "10.0.3.65535");
#else
  // No version-resource service on Linux: the fallbacks.
  EXPECT_EQ(GetFileVersionText(own), "");
  EXPECT_EQ(GetAppVersionText(own), "0.0.0.0");
#endif
  for (const std::string& file : {dir + "plain.exe", dir + "missing.exe", std::string()}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(GetFileVersionText(file), "");
    EXPECT_EQ(GetAppVersionText(file), "0.0.0.0");
  }
}

#ifdef _WIN32

// A text inside a quoted VDF string.
std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// Path below a root key. SetUninstall and Clean pair it with HKEY_CURRENT_USER, and the two must
// stay in step or entries would outlive the test.
const wchar_t kUninstallKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{1EAC1D02-C6AC-4FA6-9A44-96258C37C812RU}_is1";

// Creates the key together with missing parent keys. A null `name` writes the key's default value.
void SetText(HKEY root, const wchar_t* key, const wchar_t* name, const std::string& value,
             DWORD type = REG_SZ) {
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, key, 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr), ERROR_SUCCESS);
  const std::wstring w = Utf8ToWide(value);
  // The registry takes the size in bytes and expects a text's terminator to be counted, hence the
  // + 1 before the multiplication.
  EXPECT_EQ(RegSetValueExW(h, name, 0, type, reinterpret_cast<const BYTE*>(w.c_str()),
                           static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  RegCloseKey(h);
}

// Registry entries of an installed client, written into the test's Wine
// prefix and removed again. The association goes below HKEY_CLASSES_ROOT
// itself: Wine does not merge the per-user classes into it.
class WOTInfoSearch : public ::testing::Test {
 protected:
  // Cleaning before the test as well removes entries left by a run that was aborted before its
  // TearDown.
  void SetUp() override { Clean(); }
  void TearDown() override { Clean(); }
  // Removes the contents of both keys and then the keys themselves. Results are ignored because
  // the keys are often absent. Earlier entries under these keys are not restored.
  static void Clean() {
    RegDeleteTreeW(HKEY_CURRENT_USER, kUninstallKey);
    RegDeleteKeyW(HKEY_CURRENT_USER, kUninstallKey);
    RegDeleteTreeW(HKEY_CLASSES_ROOT, L".wotreplay");
    RegDeleteKeyW(HKEY_CLASSES_ROOT, L".wotreplay");
  }
  static void SetUninstall(const std::string& location) {
    SetText(HKEY_CURRENT_USER, kUninstallKey, L"InstallLocation", location);
  }
  static void SetAssociation(const std::string& value) {
    SetText(HKEY_CLASSES_ROOT, L".wotreplay\\DefaultIcon", nullptr, value);
  }
};

// The two clients carry different versions, so the record shows which one the search chose.
TEST_F(WOTInfoSearch, FindsTheClientOfTheRegistry) {
  const std::string a = ScratchDir("search_a");  // the uninstall entry's client
  const std::string b = ScratchDir("search_b");  // the replay association's client
  WriteClient(a, true, kPaths, kVersion);
  WriteClient(b, true, "<Path>./res_mods/1.0.0.1</Path>", "<version>v.1.0.0.1 #9</version>");
  // An existing folder without an executable; it serves both as an uninstall location and as the
  // target of a dangling association.
  const std::string gone = ScratchDir("search_gone");

  // Expected when only the uninstall entry leads to a client: the executable's path is filled in
  // and the other compared fields stay at their defaults.
  RWOTInfo exeOnly;
  exeOnly.ExePath = a + "WorldOfTanks.exe";
  RWOTInfo full;
  // The record for B comes from folder mode, so the search has to give the same result as naming
  // that folder directly. The ASSERT makes sure the reference is not an empty record.
  GetWOTInfo(b, full);
  ASSERT_EQ(full.ResModsDir, b + "res_mods\\1.0.0.1\\");

  const struct {
    const char* name;
    const char* uninstall;    // nullptr: no entry; "A"/"GONE": that folder
    const char* association;  // nullptr: no key; otherwise a format with %s for folder B's exe
    RWOTInfo expected;
  } cases[] = {
      {"nothing registered", nullptr, nullptr, RWOTInfo()},
      {"uninstall entry without executable", "GONE", nullptr, RWOTInfo()},
      {"no association", "A", nullptr, exeOnly},
      {"empty association", "A", "", exeOnly},
      {"association to a missing file", "A", "\"GONE\",0", exeOnly},
      {"association wins", "A", "\"B\",0", full},
      // The association alone finds nothing: the uninstall entry comes first.
      {"association only", nullptr, "\"B\",0", RWOTInfo()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Entries of the previous row would otherwise survive into rows that expect none.
    Clean();
    if (c.uninstall) SetUninstall(std::string(c.uninstall) == "A" ? a : gone);
    // Only nullptr skips the key; an empty text still creates it with an empty default value,
    // which is a case of its own.
    if (c.association) {
      std::string value = c.association;
      // The placeholders are matched with their quotes, which makes them 3 and 6 characters long,
      // and the quotes are put back around the real path. "B",0 thus becomes the quoted path of
      // B's executable followed by ,0.
      const size_t b1 = value.find("\"B\""), g1 = value.find("\"GONE\"");
      if (b1 != std::string::npos) value.replace(b1, 3, "\"" + b + "WorldOfTanks.exe\"");
      if (g1 != std::string::npos) value.replace(g1, 6, "\"" + gone + "WorldOfTanks.exe\"");
      SetAssociation(value);
    }
    RWOTInfo info;
    // An empty folder name selects search mode.
    GetWOTInfo("", info);
    EXPECT_EQ(Describe(info), Describe(c.expected));
  }
}

// A number where a text belongs is an error and sets Failed, unlike a missing entry, which just
// finds nothing.
TEST_F(WOTInfoSearch, ValueOfTheWrongTypeFails) {
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kUninstallKey, 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr),
            ERROR_SUCCESS);
  const DWORD number = 7;
  RegSetValueExW(h, L"InstallLocation", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
  RegCloseKey(h);
  RWOTInfo info;
  GetWOTInfo("", info);
  EXPECT_TRUE(info.Failed);
  EXPECT_EQ(info.ExePath, "");
}

// --- search mode beyond the registered entries -------------------------------------

// reg.exe's command line, each argument quoted as the C runtime reads it
// back (a path's final backslash would otherwise escape the closing quote).
std::wstring QuoteArgument(const std::wstring& arg) {
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

// Runs the prefix's own reg.exe, as a launcher's or Steam's installer would
// leave its entries; the exit code.
int RunReg(const std::vector<std::wstring>& args) {
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  std::wstring exe = std::wstring(system, n) + L"\\reg.exe";
  std::wstring line = QuoteArgument(exe);
  for (const std::wstring& a : args) line += L" " + QuoteArgument(a);
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(exe.c_str(), &line[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                      &pi))
    return -1;
  WaitForSingleObject(pi.hProcess, 60000);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

struct TRegEntry {
  std::wstring key;  // "HKCU\..." / "HKLM\..."
  std::wstring view;  // "/reg:32" or "/reg:64"
};

// A client installed by today's launcher or by Steam, on a prefix that has
// neither the older installer's RU entry nor the replay association. The
// entries go in with reg.exe and are removed after each case, as are the
// launcher's files below %ProgramData% (the prefix has none of its own).
class WOTInfoFurtherSearch : public WOTInfoSearch {
 public:
  void SetUp() override {
    ASSERT_TRUE(GetProgramData(programData_));
    ASSERT_FALSE(DirectoryExists(programData_ + "\\Wargaming.net"))
        << "the test prefix must not hold a real launcher's files";
    ASSERT_NE(RegOpen(HKEY_CURRENT_USER, L"Software\\Valve\\Steam"), ERROR_SUCCESS)
        << "the test prefix must not hold a real Steam's entry";
    WOTInfoSearchClean();
  }
  void TearDown() override { CleanAll(); }

  static LONG RegOpen(HKEY root, const wchar_t* key) {
    HKEY h = nullptr;
    const LONG r = RegOpenKeyExW(root, key, 0, KEY_READ, &h);
    if (r == ERROR_SUCCESS) RegCloseKey(h);
    return r;
  }
  static bool GetProgramData(std::string& folder) {
    wchar_t path[MAX_PATH] = {};
    const DWORD n = GetEnvironmentVariableW(L"ProgramData", path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return false;
    folder = WideToUtf8(path);
    return true;
  }
  static void WOTInfoSearchClean() { WOTInfoSearch::Clean(); }
  void CleanAll() {
    for (const TRegEntry& e : entries_) RunReg({L"delete", e.key, L"/f", e.view});
    entries_.clear();
    WOTInfoSearchClean();
    RemoveTree(programData_ + "\\Wargaming.net\\");
  }
  // reg add KEY /v NAME /t REG_SZ /d DATA /f /reg:NN
  void RegAdd(const std::string& key, const std::string& name, const std::string& data, bool view32 = false,
              const wchar_t* type = L"REG_SZ") {
    const std::wstring view = view32 ? L"/reg:32" : L"/reg:64";
    entries_.push_back({Utf8ToWide(key), view});
    ASSERT_EQ(RunReg({L"add", Utf8ToWide(key), L"/v", Utf8ToWide(name), L"/t", type, L"/d", Utf8ToWide(data), L"/f",
                      view}),
              0)
        << key;
  }
  // A today-shaped client in a fresh folder; its folder, ending with "\".
  static std::string TodayClient(const std::string& name, const std::string& relative = "", int build = 989) {
    const std::string dir = ScratchDir(name) + relative;
    testing_today::WriteTodayClient(
        dir, '\\', [](const std::string& path, const std::string& bytes) { WriteFile(path, bytes); }, "2.4.1.1",
        build);
    return dir;
  }
  static std::string NoSlash(const std::string& dir) { return dir.substr(0, dir.size() - 1); }
  std::string Center() const { return programData_ + "\\Wargaming.net\\GameCenter\\"; }

  std::string programData_;
  std::vector<TRegEntry> entries_;
};

const char kUninstallBase[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

TEST_F(WOTInfoFurtherSearch, EachPlaceFindsItsClient) {
  const struct {
    const char* name;
    void (*install)(WOTInfoFurtherSearch& t, const std::string& client, const std::string& root);
    const char* relative;  // where in the scratch folder the client lies
  } cases[] = {
      {"older installer, EU realm, machine-wide, 32-bit view",
       [](WOTInfoFurtherSearch& t, const std::string& c, const std::string&) {
         t.RegAdd("HKLM\\" + OlderInstallerUninstallKey("EU"), "InstallLocation", c, true);
       },
       ""},
      {"older installer, NA realm, the user's",
       [](WOTInfoFurtherSearch& t, const std::string& c, const std::string&) {
         t.RegAdd("HKCU\\" + OlderInstallerUninstallKey("NA"), "InstallLocation", c);
       },
       ""},
      {"launcher's uninstall entry",
       [](WOTInfoFurtherSearch& t, const std::string& c, const std::string&) {
         t.RegAdd(std::string("HKCU\\") + kUninstallBase + "WOT.EU.PRODUCTION", "InstallLocation", NoSlash(c));
       },
       ""},
      {"launcher's uninstall entry, machine-wide",
       [](WOTInfoFurtherSearch& t, const std::string& c, const std::string&) {
         t.RegAdd(std::string("HKLM\\") + kUninstallBase + "WOT.ASIA.PRODUCTION", "InstallLocation", NoSlash(c));
       },
       ""},
      {"launcher's game file naming the 64-bit program",
       [](WOTInfoFurtherSearch& t, const std::string& c, const std::string&) {
         WriteFile(t.Center() + "apps\\wot\\WOT.EU.PRODUCTION", c + "win64\\WorldOfTanks.exe\r\nmore\r\n");
       },
       ""},
      {"launcher's preferences",
       [](WOTInfoFurtherSearch& t, const std::string& c, const std::string&) {
         WriteFile(t.Center() + "preferences.xml",
                   "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<protocol name=\"wgc_preferences\">\n"
                   " <application>\n  <games_manager>\n   <games>\n    <game>\n     <working_dir>" +
                       NoSlash(c) + "</working_dir>\n    </game>\n   </games>\n  </games_manager>\n"
                       " </application>\n</protocol>\n");
       },
       ""},
      {"Steam, a realm folder in another library",
       [](WOTInfoFurtherSearch& t, const std::string&, const std::string& lib) {
         std::string steam = ScratchDir("steam_itself");
         WriteFile(steam + "steamapps\\libraryfolders.vdf",
                   "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + Escaped(NoSlash(steam)) +
                       "\"\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" + Escaped(NoSlash(lib)) +
                       "\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"1407200\"\t\t\"1\"\n\t\t}\n\t}\n}\n");
         // Steam writes its own folder with "/" and in lower case.
         std::string path = LowerAZ(NoSlash(steam));
         for (char& ch : path) {
           if (ch == '\\') ch = '/';
         }
         t.RegAdd("HKCU\\Software\\Valve\\Steam", "SteamPath", path);
       },
       "steamapps\\common\\World of Tanks\\eu\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CleanAll();
    const std::string root = ScratchDir("further_client");
    const std::string client = TodayClient("further_client", c.relative);
    c.install(*this, client, root);
    if (HasFailure()) return;
    RWOTInfo expected;
    GetWOTInfo(client, expected);
    ASSERT_EQ(expected.ResModsDir, client + "res_mods\\2.4.1.1\\");
    ASSERT_EQ(expected.ClientVersion, "v.2.4.1.1 build 989");
    RWOTInfo info;
    GetWOTInfo("", info);
    EXPECT_EQ(Describe(info), Describe(expected));
    // Without the entry or file nothing is found.
    CleanAll();
    GetWOTInfo("", info);
    EXPECT_EQ(Describe(info), Describe(RWOTInfo()));
  }
}

TEST_F(WOTInfoFurtherSearch, TheRegisteredEntriesComeFirst) {
  const std::string registered = TodayClient("registered", "", 100);
  const std::string launcher = TodayClient("launcher", "", 989);
  RegAdd(std::string("HKCU\\") + kUninstallBase + "WOT.EU.PRODUCTION", "InstallLocation", NoSlash(launcher));
  // The older installer's RU entry alone: the executable it names and no
  // more, exactly as before.
  SetUninstall(registered);
  RWOTInfo info;
  GetWOTInfo("", info);
  RWOTInfo exeOnly;
  exeOnly.ExePath = registered + "WorldOfTanks.exe";
  EXPECT_EQ(Describe(info), Describe(exeOnly));
  // With the association too: the whole record of the registered client.
  SetAssociation("\"" + registered + "WorldOfTanks.exe\",0");
  RWOTInfo full;
  GetWOTInfo(registered, full);
  GetWOTInfo("", info);
  EXPECT_EQ(Describe(info), Describe(full));
  // A registered entry that names no client: the launcher's client.
  WOTInfoSearchClean();
  SetUninstall(ScratchDir("registered_gone"));
  GetWOTInfo(launcher, full);
  GetWOTInfo("", info);
  EXPECT_EQ(Describe(info), Describe(full));
}

TEST_F(WOTInfoFurtherSearch, SeveralClientsTheNewestWinsAndTheOthersAreLogged) {
  const std::string older = TodayClient("several_older", "", 988);
  const std::string newer = TodayClient("several_newer", "", 990);
  const std::string same = TodayClient("several_same", "", 989);
  RegAdd("HKCU\\" + OlderInstallerUninstallKey("KR"), "InstallLocation", older);
  WriteFile(Center() + "apps\\wot\\WOT.EU.PRODUCTION", NoSlash(newer) + "\r\n");
  RegAdd(std::string("HKLM\\") + kUninstallBase + "WOT.NA.PRODUCTION", "InstallLocation", NoSlash(same), true);
  // A value of another type in these places is passed over.
  RegAdd(std::string("HKCU\\") + kUninstallBase + "WOT.RU.PRODUCTION", "InstallLocation", "7", false,
         L"REG_DWORD");

  const std::string log = ScratchDir("several_log") + "run.log";
  BeginRunLog("test", "1", "");
  ASSERT_TRUE(UseRunLogFile(log));
  RWOTInfo info;
  GetWOTInfo("", info);
  EndRunLog(0);
  EXPECT_FALSE(info.Failed);
  // The launcher's uninstall entries come before its files (of equal
  // versions the first found wins): the newer build wins over both.
  EXPECT_EQ(info.ExePath, newer + "WorldOfTanks.exe");
  const std::string text = ReadWholeFile(log);
  EXPECT_NE(text.find("client search: found " + newer), std::string::npos) << text;
  EXPECT_NE(text.find("also found, older or the same: " + older + " (version v.2.4.1.1 #988"), std::string::npos)
      << text;
  EXPECT_NE(text.find("also found, older or the same: " + same + " (version v.2.4.1.1 #989"), std::string::npos)
      << text;
}

TEST(WOTInfo, PreferencesFileBelowTheRoamingFolder) {
  std::string appData;
  ASSERT_TRUE(GetRoamingAppDataFolder(appData));
  const std::string maker = appData + "\\" + GameMakerFolder + "\\";
  // Must stop the test here: the cleanup at the end deletes this whole folder, which is acceptable
  // only if the test created it.
  ASSERT_FALSE(DirectoryExists(maker)) << "the test prefix must not hold a real client's preferences";
  const std::string dir = maker + "WorldOfTanks\\";
  EXPECT_EQ(GetPreferencesPath(false), "");
  WriteFile(dir + "preferences.xml", "<root/>");
  EXPECT_EQ(GetPreferencesPath(false), dir + "preferences.xml");
  // With only the ordinary file present, the Common Test lookup stays empty and does not fall back
  // to it.
  EXPECT_EQ(GetPreferencesPath(true), "");
  WriteFile(dir + "preferences_ct.xml", "<root/>");
  EXPECT_EQ(GetPreferencesPath(true), dir + "preferences_ct.xml");

  // The locator fills the field by the client's Common Test flag.
  const std::string client = ScratchDir("preferences");
  // Both preference files exist by now, so picking the wrong one would show in the record.
  WriteClient(client, true, kPaths, "<version>v.0.9.16 Common Test #1</version>");
  RWOTInfo info;
  GetWOTInfo(client, info);
  EXPECT_EQ(info.PreferencesXml, dir + "preferences_ct.xml");
  // Without this the next run would stop at the ASSERT above, and other tests would find a
  // preferences file they do not expect.
  RemoveTree(maker);
  EXPECT_FALSE(DirectoryExists(maker));
}

#else

// Finding nothing is not a failure: the stale path is cleared and Failed stays unset.
TEST(WOTInfo, SearchModeFindsNothingOnLinux) {
  RWOTInfo info;
  info.ExePath = "stale";
  GetWOTInfo("", info);
  EXPECT_EQ(Describe(info), Describe(RWOTInfo()));
  EXPECT_EQ(GetPreferencesPath(false), "");
  EXPECT_EQ(GetPreferencesPath(true), "");
}

#endif

}  // namespace
}  // namespace ashveil
