// Clients installed the ways players install them today, for the locator's
// search mode once the registry entries it asks first name no client: the
// older installer's uninstall entries of every realm, the game launcher's
// uninstall entries, per-game files and preferences, and Steam's libraries.
//
// Everything here is portable: the places, the rules for what counts as a
// client folder, the readers of the launcher's and Steam's files and the
// choice among several clients. What the system holds is asked through
// TClientSearchSystem: the Windows registry and files on Windows
// (UClientSearch_win.cpp), a Wine prefix's registry files and drives for the
// native program (UWineClients_posix.cpp), a table in the tests.
//
// All of it reads only. The files come from outside the program and are read
// as hostile: each is read whole only up to a bound, listings are cut at a
// bound, and the parsers stop at a nesting bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ashveil {

enum class TRegistryHive { CurrentUser, LocalMachine };
// The 64-bit and the 32-bit view of the registry (KEY_WOW64_64KEY / _32KEY):
// a 32-bit installer writes its entries into the 32-bit one.
enum class TRegistryView { Key64, Key32 };

// Paths handed to and returned by the system are in the installer's form
// ("\" separators) as the registry and the files name them.
class TClientSearchSystem {
 public:
  virtual ~TClientSearchSystem() = default;
  // A text value of a key; false when the key or the value is missing or
  // holds no text. Never raises.
  virtual bool RegistryText(TRegistryHive hive, TRegistryView view, const std::string& key,
                            const std::string& valueName, std::string& value) = 0;
  // The machine's program-data folder (%ProgramData%); false when unknown.
  virtual bool ProgramDataFolder(std::string& folder) = 0;
  virtual bool IsFile(const std::string& path) = 0;
  // The names of the folder's files (folders false) or subfolders (true),
  // without "." and "..", sorted; none for an unreadable folder.
  virtual std::vector<std::string> Entries(const std::string& dir, bool folders) = 0;
  // The whole file when it holds at most `limit` bytes; false when it is
  // missing, unreadable, no file or larger.
  virtual bool ReadFile(const std::string& path, size_t limit, std::string& text) = 0;
};

// The realms whose entries are asked, in the order asked.
extern const char* const kClientRealms[6];
// The older installer's uninstall entry of a realm (the RU one is the entry
// the search asks first): "...\Uninstall\{1EAC1D02-...C812<realm>}_is1".
std::string OlderInstallerUninstallKey(const std::string& realm);
// The launcher's uninstall entry of a realm: "...\Uninstall\WOT.<realm>.PRODUCTION".
std::string LauncherUninstallKey(const std::string& realm);
// Steam's application number of the game, and the folder below
// steamapps\common\ that it installs into.
extern const char* const kSteamAppId;
extern const char* const kSteamInstallDir;

// Bounds of the files read.
constexpr size_t kMaxLauncherGameFile = 64 * 1024;         // a per-game file of the launcher
constexpr size_t kMaxLauncherPreferences = 4 * 1024 * 1024;  // the launcher's preferences.xml
constexpr size_t kMaxSteamLibraryFile = 1024 * 1024;         // libraryfolders.vdf
constexpr size_t kMaxListedEntries = 256;                    // names taken from one folder
constexpr int kMaxNesting = 64;                              // of XML elements and VDF blocks

// The client folder (ending with "\") that a path from the registry or a
// file names, or empty when it names none. It counts when the folder holds
// WorldOfTanks.exe and paths.xml. A path may name the folder or the
// executable in it; one that names win64\WorldOfTanks.exe or
// win32\WorldOfTanks.exe (or the win64 / win32 folder) counts for the folder
// above when that one holds both files. Blanks and quotes around the path are
// dropped, "/" is read as "\"; a path that is not absolute, names a device
// (\\.\) or holds a control character names none.
std::string ClientFolderOf(TClientSearchSystem& system, const std::string& path);

// The library folders of Steam's libraryfolders.vdf (its KeyValues text):
// each block's "path" below "libraryfolders", and the numbered values of the
// older form ("1" "D:\\SteamLibrary"). In the file's order.
std::vector<std::string> SteamLibraryFolders(const std::string& vdfText);

// The texts of the launcher's preferences.xml elements
// <root>/application/games_manager/games/game/working_dir, entities decoded,
// blanks trimmed, in the file's order. A malformed file gives those read
// before the fault.
std::vector<std::string> LauncherWorkingDirs(const std::string& xmlText);

// The first line of a text file: a UTF-8 byte order mark dropped, UTF-16
// (with its mark) turned into UTF-8, ends trimmed.
std::string FirstLineOfFile(const std::string& bytes);

// A client version from version.xml for the choice of the newest: the
// numbers of "v.2.4.1.1 #989" (2, 4, 1, 1) and the build after "#" (989).
struct TClientVersionKey {
  std::vector<uint32_t> numbers;  // empty: unknown
  uint32_t build = 0;
};
TClientVersionKey ParseClientVersionKey(const std::string& versionText);
// True when a is older than b (an unknown version is older than any known).
bool OlderVersion(const TClientVersionKey& a, const TClientVersionKey& b);
// The version text of a version.xml's text ("v.2.4.1.1 #989"), trimmed;
// empty without a <version> element.
std::string VersionTextOfXml(const std::string& xmlText);

struct RFoundClient {
  std::string Folder;   // ending with "\"
  std::string Source;   // where it was named, for the listing and the log
  std::string Version;  // version.xml's text, empty when unknown
  TClientVersionKey Key;
};

// Every place above in this order, each client folder once (A-Z case
// ignored): the older installer's uninstall entries of every realm (below
// HKEY_CURRENT_USER, then HKEY_LOCAL_MACHINE, each in both views, value
// InstallLocation); the launcher's uninstall entries (the same way); its
// per-game files in %ProgramData%\Wargaming.net\GameCenter\apps\wot\ (first
// line); the working_dir elements of its preferences.xml there; Steam's
// libraries (HKEY_CURRENT_USER\Software\Valve\Steam value SteamPath, then
// steamapps\libraryfolders.vdf).
std::vector<RFoundClient> FindInstalledClients(TClientSearchSystem& system);
// The clients of one Steam library: steamapps\common\World of Tanks\ itself
// and its subfolders (the realm folders, such as eu\). Added to `out` unless
// already there.
void AddSteamLibraryClients(TClientSearchSystem& system, const std::string& library,
                            std::vector<RFoundClient>& out);

// The index of the newest client by version (the first of equals); each
// client found goes to the run log, the choice and the others named.
size_t ChooseNewestClient(const std::vector<RFoundClient>& found);

// Search mode's further look on this system: the folder of the newest client
// found (ending with "\"), or empty. Windows asks its registry and files;
// the native program finds clients with --find instead and gets none here.
std::string FindInstalledClientFolder();

}  // namespace ashveil
