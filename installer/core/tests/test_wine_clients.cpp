/*
 * Exercises the search for game clients in Wine prefixes from the bottom up: strings and values
 * parsed out of registry text, Windows paths mapped to native ones, then clients found in one
 * prefix and across the places searched below a home folder. The registry tests work on text in
 * memory. The disk tests, left out on Windows, build a prefix with TPrefix inside a scratch
 * folder, write registry, launcher or Steam files that name a client, and compare the results with
 * canonical paths. Their fixture redirects HOME and clears three related variables before each
 * test, so the searches start from the scratch tree.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "ScratchFiles.h"
#include "TodayClient.h"
#include "UClientSearch.h"
#include "UWineClients.h"

namespace ashveil {
namespace {

using namespace testing_scratch;

// --- registry text -------------------------------------------------------------

TEST(WineRegistry, Strings) {
  // Each row starts parsing at position 0, and end counts source characters, not decoded ones: two
  // quotes plus escapes of 4, 6 and 6 characters make 18 in the \x41\x0431\x20ac row. After a \0
  // the value is complete, yet the position still moves on past the real closing quote, stepping
  // over an escaped one: 20 in the cut\0hidden row.
  const struct {
    const char* text;
    bool ok;
    const char* value;
    size_t end;  // position after the closing quote
  } cases[] = {
      {R"("plain")", true, "plain", 7},
      {R"("C:\\Games\\WoT\\")", true, "C:\\Games\\WoT\\", 18},
      {R"("say \"hi\"" rest)", true, "say \"hi\"", 12},
      {R"("\x41\x0431\x20ac")", true, "A\xD0\xB1\xE2\x82\xAC", 18},  // hex units to UTF-8
      {R"("\xd83d\xde00")", true, "\xF0\x9F\x98\x80", 14},           // a surrogate pair joins
      {R"("\xd83dx")", true, "\xEF\xBF\xBDx", 9},                    // an unpaired half
      {R"("\xde00")", true, "\xEF\xBF\xBD", 8},
      {R"("\x12345")", true,
       "\xE1\x88\xB4"
       "5",
       9},                          // four digits at most
      {R"("\xg")", true, "xg", 5},  // \x without digits
      {R"("a\101\7b")", true,
       "aA\x07"
       "b",
       10},                                          // octal
      {R"("\n\t\e\q\[")", true, "\n\t\x1bq[", 12},   // named and unknown escapes
      {R"("cut\0hidden\"still")", true, "cut", 20},  // \0 ends the string
      {R"("cut\x0000more")", true, "cut", 15},
      {"\"caf\xC3\xA9\"", true, "caf\xC3\xA9", 7},  // raw UTF-8 passes
      {R"("no end)", false, "", 0},
      {R"("ends in escape\)", false, "", 0},
      {"\"line\nbreak\"", false, "", 0},
      {"x\"not at a quote\"", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    size_t pos = 0;
    std::string out;
    // When parsing fails, neither the position nor the output is checked, so callers should not
    // read a promise about them into this test.
    ASSERT_EQ(ParseWineRegString(c.text, pos, out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.value);
      EXPECT_EQ(pos, c.end);
    }
  }
}

// Written with single backslashes, the form the look-ups take. In registry text each one is
// doubled, which the Values test spells out by hand and RegKey does for the disk tests.
const char kUninstall[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{1EAC1D02-C6AC-4FA6-9A44-96258C37C812RU}_is1";

TEST(WineRegistry, Values) {
  // Mixes what a reader must step over or cope with: comment lines, a time after the key name, one
  // line ending in CR LF among plain LF, and a hex value continued on a second line. The last key
  // repeats a value name, so a look-up that ran past its own key would return the wrong text.
  const std::string file =
      "WINE REGISTRY Version 2\n"
      ";; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n"
      "\n#arch=win64\n\n"
      "[Software\\\\Classes\\\\.wotreplay\\\\DefaultIcon] 1700000000\n"
      "#time=1d9a4d2b2a3c4e0\n"
      "@=\"\\\"C:\\\\Games\\\\World_of_Tanks\\\\WorldOfTanks.exe\\\",0\"\n"
      "\n"
      "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\"
      "{1EAC1D02-C6AC-4FA6-9A44-96258C37C812RU}_is1] 1700000000\n"
      "\"DisplayName\"=\"World of Tanks\"\n"
      "\"installlocation\"=str(2):\"D:\\\\WoT\\\\\"\r\n"
      "\"EstimatedSize\"=dword:00001000\n"
      "\"Blob\"=hex:01,02,\\\n  03,04\n"
      "[Other] 1\n"
      "\"InstallLocation\"=\"wrong key\"\n";
  // An empty name asks for the key's default value, written as @ in the file. Number and binary
  // values count as not found because they hold no text, and so does a key that appears merely as
  // the parent part of a longer key name.
  const struct {
    const char* key;
    const char* name;
    bool ok;
    const char* value;
  } cases[] = {
      {"Software\\Classes\\.wotreplay\\DefaultIcon", "", true,
       "\"C:\\Games\\World_of_Tanks\\WorldOfTanks.exe\",0"},
      {"software\\classes\\.WOTREPLAY\\defaulticon", "", true,
       "\"C:\\Games\\World_of_Tanks\\WorldOfTanks.exe\",0"},
      {kUninstall, "InstallLocation", true, "D:\\WoT\\"},  // expandable text, name in other case
      {kUninstall, "DisplayName", true, "World of Tanks"},
      {kUninstall, "EstimatedSize", false, ""},  // no text
      {kUninstall, "Blob", false, ""},
      {kUninstall, "Missing", false, ""},
      {kUninstall, "", false, ""},
      {"Software\\Classes\\.wotreplay", "", false, ""},
      {"Other", "InstallLocation", true, "wrong key"},
  };
  // One index answers every look-up as the single reads do.
  const TWineRegistryIndex index(file);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " / " + c.name);
    // Starts with leftover text because a failed look-up must also empty the output: the failing
    // rows expect an empty string, not "stale".
    std::string value = "stale";
    EXPECT_EQ(ReadWineRegistryValue(file, c.key, c.name, value), c.ok);
    EXPECT_EQ(value, c.value);
    // Set again so that the index has to clear the output by itself and cannot profit from the
    // call before it.
    value = "stale";
    EXPECT_EQ(index.Value(c.key, c.name, value), c.ok);
    EXPECT_EQ(value, c.value);
  }
}

TEST(WineRegistry, AKeyWrittenTwice) {
  // A key may stand twice in a file edited by hand: both parts are its own,
  // and a header that cannot be read ends the part before it.
  const std::string file =
      "[A] 1\n\"X\"=\"first\"\n"
      "[B] 1\n\"Y\"=\"of B\"\n"
      "[A] 2\n\"Y\"=\"second\"\n"
      "[A\n\"Z\"=\"after a broken header\"\n";
  const TWineRegistryIndex index(file);
  // X and Y of key A stand in different parts of the file, with B between them, so both parts have
  // to be joined. Z follows the broken header and must belong to neither the key before it nor the
  // one whose name it begins.
  const struct {
    const char* key;
    const char* name;
    bool ok;
    const char* value;
  } cases[] = {{"A", "X", true, "first"},
               {"A", "Y", true, "second"},
               {"B", "Y", true, "of B"},
               {"A", "Z", false, ""},
               {"B", "Z", false, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " / " + c.name);
    std::string value;
    EXPECT_EQ(index.Value(c.key, c.name, value), c.ok);
    EXPECT_EQ(value, c.value);
  }
}

TEST(WineRegistry, HostileText) {
  const std::string key = "[A] 1\n";
  // Holds std::string instead of char pointers because one row contains a real NUL byte, which
  // would end a C string early.
  const struct {
    std::string text;
    bool ok;
    // In the rows of backslashes, 999 make 499 pairs and one left over, which escapes the closing
    // quote, so the string never ends. 1000 make 500 pairs, which decode to 500 backslashes before
    // the x.
    std::string value;
  } cases[] = {
      {"", false, ""},
      {key, false, ""},
      {key + "\"V\"=", false, ""},
      {key + "\"V\"=\"", false, ""},
      {key + "\"V\"=\"" + std::string(kMaxWineRegistryLine, 'a') + "\"\n", false, ""},  // line too long
      {key + "\"V\"=\"" + std::string(999, '\\') + "\"\n", false, ""},  // escapes the closing quote
      {key + "\"V\"=\"" + std::string(1000, '\\') + "x\"\n", true, std::string(500, '\\') + "x"},
      {key + "\"V" + std::string(70000, 'x') + "\n\"V\"=\"ok\"\n", true, "ok"},  // a bad line is skipped
      {"[A\n\"V\"=\"no key\"\n", false, ""},                                     // unclosed key name
      {"[A\\] 1\n\"V\"=\"x\"\n", false, ""},                                     // "\]" is no end
      {key + "\"V\"  =  \"spaced\"\n", true, "spaced"},
      {key + std::string(1, '\0') + "\n\"V\"=\"after nul\"\n", true, "after nul"},
  };
  for (const auto& c : cases) {
    // Some rows run to tens of thousands of characters, so the trace shows their first 40.
    SCOPED_TRACE(c.text.substr(0, 40));
    std::string value;
    EXPECT_EQ(ReadWineRegistryValue(c.text, "A", "V", value), c.ok);
    EXPECT_EQ(value, c.value);
  }
}

#ifndef _WIN32
// --- prefixes on disk ------------------------------------------------------------

namespace fs = std::filesystem;

std::string RegString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Builds a whole header line, with the time and the line break, so value lines can be appended
// straight after it. Only backslashes are escaped; a closing bracket in the key name would not be.
std::string RegKey(const std::string& key) {
  std::string out = "[";
  for (char c : key) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out + "] 1700000000\n";
}

// A Wine prefix as Wine lays it out: drive_c, dosdevices links, registry files.
struct TPrefix {
  // Native path without a slash at the end: the methods add their own, and the tests compare it
  // directly with the Prefix that the search reports.
  std::string dir;
  // The folder must not hold a prefix already, since creating a link that exists throws. The c:
  // link is relative to dosdevices, while z: leads to the root of the real file system.
  explicit TPrefix(const std::string& d) : dir(d) {
    fs::create_directories(dir + "/drive_c");
    fs::create_directories(dir + "/dosdevices");
    fs::create_directory_symlink("../drive_c", dir + "/dosdevices/c:");
    fs::create_directory_symlink("/", dir + "/dosdevices/z:");
    Write("system.reg", "WINE REGISTRY Version 2\n");
    Write("user.reg", "WINE REGISTRY Version 2\n");
  }
  // Used to replace a registry file as a whole, where Append keeps the header line and the entries
  // written before.
  void Write(const std::string& name, const std::string& text) { WriteRawFile(dir + "/" + name, text); }
  void Append(const std::string& name, const std::string& text) {
    std::ofstream out(dir + "/" + name, std::ios::app | std::ios::binary);
    out << text;
  }
  // Makes the smallest folder that the prefix's own registry entries are expected to lead to: just
  // the program file, without the paths.xml that launcher entries need. The path is resolved after
  // the folder exists, as canonical requires, and ends in a slash to match ClientDir.
  std::string Client(const std::string& relative) {
    const std::string folder = dir + "/drive_c/" + relative;
    fs::create_directories(folder);
    WriteRawFile(folder + "/WorldOfTanks.exe", "MZ");
    return fs::canonical(folder).string() + "/";
  }
};

// Keeps the search away from the prefixes of whoever runs the tests. The environment belongs to
// the whole process, so what SetUp changes has to be put back before another test runs.
class WinePrefixes : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::absolute(NativePath(ScratchDir("wine_prefixes"))).lexically_normal().string();
    // The tests build paths as root_ plus "/name" and compare them as text, so a slash left at the
    // end would double up and break the comparison.
    if (root_.back() == '/') root_.pop_back();
    for (const char* v : {"HOME", "WINEPREFIX", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
      const char* old = std::getenv(v);
      // The value is copied because a later setenv may invalidate the pointer from getenv. The
      // flag keeps a variable that was unset apart from one that was set but empty.
      saved_.push_back({v, old ? old : "", old != nullptr});
    }
    setenv("HOME", (root_ + "/home").c_str(), 1);
    unsetenv("WINEPREFIX");
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
    fs::create_directories(root_ + "/home");
  }
  void TearDown() override {
    // Runs after a failed ASSERT too, so a test that stops early still leaves the environment as
    // it found it.
    for (const auto& s : saved_) {
      if (s.set)
        setenv(s.name, s.value.c_str(), 1);
      else
        unsetenv(s.name);
    }
  }
  struct TSaved {
    // Points at the string literals listed in SetUp, which outlive the fixture.
    const char* name;
    std::string value;
    bool set;
  };
  std::vector<TSaved> saved_;
  std::string root_;
};

TEST_F(WinePrefixes, MapsDrivesThroughDosdevices) {
  TPrefix p(root_ + "/pfx");
  fs::create_directories(root_ + "/games disk/World of Tanks");
  fs::create_directory_symlink(root_ + "/games disk", p.dir + "/dosdevices/d:");
  // Spelled with a capital "Of" on purpose: the all-lowercase row must return the name as it
  // stands on disk, not as it was asked for.
  fs::create_directories(p.dir + "/drive_c/Games/World_Of_Tanks");
  const std::string games = fs::canonical(p.dir + "/drive_c/Games").string();
  // An empty native path means that the Windows path cannot be mapped. That covers missing drives
  // and folders, relative paths, a bare drive without a path, and a drive name that is no letter.
  const struct {
    std::string windows;
    std::string native;
  } cases[] = {
      {"C:\\Games", games},
      {"c:\\games\\world_of_tanks", games + "/World_Of_Tanks"},  // case ignored where no exact name
      {"C:/Games/World_Of_Tanks/", games + "/World_Of_Tanks"},
      {"D:\\World of Tanks", fs::canonical(root_ + "/games disk").string() + "/World of Tanks"},
      {"Z:" + root_ + "/games disk", "/" + root_.substr(1) + "/games disk"},
      {"\\\\?\\unix" + root_ + "/games disk", "/" + root_.substr(1) + "/games disk"},
      {"E:\\nothing", ""},  // no such drive
      {"C:\\Missing\\Folder", ""},
      {"Games\\relative", ""},
      {"C:", ""},
      {"1:\\x", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.windows);
    EXPECT_EQ(MapWinePath(p.dir, c.windows), c.native);
  }
  // Without the dosdevices link C: is still drive_c.
  fs::remove(p.dir + "/dosdevices/c:");
  EXPECT_EQ(MapWinePath(p.dir, "C:\\Games"), games);
}

TEST_F(WinePrefixes, ClientsNamedByTheRegistry) {
  TPrefix p(root_ + "/pfx");
  const std::string replay = p.Client("Games/World_of_Tanks_EU");
  const std::string uninstall = p.Client("Games/World_of_Tanks");
  p.Client("Games/Unnamed");  // not in the registry: not found
  // The icon value holds a quoted program path followed by an icon number, so the client folder
  // has to be cut out of it: "C:\Games\World_of_Tanks_EU\WorldOfTanks.exe",0 leads to the folder
  // World_of_Tanks_EU.
  p.Append("system.reg", RegKey("Software\\Classes\\.wotreplay\\DefaultIcon") +
                             "@=" + RegString("\"C:\\Games\\World_of_Tanks_EU\\WorldOfTanks.exe\",0") + "\n");
  p.Append("user.reg",
           RegKey(kUninstall) + "\"InstallLocation\"=" + RegString("C:\\Games\\World_of_Tanks\\") + "\n");
  std::vector<RWineClient> found = FindClientsInPrefix(p.dir);
  // Stops the test here on a wrong count, since the lines below index into the vector.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].ClientDir, replay);
  EXPECT_EQ(found[0].Source, "replay file association");
  EXPECT_EQ(found[1].ClientDir, uninstall);
  EXPECT_EQ(found[1].Prefix, p.dir);

  // Entries that name no client, or the same one twice, add nothing.
  p.Write("user.reg", RegKey(kUninstall) +
                          "\"InstallLocation\"=" + RegString("C:\\Games\\World_of_Tanks_EU") + "\n" +
                          RegKey("Software\\Classes\\.wotreplay\\DefaultIcon") +
                          "@=" + RegString("C:\\Games\\Nothing\\WorldOfTanks.exe,0") + "\n");
  // system.reg still names the EU folder through its icon. user.reg now names the same folder
  // without the last backslash, and its own icon value leads nowhere, which must not hide the good
  // value from system.reg. The other client is no longer named and drops out.
  found = FindClientsInPrefix(p.dir);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].ClientDir, replay);

  // Garbage registry files find nothing and do not fail.
  p.Write("system.reg", std::string(200000, '[') + "\n\"\\x");
  // The length is given because the text begins with a NUL; without it the string would be empty.
  p.Write("user.reg", std::string("\0\0\xff\xfe", 4));
  EXPECT_TRUE(FindClientsInPrefix(p.dir).empty());
}

TEST_F(WinePrefixes, SearchedPlaces) {
  const std::string home = root_ + "/home";
  // The order of the rows is the expected search order, checked by index at the end. Rows 0 and 3
  // are also used by number below, so moving a row means changing those too.
  const struct {
    std::string prefix;
    std::string client;
  } places[] = {
      {root_ + "/custom", "Games/A"},               // $WINEPREFIX
      {home + "/.wine", "Games/B"},                 // the default prefix
      {home + "/Games/world-of-tanks", "Games/C"},  // Lutris' default folder
      {root_ + "/lutris elsewhere", "Games/D"},     // named by a Lutris game file
      {home + "/.local/share/Steam/steamapps/compatdata/1407200/pfx", "Games/E"},  // Proton
      {root_ + "/library/steamapps/compatdata/99/pfx", "Games/F"},                 // another Steam library
  };
  std::vector<std::string> clients;
  for (const auto& pl : places) {
    TPrefix p(pl.prefix);
    clients.push_back(p.Client(pl.client));
    // Rebuilds the Windows path by cutting at fixed places: "Games/A" gives "Games" from the first
    // 5 characters and "A" from position 6, hence C:\Games\A\. A client in this table therefore
    // has to sit in a folder with a five-letter name.
    p.Append("user.reg", RegKey(kUninstall) + "\"InstallLocation\"=" +
                             RegString("C:\\" + pl.client.substr(0, 5) + "\\" + pl.client.substr(6) + "\\") +
                             "\n");
  }
  setenv("WINEPREFIX", places[0].prefix.c_str(), 1);
  fs::create_directories(home + "/.config/lutris/games");
  WriteRawFile(home + "/.config/lutris/games/wot-123.yml",
               "game:\n  exe: drive_c/Games/D/WorldOfTanks.exe\n  prefix: '" + places[3].prefix +
                   "'\nwine:\n  version: x\n");
  // Names a prefix of 10000 characters that does not exist; it must neither appear among the
  // searched places nor stop the other game file from being used.
  WriteRawFile(home + "/.config/lutris/games/broken.yml", "prefix: " + std::string(10000, 'x') + "\n");
  // Lists just the extra library. The Steam folder below the home folder has to be found without
  // being named here.
  WriteRawFile(home + "/.local/share/Steam/steamapps/libraryfolders.vdf",
               "\"libraryfolders\"\n{\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" + root_ + "/library\"\n\t}\n}\n");
  fs::create_directories(home + "/Games/not a prefix");
  // Gives the default prefix a second name in a folder that is searched as well. The count of six
  // below holds only if both names are recognized as one prefix.
  fs::create_directory_symlink(home + "/.wine", home + "/Games/same-as-dot-wine");

  std::vector<std::string> searched;
  const std::vector<RWineClient> found = FindWineClients(&searched);
  ASSERT_EQ(searched.size(), 6u);
  ASSERT_EQ(found.size(), 6u);
  for (size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].ClientDir, clients[i]) << i;
    EXPECT_EQ(searched[i], places[i].prefix) << i;
  }
}

// A today-shaped client in a native folder; its real path with "/".
std::string TodayClientAt(const std::string& folder, int build = 989) {
  // The helper hands over each file's path and bytes, and the callback creates the parent folder
  // first because the files may lie in subfolders. The folder is resolved to its real path once it
  // exists.
  testing_today::WriteTodayClient(
      folder + "/", '/',
      [](const std::string& path, const std::string& bytes) {
        fs::create_directories(fs::path(path).parent_path());
        WriteRawFile(path, bytes);
      },
      "2.4.1.1", build);
  return fs::canonical(folder).string() + "/";
}

// The last part of this key, WOT.EU.PRODUCTION, comes back in the source text that the tests below
// expect.
const char kLauncherEU[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\WOT.EU.PRODUCTION";

TEST_F(WinePrefixes, TodaysInstallsInsideAPrefix) {
  const struct {
    const char* name;
    const char* client;  // below drive_c, or "D:" for the prefix's drive D:
    // A plain function pointer, so the lambdas cannot capture anything and get the prefix as their
    // argument.
    void (*install)(TPrefix& p);
    const char* source;  // start of the source named
  } cases[] = {
      {"older installer, EU realm, machine-wide 32-bit view", "Games/World_of_Tanks",
       [](TPrefix& p) {
         // The registry file decides the hive in the reported source: an entry in system.reg is
         // expected as HKEY_LOCAL_MACHINE, one in user.reg as HKEY_CURRENT_USER.
         p.Append("system.reg", RegKey("Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                                       "{1EAC1D02-C6AC-4FA6-9A44-96258C37C812EU}_is1") +
                                    "\"InstallLocation\"=" + RegString("C:\\Games\\World_of_Tanks\\") + "\n");
       },
       "uninstall entry of the older installer, EU (HKEY_LOCAL_MACHINE)"},
      {"older installer, CT realm, the user's", "Games/World_of_Tanks_CT",
       [](TPrefix& p) {
         p.Append("user.reg", RegKey("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                                     "{1EAC1D02-C6AC-4FA6-9A44-96258C37C812CT}_is1") +
                                  "\"InstallLocation\"=" + RegString("C:\\Games\\World_of_Tanks_CT\\") + "\n");
       },
       "uninstall entry of the older installer, CT (HKEY_CURRENT_USER)"},
      {"launcher's uninstall entry, named in another case", "Games/World_of_Tanks_EU",
       [](TPrefix& p) {
         // The path is in lower case and lacks the last backslash, while the folder on disk is
         // World_of_Tanks_EU; the result must carry the name on disk.
         p.Append("user.reg", RegKey(kLauncherEU) + "\"InstallLocation\"=" +
                                  RegString("c:\\games\\world_of_tanks_eu") + "\n");
       },
       "launcher's uninstall entry WOT.EU.PRODUCTION (HKEY_CURRENT_USER)"},
      {"launcher's game file, the client on drive D:", "D:",
       [](TPrefix& p) {
         fs::create_directories(p.dir + "/drive_c/ProgramData/Wargaming.net/GameCenter/apps/wot");
         // The byte order mark is a literal of its own because a hex escape takes in every hex
         // digit that follows, and the D of the drive would be read as one. The path names the
         // program inside win64, so the client is the folder above that one.
         WriteRawFile(p.dir + "/drive_c/ProgramData/Wargaming.net/GameCenter/apps/wot/WOT.NA.PRODUCTION",
                      "\xEF\xBB\xBF" "D:\\World_of_Tanks_NA\\win64\\WorldOfTanks.exe\r\n");
       },
       "launcher's game file WOT.NA.PRODUCTION"},
      {"launcher's preferences", "Games/WoT",
       [](TPrefix& p) {
         fs::create_directories(p.dir + "/drive_c/ProgramData/Wargaming.net/GameCenter");
         WriteRawFile(p.dir + "/drive_c/ProgramData/Wargaming.net/GameCenter/preferences.xml",
                      "<?xml version=\"1.0\"?>\n<protocol><application><games_manager><games><game>"
                      "<working_dir>C:\\Games\\WoT</working_dir></game></games></games_manager></application>"
                      "</protocol>\n");
       },
       "launcher's preferences.xml"},
      {"Steam for Windows in the prefix, a realm folder", "Program Files (x86)/Steam/steamapps/common/World of Tanks/eu",
       [](TPrefix& p) {
         // The path uses forward slashes and lower case, and the client lies in the realm folder
         // "eu" below the game's folder, which is the folder to be reported.
         p.Append("user.reg", RegKey("Software\\Valve\\Steam") + "\"SteamPath\"=" +
                                  RegString("c:/program files (x86)/steam") + "\n");
       },
       "Steam library, app 1407200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh prefix, as TPrefix cannot create its links twice. remove_all deletes
    // links without following them, so z: does not lead it to the root, and the folder behind d:
    // has to be removed separately.
    fs::remove_all(root_ + "/pfx");
    fs::remove_all(root_ + "/disk d");
    TPrefix p(root_ + "/pfx");
    fs::create_directories(root_ + "/disk d");
    fs::create_directory_symlink(root_ + "/disk d", p.dir + "/dosdevices/d:");
    // Converted to std::string so that the text is compared; two char pointers would compare as
    // addresses.
    const std::string client = std::string(c.client) == "D:"
                                   ? TodayClientAt(root_ + "/disk d/World_of_Tanks_NA")
                                   : TodayClientAt(p.dir + "/drive_c/" + c.client);
    // Before the entry is written nothing names the client.
    EXPECT_TRUE(FindClientsInPrefix(p.dir).empty());
    // Written after the empty search above, which shows that this entry alone makes the client
    // known.
    c.install(p);
    const std::vector<RWineClient> found = FindClientsInPrefix(p.dir);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].ClientDir, client);
    EXPECT_EQ(found[0].Prefix, p.dir);
    // A search backwards from position 0 can match only at the start, so this tests for a prefix
    // of the text and lets the reported source go on after it.
    EXPECT_EQ(found[0].Source.rfind(c.source, 0), 0u) << found[0].Source;
  }
}

TEST_F(WinePrefixes, ThePrefixsOwnEntriesFirstAndEachClientOnce) {
  TPrefix p(root_ + "/pfx");
  const std::string registered = TodayClientAt(p.dir + "/drive_c/Games/World_of_Tanks");
  const std::string launcher = TodayClientAt(p.dir + "/drive_c/Games/World_of_Tanks_EU");
  p.Append("user.reg", RegKey(kUninstall) + "\"InstallLocation\"=" + RegString("C:\\Games\\World_of_Tanks\\") +
                           "\n" + RegKey(kLauncherEU) + "\"InstallLocation\"=" +
                           RegString("C:\\Games\\World_of_Tanks_EU") + "\n");
  // The same client again through the launcher's file: listed once.
  fs::create_directories(p.dir + "/drive_c/ProgramData/Wargaming.net/GameCenter/apps/wot");
  WriteRawFile(p.dir + "/drive_c/ProgramData/Wargaming.net/GameCenter/apps/wot/WOT.EU.PRODUCTION",
               "C:\\Games\\World_of_Tanks_EU\\");
  // A folder the launcher names that holds no paths.xml is no client.
  fs::create_directories(p.dir + "/drive_c/Games/Half");
  WriteRawFile(p.dir + "/drive_c/Games/Half/WorldOfTanks.exe", "MZ");
  WriteRawFile(p.dir + "/drive_c/ProgramData/Wargaming.net/GameCenter/apps/wot/WOT.RU.PRODUCTION", "C:\\Games\\Half");
  const std::vector<RWineClient> found = FindClientsInPrefix(p.dir);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].ClientDir, registered);
  EXPECT_EQ(found[0].Source, "uninstall entry");
  EXPECT_EQ(found[1].ClientDir, launcher);
  // The EU client is named by the uninstall entry and by the game file; it keeps the source of the
  // uninstall entry.
  EXPECT_EQ(found[1].Source, "launcher's uninstall entry WOT.EU.PRODUCTION (HKEY_CURRENT_USER)");
}

TEST_F(WinePrefixes, HostileLauncherFilesAreNotWaitedOn) {
  TPrefix p(root_ + "/pfx");
  const std::string client = TodayClientAt(p.dir + "/drive_c/Games/WoT");
  const std::string center = p.dir + "/drive_c/ProgramData/Wargaming.net/GameCenter";
  fs::create_directories(center + "/apps/wot");
  // FIFOs where the files should be: reading one would wait for a writer.
  ASSERT_EQ(mkfifo((center + "/preferences.xml").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((center + "/apps/wot/A").c_str(), 0600), 0);
  // A link that leads to itself, a file past the bound.
  fs::create_directory_symlink("loop", p.dir + "/drive_c/Games/loop");
  // The first line names the real client, but the padding takes the file past its size limit. It
  // must be refused as a whole: cutting it at the limit and using that line would find the client
  // and fail the check below.
  WriteRawFile(center + "/apps/wot/B", "C:\\Games\\WoT\n" + std::string(kMaxLauncherGameFile, 'x'));
  WriteRawFile(center + "/apps/wot/C", "C:\\Games\\loop\\x");
  EXPECT_TRUE(FindClientsInPrefix(p.dir).empty());
  // One good file beside the bad ones shows that they are skipped and do not end the scan of the
  // folder. If a FIFO were read after all, the test would hang instead of failing.
  WriteRawFile(center + "/apps/wot/D", "C:\\Games\\WoT");
  const std::vector<RWineClient> found = FindClientsInPrefix(p.dir);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].ClientDir, client);
}

TEST_F(WinePrefixes, SteamForLinuxLibraries) {
  const std::string home = root_ + "/home";
  const std::string steam = home + "/.local/share/Steam";
  const std::string own = TodayClientAt(steam + "/steamapps/common/World of Tanks/eu");
  // Lies in the same Steam library as the first client, under the app's number, which is why that
  // client is reported with this prefix.
  TPrefix pfx(steam + "/steamapps/compatdata/1407200/pfx");
  // Another library, named by libraryfolders.vdf, without the game's prefix.
  const std::string other = TodayClientAt(root_ + "/library/steamapps/common/World of Tanks", 990);
  fs::create_directories(steam + "/steamapps");
  // Lists the Steam folder itself as library 0, although it is also found from the home folder;
  // its client must still come out once.
  WriteRawFile(steam + "/steamapps/libraryfolders.vdf",
               "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + steam + "\"\n\t}\n\t\"1\"\n\t{\n"
               "\t\t\"path\"\t\t\"" + root_ + "/library\"\n\t}\n}\n");
  std::vector<RWineClient> found = FindSteamLibraryClients();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].ClientDir, own);
  EXPECT_EQ(found[0].Prefix, pfx.dir);
  EXPECT_EQ(found[0].Source, "Steam library, app 1407200");
  EXPECT_EQ(found[1].ClientDir, other);
  // Without a prefix for the game in that library, the library's own folder stands in the Prefix
  // field.
  EXPECT_EQ(found[1].Prefix, root_ + "/library");
  // --find lists them after the prefixes' own clients, each once.
  std::vector<std::string> searched;
  found = FindWineClients(&searched);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].ClientDir, own);
  // Only real prefixes count as searched: the second library adds a client but no entry here.
  EXPECT_EQ(searched, std::vector<std::string>{pfx.dir});
}

TEST_F(WinePrefixes, NothingToSearch) {
  setenv("WINEPREFIX", (root_ + "/missing").c_str(), 1);
  // Filled beforehand to show that the list is emptied even when no prefix exists. The missing
  // folder in WINEPREFIX is not listed as searched either.
  std::vector<std::string> searched{"stale"};
  EXPECT_TRUE(FindWineClients(&searched).empty());
  EXPECT_TRUE(searched.empty());
}
#endif

}  // namespace
}  // namespace ashveil
