// The client search beyond the registered entries: its rules, the readers of
// the launcher's and Steam's files, the choice of the newest client and the
// order of the places, on a system held in memory (the Windows registry and
// files under wine64 in test_wot_info, Wine prefixes in test_wine_clients).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ScratchFiles.h"
#include "TodayClient.h"
#include "UClientSearch.h"
#include "UFileUtils.h"
#include "URunLog.h"

namespace ashveil {
namespace {

// Files and registry values of a Windows machine; names compare ignoring A-Z
// case, as Windows does.
class TFakeSystem : public TClientSearchSystem {
 public:
  struct TFile {
    std::string path;  // as written
    std::string bytes;
  };
  // Keyed by the folded path so lookups ignore case, while TFile keeps the spelling as written for
  // Entries to return. No folder is stored: a folder exists only because some file's path runs
  // through it.
  std::map<std::string, TFile> files;           // LowerAZ path -> file
  std::map<std::string, std::string> registry;  // Id(...) -> text
  std::string programData = "C:\\ProgramData";
  // ReadFile adds a line such as "c:\wot\version.xml <= 4096" for each call, failed ones included,
  // so tests can count which files the search tried to open.
  std::vector<std::string> reads;  // paths read, with their bound

  // Joins hive, view, key and value name into one map key, with the last two folded.
  // Id(CurrentUser, Key32, "Software\X", "Path") gives "HKCU/32|software\x|path". The view is part
  // of it, so a value set in one view is not seen through the other.
  static std::string Id(TRegistryHive hive, TRegistryView view, const std::string& key, const std::string& value) {
    return std::string(hive == TRegistryHive::CurrentUser ? "HKCU" : "HKLM") +
           (view == TRegistryView::Key32 ? "/32|" : "/64|") + LowerAZ(key) + "|" + LowerAZ(value);
  }
  void Set(TRegistryHive hive, TRegistryView view, const std::string& key, const std::string& value,
           const std::string& text) {
    registry[Id(hive, view, key, value)] = text;
  }
  // Paths that differ only in A-Z case share one entry, so a second call replaces both bytes and
  // spelling. Tests use this to overwrite a file that Client wrote before.
  void File(const std::string& path, const std::string& bytes) { files[LowerAZ(path)] = {path, bytes}; }
  // A today-shaped client in `dir` (no trailing "\").
  void Client(const std::string& dir, const std::string& version = "2.4.1.1", int build = 989) {
    // The separator is added here, so Client("D:") puts its files directly under "D:\". The
    // callback routes each one through File, which keeps the folded lookup.
    testing_today::WriteTodayClient(
        dir + "\\", '\\', [this](const std::string& path, const std::string& bytes) { File(path, bytes); }, version,
        build);
  }

  bool RegistryText(TRegistryHive hive, TRegistryView view, const std::string& key, const std::string& valueName,
                    std::string& value) override {
    // A missing value returns false and leaves `value` untouched. A value stored as empty text
    // returns true with "", so the search has to cope with both.
    const auto it = registry.find(Id(hive, view, key, valueName));
    if (it == registry.end()) return false;
    value = it->second;
    return true;
  }
  // Clearing programData makes this fail, which is how a test describes a machine without that
  // folder.
  bool ProgramDataFolder(std::string& folder) override {
    folder = programData;
    return !folder.empty();
  }
  bool IsFile(const std::string& path) override { return files.count(LowerAZ(path)) != 0; }
  // Derives a listing from the stored paths: with `folders` the names of direct subfolders,
  // without it the names of direct files. `dir` must come without a trailing "\", because one is
  // added for the prefix.
  std::vector<std::string> Entries(const std::string& dir, bool folders) override {
    std::vector<std::string> out;
    // The "\" ends the prefix at a whole name; without it a listing of "C:\WoT" would also match
    // "C:\WoT2\paths.xml".
    const std::string head = LowerAZ(dir) + "\\";
    for (const auto& f : files) {
      if (f.first.compare(0, head.size(), head) != 0) continue;
      // The prefix was matched on the folded path but is cut from the path as written. Folding A-Z
      // keeps the length, so the same offset fits both.
      const std::string rest = f.second.path.substr(head.size());
      const size_t cut = rest.find('\\');
      // A "\" left in the rest means the file lies in a subfolder. For "eu\paths.xml" a folder
      // listing yields "eu" and a file listing skips it.
      if ((cut != std::string::npos) != folders) continue;
      const std::string name = folders ? rest.substr(0, cut) : rest;
      // A subfolder holding several files would otherwise be listed once for each of them.
      if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    }
    // The map is ordered by folded path; sorting the names as written gives a fixed order that the
    // expected results and the cut of long listings depend on.
    std::sort(out.begin(), out.end());
    return out;
  }
  bool ReadFile(const std::string& path, size_t limit, std::string& text) override {
    // Recorded before the lookup, so a missing or oversized file still counts as a read.
    reads.push_back(LowerAZ(path) + " <= " + std::to_string(limit));
    const auto it = files.find(LowerAZ(path));
    // A file of exactly `limit` bytes is still read and one byte more fails. Nothing is cut short:
    // on failure `text` keeps what it held.
    if (it == files.end() || it->second.bytes.size() > limit) return false;
    text = it->second.bytes;
    return true;
  }
};

using H = TRegistryHive;
using V = TRegistryView;

TEST(ClientSearch, RealmKeyNames) {
  EXPECT_EQ(OlderInstallerUninstallKey("RU"),
            "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{1EAC1D02-C6AC-4FA6-9A44-96258C37C812RU}_is1");
  EXPECT_EQ(OlderInstallerUninstallKey("ASIA"),
            "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
            "{1EAC1D02-C6AC-4FA6-9A44-96258C37C812ASIA}_is1");
  EXPECT_EQ(LauncherUninstallKey("EU"), "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\WOT.EU.PRODUCTION");
  // Copied into a vector so that length and order are compared together; adding, dropping or
  // moving a realm fails here.
  const std::vector<std::string> realms(std::begin(kClientRealms), std::end(kClientRealms));
  EXPECT_EQ(realms, (std::vector<std::string>{"RU", "EU", "NA", "ASIA", "KR", "CT"}));
}

// Each path is reduced to the folder of a client, with one trailing "\", or to "" when there is
// none. Quotes, blanks and control characters at the ends are dropped, "/" becomes "\", and a
// program name or a win32/win64 part is stepped over.
TEST(ClientSearch, WhatCountsAsAClientFolder) {
  TFakeSystem sys;
  sys.Client("C:\\Games\\World_of_Tanks_EU");
  sys.Client("D:");  // a client at a drive's root
  sys.Client("\\\\nas\\games\\WoT");
  sys.File("C:\\ExeOnly\\WorldOfTanks.exe", "MZ");
  sys.File("C:\\PathsOnly\\paths.xml", "<root/>");
  sys.File("C:\\Win64Alone\\win64\\WorldOfTanks.exe", "MZ");
  sys.File("C:\\Win64Alone\\paths.xml", "<root/>");  // no WorldOfTanks.exe above
  // A client whose own folder is called "bin". It shows that only win32 and win64 are stepped
  // over: "C:\Other\bin\WorldOfTanks.exe" stays in bin, while the same name under
  // World_of_Tanks_EU\bin gives nothing rather than the folder above.
  sys.Client("C:\\Other\\bin");
  const std::string eu = "C:\\Games\\World_of_Tanks_EU\\";
  const struct {
    const char* path;
    std::string expected;
  } cases[] = {
      {"C:\\Games\\World_of_Tanks_EU", eu},
      {"C:\\Games\\World_of_Tanks_EU\\", eu},
      {"C:\\Games\\World_of_Tanks_EU\\\\", eu},
      {"C:/Games/World_of_Tanks_EU/", eu},
      {"  \"C:\\Games\\World_of_Tanks_EU\\\"\t", eu},
      {"C:\\Games\\World_of_Tanks_EU\\WorldOfTanks.exe", eu},
      {"\"C:\\Games\\World_of_Tanks_EU\\worldoftanks.EXE\"", eu},
      // The launcher and the association may name the 64- or 32-bit program.
      {"C:\\Games\\World_of_Tanks_EU\\win64\\WorldOfTanks.exe", eu},
      {"C:\\Games\\World_of_Tanks_EU\\Win32\\WorldOfTanks.exe", eu},
      {"C:\\Games\\World_of_Tanks_EU\\win64", eu},
      // The case of the path as named is kept.
      {"c:\\games\\world_of_tanks_eu", "c:\\games\\world_of_tanks_eu\\"},
      {"D:\\", "D:\\"},
      {"D:\\WorldOfTanks.exe", "D:\\"},
      {"\\\\nas\\games\\WoT", "\\\\nas\\games\\WoT\\"},
      {"C:\\Other\\bin\\WorldOfTanks.exe", "C:\\Other\\bin\\"},
      // Not a client: one of the two files missing, or only the folder below.
      {"C:\\ExeOnly", ""},
      {"C:\\ExeOnly\\WorldOfTanks.exe", ""},
      {"C:\\PathsOnly", ""},
      {"C:\\Win64Alone\\win64\\WorldOfTanks.exe", ""},
      {"C:\\Games\\World_of_Tanks_EU\\bin\\WorldOfTanks.exe", ""},
      {"C:\\Games\\World_of_Tanks_EU\\paths.xml", ""},
      {"C:\\Games", ""},
      // Paths that are not absolute, name a device or hold a control character.
      {"Games\\World_of_Tanks_EU", ""},
      {"\\Games\\World_of_Tanks_EU", ""},
      {"C:Games\\World_of_Tanks_EU", ""},
      {"\\\\.\\C:\\Games\\World_of_Tanks_EU", ""},
      {"C:\\Games\\World_of_Tanks_EU\n", eu},  // ends are trimmed
      {"C:\\Games\\World_of_Tanks_EU\x01", eu},
      {"C:\\Games\x01\\World_of_Tanks_EU", ""},
      {"C:\\Games\\World_of_Tanks_EU\x1b[31m", ""},
      {"", ""},
      {"\"\"", ""},
      {"\\\\", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ClientFolderOf(sys, c.path), c.expected);
  }
}

// The parser takes text alone, so no system is needed. A library is either a block with a "path"
// or, in the older form, a numbered key with the folder as its value; keys such as
// "ContentStatsID" are passed over. The doubled "\" of the file becomes a single one. Damage keeps
// the libraries completed before it: with "C:\One" closed and the text ending inside "C:\Two",
// only the first is returned.
TEST(ClientSearch, SteamLibraryFolders) {
  const struct {
    const char* name;
    std::string vdf;
    std::vector<std::string> expected;
  } cases[] = {
      {"today's form",
       "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"C:\\\\Program Files (x86)\\\\Steam\"\n"
       "\t\t\"label\"\t\t\"\"\n\t\t\"contentid\"\t\t\"123\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"228980\"\t\t\"1\"\n\t\t}\n\t}\n"
       "\t\"1\"\n\t{\n\t\t\"path\"\t\t\"E:\\\\SteamLibrary\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"1407200\"\t\t\"9\"\n"
       "\t\t}\n\t}\n}\n",
       {"C:\\Program Files (x86)\\Steam", "E:\\SteamLibrary"}},
      {"the older form",
       "\"LibraryFolders\"\n{\n\t\"TimeNextStatsReport\"\t\t\"1700000000\"\n\t\"ContentStatsID\"\t\t\"-1\"\n"
       "\t\"1\"\t\t\"D:\\\\Games\\\\Steam\"\n\t\"2\"\t\t\"F:\\\\Lib\"\n}\n",
       {"D:\\Games\\Steam", "F:\\Lib"}},
      {"comments, conditions, unquoted words, escaped quotes",
       "// made by hand\nlibraryfolders { 1 { path \"G:\\\\a \\\"b\\\"\" [$WIN32] } // end\n }",
       {"G:\\a \"b\""}},
      {"other roots and empty paths", "\"config\" { \"1\" \"C:\\\\x\" }\n\"libraryfolders\" { \"1\" { \"path\" \"\" } }",
       {}},
      {"damaged after the first library",
       "\"libraryfolders\" { \"0\" { \"path\" \"C:\\\\One\" } \"1\" { \"path\" \"C:\\\\Two", {"C:\\One"}},
      {"an unclosed block", "\"libraryfolders\" { \"0\" { \"path\" \"C:\\\\One\" }", {"C:\\One"}},
      {"a closing brace too many", "} \"libraryfolders\" { \"1\" \"C:\\\\x\" }", {}},
      {"nothing", "", {}},
      {"nested past the bound", std::string(10000, '{'), {}},
      {"deep nesting past the bound",
       [] {
         // Builds 200 nested blocks that are never closed. Each brace follows a key, so the form
         // is right at every level and depth is what gets tested; the parser must return with no
         // folder instead of descending without end.
         std::string s = "\"libraryfolders\" ";
         for (int i = 0; i < 200; ++i) s += "{ \"k\" ";
         return s;
       }(),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SteamLibraryFolders(c.vdf), c.expected);
  }
}

TEST(ClientSearch, LauncherWorkingDirs) {
  // The second game holds the awkward parts. Its quoted attribute contains ">", so the tag does
  // not end at the first one. Its folder has line breaks and blanks around it that are trimmed,
  // and entities inside: "&amp;" is "&", "&#x41;" is hex 41, "A", and "&#66;" is decimal 66, "B",
  // giving "C:\Games\R&D AB".
  const std::string games =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<protocol name=\"wgc_preferences\" version=\"2.0\">\n"
      "  <application>\n"
      "    <lang>en</lang>\n"
      "    <games_manager>\n"
      "      <active_game>WOT.EU.PRODUCTION</active_game>\n"
      "      <games>\n"
      "        <game>\n"
      "          <id>WOT.EU.PRODUCTION</id>\n"
      "          <working_dir>D:\\Games\\World_of_Tanks_EU</working_dir>\n"
      "        </game>\n"
      "        <game installed=\"true\" note=\"a > b\">\n"
      "          <working_dir>\n   C:\\Games\\R&amp;D &#x41;&#66;  \n</working_dir>\n"
      "        </game>\n"
      "      </games>\n"
      "    </games_manager>\n"
      "  </application>\n"
      "</protocol>\n";
  // A working_dir counts only at root/application/games_manager/games/game, whatever the root is
  // called. The cases place it at other depths, or make application itself the root, and expect
  // nothing. A wrong closing tag loses its own entry but not the ones before it. "&#0;" and
  // "&#xD800;" name no valid character, so they stay as plain text.
  const struct {
    const char* name;
    std::string xml;
    std::vector<std::string> expected;
  } cases[] = {
      {"the launcher's file", games, {"D:\\Games\\World_of_Tanks_EU", "C:\\Games\\R&D AB"}},
      {"elsewhere in the file",
       "<p><application><working_dir>C:\\a</working_dir><games_manager><working_dir>C:\\b</working_dir>"
       "<games><working_dir>C:\\c</working_dir><game><x><working_dir>C:\\d</working_dir></x></game></games>"
       "</games_manager></application><working_dir>C:\\e</working_dir></p>",
       {}},
      {"at the root itself",
       "<application><games_manager><games><game><working_dir>C:\\x</working_dir></game></games>"
       "</games_manager></application>",
       {}},
      {"comments, CDATA, an empty element",
       "<p><!-- <application><games_manager><games><game><working_dir>C:\\no</working_dir> -->"
       "<application><games_manager><games><game><working_dir/></game>"
       "<game><working_dir><![CDATA[C:\\R&D]]></working_dir></game>"
       "<game><working_dir>   </working_dir></game></games></games_manager></application></p>",
       {"C:\\R&D"}},
      {"damaged after the first",
       "<p><application><games_manager><games><game><working_dir>C:\\one</working_dir></game>"
       "<game><working_dir>C:\\two</wrong></game></games></games_manager></application></p>",
       {"C:\\one"}},
      {"cut inside a tag", "<p><application><games_manager><games><game><working_dir>C:\\x</work", {}},
      {"unknown entities stay", "<p><application><games_manager><games><game><working_dir>C:\\a&b;&#0;&#xD800;"
                                "</working_dir></game></games></games_manager></application></p>",
       {"C:\\a&b;&#0;&#xD800;"}},
      {"nested past the bound", std::string(100000, '<') + "a>", {}},
      {"deep", [] {
         // A thousand open elements with no closing tag: every tag is sound by itself, so only the
         // depth and the early end are tested.
         std::string s;
         for (int i = 0; i < 1000; ++i) s += "<a>";
         return s;
       }(),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LauncherWorkingDirs(c.xml), c.expected);
  }
}

TEST(ClientSearch, FirstLineOfFile) {
  // Covers UTF-8 with and without a byte order mark, and UTF-16 little-endian, which is recognised
  // by FF FE and returned as UTF-8. 16 04 is U+0416, or D0 96 in UTF-8; the surrogate pair 3D D8
  // 00 DE is U+1F600, or F0 9F 98 80. An empty first line gives "", even when text follows.
  const struct {
    // The UTF-16 cases pass their length because the literals contain zero bytes that would end a
    // plain C string. The literal is split before "C", which would otherwise be read as another
    // hex digit of \xFE.
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"D:\\Games\\World_of_Tanks_EU\r\nWOT.EU.PRODUCTION\r\n", "D:\\Games\\World_of_Tanks_EU"},
      {"\xEF\xBB\xBF  C:\\WoT \nrest", "C:\\WoT"},
      {std::string("\xFF\xFE" "C\0:\0\\\0\x16\x04\r\0\n\0x\0", 16), "C:\\\xD0\x96"},
      {std::string("\xFF\xFE" "\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},
      {"one line", "one line"},
      {"", ""},
      {"\n\nsecond", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstLineOfFile(c.bytes), c.expected) << c.bytes;
}

TEST(ClientSearch, VersionsOrder) {
  // The numbers come from the dotted part and the build from after "#"; words between them, such
  // as "Common Test", are ignored. A missing part gives an empty list or build 0, and a number too
  // large for 32 bits becomes UINT32_MAX instead of wrapping to a small one.
  const struct {
    const char* text;
    std::vector<uint32_t> numbers;
    uint32_t build;
  } parsed[] = {
      {"v.2.4.1.1 #989", {2, 4, 1, 1}, 989},
      {"v.1.0.0.1 Common Test #1073", {1, 0, 0, 1}, 1073},
      {"v.0.9.15.1 #582", {0, 9, 15, 1}, 582},
      {"v.1.2", {1, 2}, 0},
      {"#12", {}, 12},
      {"no numbers", {}, 0},
      {"", {}, 0},
      {"v.99999999999.1 #99999999999", {UINT32_MAX, 1}, UINT32_MAX},
  };
  for (const auto& p : parsed) {
    SCOPED_TRACE(p.text);
    const TClientVersionKey k = ParseClientVersionKey(p.text);
    EXPECT_EQ(k.numbers, p.numbers);
    EXPECT_EQ(k.build, p.build);
  }
  // Each older than the next.
  const char* const ascending[] = {"",          "v.0.9.15.1 #582", "v.1.0 #5",       "v.1.0.0.1 #1",
                                   "v.1.9.9.9", "v.1.10.0.0 #1",   "v.2.4.1.1 #988", "v.2.4.1.1 #989"};
  for (size_t i = 0; i < std::size(ascending); ++i) {
    for (size_t j = 0; j < std::size(ascending); ++j) {
      SCOPED_TRACE(std::string(ascending[i]) + " / " + ascending[j]);
      EXPECT_EQ(OlderVersion(ParseClientVersionKey(ascending[i]), ParseClientVersionKey(ascending[j])), i < j);
    }
  }
  // The text is trimmed and the <version.xml> root is not mistaken for <version>. An element that
  // is not closed gives "", the same as a missing one.
  EXPECT_EQ(VersionTextOfXml("<version.xml>\r\n\t<version> v.2.4.1.1 #989 </version>"), "v.2.4.1.1 #989");
  EXPECT_EQ(VersionTextOfXml("<version> v.2.4.1.1"), "");
  EXPECT_EQ(VersionTextOfXml("<meta/>"), "");
}

// --- the places, in their order --------------------------------------------------

const char kLauncherKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\WOT.EU.PRODUCTION";

struct TSearchCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture; whatever a case needs
  // goes through the system passed in.
  void (*setUp)(TFakeSystem&);
  std::vector<std::string> folders;  // expected, in order
  // Only the beginning is compared, so "Steam library" also accepts a source that goes on with the
  // app's number.
  std::vector<std::string> sources;  // the start of each source text
};

const TSearchCase kSearchCases[] = {
    {"nothing installed", [](TFakeSystem&) {}, {}, {}},
    {"older installer, EU realm, machine-wide 32-bit view",
     [](TFakeSystem& s) {
       s.Client("C:\\Games\\World_of_Tanks");
       s.Set(H::LocalMachine, V::Key32, OlderInstallerUninstallKey("EU"), "InstallLocation", "C:\\Games\\World_of_Tanks\\");
     },
     {"C:\\Games\\World_of_Tanks\\"},
     {"uninstall entry of the older installer, EU (HKEY_LOCAL_MACHINE)"}},
    {"older installer, RU realm in the place the registered search does not ask",
     [](TFakeSystem& s) {
       s.Client("C:\\Games\\World_of_Tanks");
       s.Set(H::CurrentUser, V::Key32, OlderInstallerUninstallKey("RU"), "InstallLocation", "C:\\Games\\World_of_Tanks");
     },
     {"C:\\Games\\World_of_Tanks\\"},
     {"uninstall entry of the older installer, RU (HKEY_CURRENT_USER)"}},
    {"launcher's uninstall entry",
     [](TFakeSystem& s) {
       s.Client("D:\\Games\\World_of_Tanks_EU");
       s.Set(H::CurrentUser, V::Key64, kLauncherKey, "InstallLocation", "D:\\Games\\World_of_Tanks_EU");
     },
     {"D:\\Games\\World_of_Tanks_EU\\"},
     {"launcher's uninstall entry WOT.EU.PRODUCTION (HKEY_CURRENT_USER)"}},
    {"launcher's game files",
     [](TFakeSystem& s) {
       // Written NA first but expected ASIA first, since game files are taken in the sorted order
       // of their names.
       s.Client("D:\\WoT NA");
       s.Client("E:\\WoT ASIA");
       s.File("C:\\ProgramData\\Wargaming.net\\GameCenter\\apps\\wot\\WOT.NA.PRODUCTION", "D:\\WoT NA\r\n1\r\n");
       // Names the win64 folder and has no line end; the client is still the folder above it.
       s.File("C:\\ProgramData\\Wargaming.net\\GameCenter\\apps\\wot\\WOT.ASIA.PRODUCTION", "E:\\WoT ASIA\\win64");
       s.File("C:\\ProgramData\\Wargaming.net\\GameCenter\\apps\\wot\\junk", "not a path");
       // One level further down, so Entries offers "sub" only as a folder and this is not read as
       // a game file.
       s.File("C:\\ProgramData\\Wargaming.net\\GameCenter\\apps\\wot\\sub\\deeper", "D:\\WoT NA");
     },
     {"E:\\WoT ASIA\\", "D:\\WoT NA\\"},
     {"launcher's game file WOT.ASIA.PRODUCTION", "launcher's game file WOT.NA.PRODUCTION"}},
    {"launcher's preferences",
     [](TFakeSystem& s) {
       s.Client("F:\\World_of_Tanks_EU");
       s.File("C:\\ProgramData\\Wargaming.net\\GameCenter\\preferences.xml",
              "<protocol><application><games_manager><games><game><working_dir>F:\\World_of_Tanks_EU"
              "</working_dir></game></games></games_manager></application></protocol>");
     },
     {"F:\\World_of_Tanks_EU\\"},
     {"launcher's preferences.xml"}},
    {"Steam, the client in a realm folder of another library",
     [](TFakeSystem& s) {
       // Spelled with "/" and in lower case, while the file below is stored with "\" and capitals.
       // The fake ignores case but not the kind of slash, so the search must turn the slashes
       // itself to find the library file.
       s.Set(H::CurrentUser, V::Key64, "Software\\Valve\\Steam", "SteamPath", "c:/program files (x86)/steam");
       s.File("C:\\Program Files (x86)\\Steam\\steamapps\\libraryfolders.vdf",
              "\"libraryfolders\" { \"0\" { \"path\" \"c:\\\\program files (x86)\\\\steam\" }"
              " \"1\" { \"path\" \"G:\\\\SteamLibrary\" } }");
       // The client sits one folder below the game's folder, so the search has to look into its
       // subfolders as well.
       s.Client("G:\\SteamLibrary\\steamapps\\common\\World of Tanks\\eu");
       s.File("G:\\SteamLibrary\\steamapps\\common\\World of Tanks\\steam_appid.txt", "1407200");
     },
     {"G:\\SteamLibrary\\steamapps\\common\\World of Tanks\\eu\\"},
     {"Steam library, app 1407200"}},
    {"Steam, the client in the game's folder of Steam's own library",
     [](TFakeSystem& s) {
       // No libraryfolders.vdf is stored here, so Steam's own folder must count as a library
       // without being listed.
       s.Set(H::CurrentUser, V::Key64, "Software\\Valve\\Steam", "SteamPath", "C:\\Steam\\");
       s.Client("C:\\Steam\\steamapps\\common\\World of Tanks");
     },
     {"C:\\Steam\\steamapps\\common\\World of Tanks\\"},
     {"Steam library, app 1407200"}},
    {"every place, in order; the same client twice is named once",
     [](TFakeSystem& s) {
       // C:\E holds a client too but is missing from the expected folders: SteamPath names a
       // library, and only the game's folder within it is reported.
       for (const char* d : {"C:\\A", "C:\\B", "C:\\C", "C:\\D", "C:\\E"}) s.Client(d);
       // The places are filled from the last one searched to the first. The expected order runs
       // the other way: older installer, launcher's uninstall entry, game files, preferences,
       // Steam.
       s.Set(H::CurrentUser, V::Key64, "Software\\Valve\\Steam", "SteamPath", "C:\\E");
       s.Client("C:\\E\\steamapps\\common\\World of Tanks");
       // The second entry, "c:\a\", is C:\A in another case. It was already found through the
       // uninstall entry, so it is dropped and the first spelling and source remain.
       s.File("C:\\ProgramData\\Wargaming.net\\GameCenter\\preferences.xml",
              "<p><application><games_manager><games><game><working_dir>C:\\D</working_dir></game>"
              "<game><working_dir>c:\\a\\</working_dir></game></games></games_manager></application></p>");
       s.File("C:\\ProgramData\\Wargaming.net\\GameCenter\\apps\\wot\\x", "C:\\C");
       s.Set(H::LocalMachine, V::Key64, LauncherUninstallKey("CT"), "InstallLocation", "C:\\B");
       s.Set(H::CurrentUser, V::Key64, OlderInstallerUninstallKey("KR"), "InstallLocation", "C:\\A\\");
     },
     {"C:\\A\\", "C:\\B\\", "C:\\C\\", "C:\\D\\", "C:\\E\\steamapps\\common\\World of Tanks\\"},
     {"uninstall entry of the older installer, KR", "launcher's uninstall entry WOT.CT.PRODUCTION",
      "launcher's game file x", "launcher's preferences.xml", "Steam library"}},
    {"entries that name no client",
     [](TFakeSystem& s) {
       // The program without paths.xml is no client, so the entry pointing here gives nothing. The
       // lines below add an empty value, a relative path, an empty SteamPath and no ProgramData
       // folder; none of them may stop the search or add a result.
       s.File("C:\\NoClient\\WorldOfTanks.exe", "MZ");
       s.Set(H::CurrentUser, V::Key64, kLauncherKey, "InstallLocation", "C:\\NoClient");
       s.Set(H::CurrentUser, V::Key32, kLauncherKey, "InstallLocation", "");
       s.Set(H::LocalMachine, V::Key64, kLauncherKey, "InstallLocation", "relative\\path");
       s.Set(H::CurrentUser, V::Key64, "Software\\Valve\\Steam", "SteamPath", "");
       s.programData.clear();
     },
     {},
     {}},
};

TEST(ClientSearch, PlacesInOrder) {
  for (const TSearchCase& c : kSearchCases) {
    SCOPED_TRACE(c.name);
    // A new system for each case, so no file or value carries over from the one before.
    TFakeSystem sys;
    c.setUp(sys);
    const std::vector<RFoundClient> found = FindInstalledClients(sys);
    std::vector<std::string> folders;
    for (const RFoundClient& f : found) folders.push_back(f.Folder);
    EXPECT_EQ(folders, c.folders);
    // EXPECT_EQ above does not end the test, so the loop stops at the shorter list to stay in
    // range when the counts differ.
    for (size_t i = 0; i < found.size() && i < c.sources.size(); ++i)
      EXPECT_EQ(found[i].Source.compare(0, c.sources[i].size(), c.sources[i]), 0) << found[i].Source;
    // Every client in the table is written with Client's default version, so one expected text and
    // build fits all results.
    for (const RFoundClient& f : found) {
      EXPECT_EQ(f.Version, "v.2.4.1.1 #989");
      EXPECT_EQ(f.Key.build, 989u);
    }
  }
}

// Each uninstall entry alone, of either installer, every realm, both hives,
// both views: each is asked, and named as it was found.
TEST(ClientSearch, EveryRealmHiveAndViewIsAsked) {
  // Two installers, six realms, two hives and two views make 48 machines, each with a single
  // entry. A combination the search forgot therefore shows up as an empty result and cannot hide
  // behind another entry.
  for (const bool launcher : {false, true}) {
    for (const char* realm : kClientRealms) {
      for (const H hive : {H::CurrentUser, H::LocalMachine}) {
        for (const V view : {V::Key64, V::Key32}) {
          const std::string key = launcher ? LauncherUninstallKey(realm) : OlderInstallerUninstallKey(realm);
          SCOPED_TRACE(key + (hive == H::CurrentUser ? " HKCU" : " HKLM") + (view == V::Key32 ? " 32" : " 64"));
          TFakeSystem sys;
          sys.Client("D:\\WoT");
          // A complete client that only DisplayIcon leads to. A search that also read that value
          // would return two clients.
          sys.Client("D:\\Other");
          sys.Set(hive, view, key, "InstallLocation", "D:\\WoT\\");
          // The same key's other values name no client.
          sys.Set(hive, view, key, "DisplayIcon", "D:\\Other\\WorldOfTanks.exe");
          const std::vector<RFoundClient> found = FindInstalledClients(sys);
          // Stops the test here, because found[0] below would be out of range on an empty result.
          ASSERT_EQ(found.size(), 1u);
          EXPECT_EQ(found[0].Folder, "D:\\WoT\\");
          // The source text names the hive but not the view, so both views of one key expect the
          // same words.
          const std::string source =
              (launcher ? "launcher's uninstall entry WOT." + std::string(realm) + ".PRODUCTION"
                        : "uninstall entry of the older installer, " + std::string(realm)) +
              (hive == H::CurrentUser ? " (HKEY_CURRENT_USER)" : " (HKEY_LOCAL_MACHINE)");
          EXPECT_EQ(found[0].Source, source);
        }
      }
    }
  }
}

TEST(ClientSearch, EveryFileIsReadUpToItsBound) {
  TFakeSystem sys;
  sys.Client("C:\\A");
  sys.Client("C:\\B");
  sys.Client("C:\\C");
  const std::string prefs = "<p><application><games_manager><games><game><working_dir>C:\\A</working_dir>"
                            "</game></games></games_manager></application></p>";
  // Padded to exactly one byte over the bound: the prefix, then the bound minus the prefix plus 1
  // blanks. The XML is valid and names a real client, so only the size can keep C:\A out.
  sys.File("C:\\ProgramData\\Wargaming.net\\GameCenter\\preferences.xml",
           prefs + std::string(kMaxLauncherPreferences - prefs.size() + 1, ' '));
  // The folder is on the first line and complete, yet the file is five bytes over the bound. It
  // must be refused whole, not read in part.
  sys.File("C:\\ProgramData\\Wargaming.net\\GameCenter\\apps\\wot\\big",
           "C:\\B\n" + std::string(kMaxLauncherGameFile, 'x'));
  sys.File("C:\\ProgramData\\Wargaming.net\\GameCenter\\apps\\wot\\small", "C:\\C");
  // Replaces the version.xml that Client wrote, so it must come after that call. The client itself
  // still counts; just its version is unknown.
  sys.File("C:\\C\\version.xml", "<version> v.3 #1 </version>" + std::string(1024 * 1024, ' '));
  sys.Set(H::CurrentUser, V::Key64, "Software\\Valve\\Steam", "SteamPath", "C:\\Steam");
  sys.File("C:\\Steam\\steamapps\\libraryfolders.vdf",
           "\"libraryfolders\" { \"1\" \"C:\\\\A\" }" + std::string(kMaxSteamLibraryFile, ' '));
  const std::vector<RFoundClient> found = FindInstalledClients(sys);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Folder, "C:\\C\\");
  EXPECT_EQ(found[0].Version, "");  // its version.xml is past the bound
  EXPECT_TRUE(found[0].Key.numbers.empty());
  // Every read named its bound.
  for (const std::string& r : sys.reads) EXPECT_NE(r.find(" <= "), std::string::npos);
  // The five are preferences.xml, the game files big and small, libraryfolders.vdf and C:\C's
  // version.xml. Oversized files are included, as each is tried once and not read again.
  EXPECT_EQ(sys.reads.size(), 5u);
}

TEST(ClientSearch, ListingsAreCut) {
  TFakeSystem sys;
  for (size_t i = 0; i < kMaxListedEntries + 10; ++i) {
    char name[16];
    // Padded to four digits so that the sorted order of the names is also their numeric order,
    // which settles which entries fall within the cut.
    std::snprintf(name, sizeof name, "f%04zu", i);
    sys.File(std::string("C:\\ProgramData\\Wargaming.net\\GameCenter\\apps\\wot\\") + name, "C:\\none");
  }
  sys.Client("C:\\Late");
  // "zz" sorts after every "f" name and so lies past the cut. It is the only file naming a real
  // client, so an empty result proves that it was not used.
  sys.File("C:\\ProgramData\\Wargaming.net\\GameCenter\\apps\\wot\\zz", "C:\\Late");
  EXPECT_TRUE(FindInstalledClients(sys).empty());
  // Counts only the reads of game files, leaving out others such as preferences.xml. The recorded
  // paths are folded, so the text searched for has to be in lower case.
  const size_t gameFiles = static_cast<size_t>(std::count_if(sys.reads.begin(), sys.reads.end(), [](const std::string& r) {
    return r.find("\\apps\\wot\\") != std::string::npos;
  }));
  EXPECT_EQ(gameFiles, kMaxListedEntries);
}

TEST(ClientSearch, TheNewestIsChosenAndTheOthersLogged) {
  const std::string log = testing_scratch::ScratchDir("client_search_log") + "run.log";
  // Builds a result as the search would return it, with the key parsed from the version text. The
  // folders need not exist, since the choice is made from these fields.
  const auto clientOf = [](const char* folder, const char* version) {
    RFoundClient c;
    c.Folder = folder;
    c.Source = "somewhere";
    c.Version = version;
    c.Key = ParseClientVersionKey(version);
    return c;
  };
  const struct {
    const char* name;
    std::vector<RFoundClient> found;
    // An index into `found`. When versions are equal or all unknown it is 0, so the order of the
    // places decides; an unknown version loses to any known one.
    size_t expected;
  } cases[] = {
      {"one", {clientOf("C:\\A\\", "v.2.4.1.1 #989")}, 0},
      {"newest last",
       {clientOf("C:\\A\\", "v.1.0.0.1 #1"), clientOf("C:\\B\\", ""), clientOf("C:\\C\\", "v.2.4.1.1 #989")},
       2},
      {"newest first", {clientOf("C:\\A\\", "v.2.4.1.1 #990"), clientOf("C:\\B\\", "v.2.4.1.1 #989")}, 0},
      {"equal: the first found", {clientOf("C:\\A\\", "v.2.4 #9"), clientOf("C:\\B\\", "v.2.4 #9")}, 0},
      {"none known: the first found", {clientOf("C:\\A\\", ""), clientOf("C:\\B\\", "")}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one path, so the old log goes first; otherwise lines of an earlier case with
    // the same folders could satisfy the searches below.
    DeleteFileUtf8(log);
    BeginRunLog("test", "1", "");
    ASSERT_TRUE(UseRunLogFile(log));
    EXPECT_EQ(ChooseNewestClient(c.found), c.expected);
    // The run is ended before the file is read back, so the text checked is that of a finished
    // log.
    EndRunLog(0);
    const std::string text = ReadWholeFile(log);
    // Built with the same PathForMessage as the loop below, so the test does not depend on how
    // that function writes a path.
    const std::string chosen = "client search: found " + PathForMessage(c.found[c.expected].Folder);
    EXPECT_NE(text.find(chosen), std::string::npos) << text;
    // Each client passed over must be logged too, so that a user with several can see why another
    // was picked.
    for (size_t i = 0; i < c.found.size(); ++i) {
      if (i == c.expected) continue;
      EXPECT_NE(text.find("also found, older or the same: " + PathForMessage(c.found[i].Folder)), std::string::npos)
          << text;
    }
  }
}

}  // namespace
}  // namespace ashveil
