/*
 * Finds Windows game clients on a Linux system by reading Wine prefixes and Steam libraries.
 * Candidate prefixes come from the environment, the home folder, Lutris and Steam; the registry
 * texts of each are indexed, and the Windows paths found there become native ones in MapWinePath.
 * An empty path means "not found" all the way to AddClient, which keeps a client only if its
 * executable exists and its real folder is not listed yet. TWinePrefixSystem answers the shared
 * client search in Windows terms. Registry texts must outlive their indexes, and the indexes must
 * outlive the system object using them.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>

#include "UClientSearch.h"
#include "UFileUtils.h"
#include "UWineClients.h"

namespace ashveil {

namespace {

const char kClientExe[] = "WorldOfTanks.exe";
const char kUninstallKey[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{1EAC1D02-C6AC-4FA6-9A44-96258C37C812RU}_is1";
// Spelled out because FindClientsInPrefix asks the index directly; the insertion of Wow6432Node in
// TWinePrefixSystem::RegistryText does not apply there.
const char kUninstallKey32[] =
    "Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
    "{1EAC1D02-C6AC-4FA6-9A44-96258C37C812RU}_is1";
const char kReplayIconKey[] = "Software\\Classes\\.wotreplay\\DefaultIcon";

// stat follows links, so a link to a folder counts as a folder; IsFile treats links to files the
// same way.
bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Empty when the path does not exist or cannot be resolved. The result serves as the identity of a
// folder wherever duplicates are dropped.
std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// The names in a folder, sorted so that results do not depend on the file
// system's order.
std::vector<std::string> Children(const std::string& dir) {
  std::vector<std::string> out;
  for (const TDirEntry& e : ListDirectory(dir)) {
    if (e.name != "." && e.name != "..") out.push_back(e.name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A whole regular file of at most `limit` bytes (ReadBoundedFile), empty
// when it cannot be read.
std::string ReadSmallFile(const std::string& path, size_t limit) {
  std::string text;
  ReadBoundedFile(path, limit, text);
  return text;
}

// A relative or unset HOME is passed over in favour of the user database; the result can still be
// empty, which callers check before appending to it.
std::string HomeFolder() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return std::string();
}

// A relative value is ignored like a missing one, since it would depend on the current folder.
std::string EnvFolder(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && v[0] == '/' ? std::string(v) : fallback;
}

// The carriage return is trimmed too, so lines split at "\n" from a file with Windows line ends
// compare as expected.
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

// Lines of a small text file, each bounded; longer lines are skipped.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  const std::string text = ReadSmallFile(path, 4u << 20);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end - start <= 4096) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// "prefix: /path" lines of Lutris' game files (YAML, read line by line: the
// key is unique enough, and a full YAML reader would add nothing here).
void AddLutrisPrefixes(const std::string& gamesDir, const std::string& home, std::vector<std::string>& out) {
  for (const std::string& name : Children(gamesDir)) {
    // The minimum of 5 asks for at least one character before ".yml" and keeps the subtraction
    // below from wrapping on short names.
    if (name.size() < 5 || name.compare(name.size() - 4, 4, ".yml") != 0) continue;
    for (const std::string& raw : Lines(gamesDir + "/" + name)) {
      const std::string line = Trim(raw);
      // The line is already trimmed, so the key matches at any indentation.
      if (line.compare(0, 7, "prefix:") != 0) continue;
      std::string value = Trim(line.substr(7));
      // Quotes go only as a matching pair; a value of just two quotes becomes empty and is dropped
      // below.
      if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
        value = value.substr(1, value.size() - 2);
      // substr(1) keeps the slash: "~/Games/wot" with home /home/me becomes /home/me/Games/wot.
      // What is still relative after this is not added.
      if (value.compare(0, 2, "~/") == 0 && !home.empty()) value = home + value.substr(1);
      if (!value.empty() && value[0] == '/') out.push_back(value);
    }
  }
}

// Steam libraries: its own folder and every library of libraryfolders.vdf.
std::vector<std::string> SteamLibraries(const std::string& steamDir) {
  // The Steam folder is itself a library and comes first, even when the list file is missing.
  std::vector<std::string> libraries{steamDir};
  for (const std::string& path :
       SteamLibraryFolders(ReadSmallFile(steamDir + "/steamapps/libraryfolders.vdf", kMaxSteamLibraryFile))) {
    if (!path.empty() && path[0] == '/') libraries.push_back(path);
  }
  return libraries;
}

// Where Steam for Linux lives: the native and the Flatpak one.
std::vector<std::string> SteamFolders(const std::string& home, const std::string& data) {
  // Several of these may be links to one folder, and none is checked for existence here; the
  // callers sort that out by real path.
  std::vector<std::string> out;
  if (!data.empty()) out.push_back(data + "/Steam");
  if (!home.empty()) {
    out.push_back(home + "/.steam/steam");
    out.push_back(home + "/.var/app/com.valvesoftware.Steam/.local/share/Steam");
  }
  return out;
}

// Builds paths without testing them: an entry with no pfx folder is dropped later by IsPrefix in
// WinePrefixCandidates.
void AddSteamPrefixes(const std::string& steamDir, std::vector<std::string>& out) {
  for (const std::string& lib : SteamLibraries(steamDir)) {
    const std::string compat = lib + "/steamapps/compatdata";
    for (const std::string& app : Children(compat)) out.push_back(compat + "/" + app + "/pfx");
  }
}

// One of the two files is enough; the other then reads as empty text and its index holds no keys.
bool IsPrefix(const std::string& dir) {
  return IsFile(dir + "/system.reg") || IsFile(dir + "/user.reg");
}

// Follows `parts` below `base`, each part exact or else the one entry that
// equals it ignoring A-Z case. Empty when a part is missing.
std::string FollowParts(std::string base, const std::vector<std::string>& parts) {
  // base must not be empty, as back() is called on it; MapWinePath passes "/" or a resolved drive
  // folder.
  for (const std::string& part : parts) {
    // Empty parts come from doubled or trailing separators, and from a bare drive root such as
    // "C:\".
    if (part.empty() || part == ".") continue;
    const std::string exact = base + (base.back() == '/' ? "" : "/") + part;
    struct stat st;
    // The exact name wins and saves listing the folder. lstat looks at the entry itself, so a link
    // counts as present even if its target is missing.
    if (part == ".." || lstat(exact.c_str(), &st) == 0) {
      base = exact;
      continue;
    }
    std::string match;
    // Children is sorted by byte value, so with both "GAMES" and "Games" present the part "games"
    // takes "GAMES" every time.
    for (const std::string& name : Children(base)) {
      if (SameTextAZ(name, part)) {
        match = name;
        break;
      }
    }
    if (match.empty()) return std::string();
    base += (base.back() == '/' ? "" : "/") + match;
  }
  return base;
}

// Splits at both kinds of slash and keeps empty parts: "a\b\" gives "a", "b" and "", which
// FollowParts passes over.
std::vector<std::string> SplitBackslash(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t cut = path.find_first_of("\\/", start);
    parts.push_back(path.substr(start, cut == std::string::npos ? std::string::npos : cut - start));
    if (cut == std::string::npos) break;
    start = cut + 1;
  }
  return parts;
}

// "C:\Games\WoT\WorldOfTanks.exe",0 -> C:\Games\WoT\WorldOfTanks.exe
std::string IconFilePath(std::string icon) {
  icon = Trim(icon);
  if (!icon.empty() && icon[0] == '"') {
    // Text after the closing quote, such as the icon index, is dropped. Without a closing quote
    // the result is empty, and MapWinePath passes that on.
    const size_t close = icon.find('"', 1);
    return close == std::string::npos ? std::string() : icon.substr(1, close - 1);
  }
  // The last comma is the one before the icon index: C:\a,b\x.exe,0 becomes C:\a,b\x.exe.
  const size_t comma = icon.rfind(',');
  if (comma != std::string::npos) icon.erase(comma);
  return icon;
}

// exe is a native path, or empty when the mapping failed. Since the first entry for a folder
// stays, the order of the calls decides which source a client is reported with.
void AddClient(const std::string& prefix, const std::string& exe, const std::string& source,
               std::vector<RWineClient>& out) {
  if (exe.empty() || !IsFile(exe)) return;
  // Resolving links makes ClientDir comparable, so two drive letters leading to one folder yield
  // one client.
  const std::string dir = RealPath(exe.substr(0, exe.rfind('/')));
  if (dir.empty()) return;
  for (const RWineClient& c : out) {
    if (c.ClientDir == dir + "/") return;
  }
  out.push_back({prefix, dir + "/", source});
}

std::string BackslashPath(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

// The system as a prefix shows it to the Windows client: the machine's
// registry in system.reg, the user's in user.reg (the 32-bit view of the
// machine's software below Wow6432Node), drives through dosdevices.
class TWinePrefixSystem : public TClientSearchSystem {
 public:
  TWinePrefixSystem(const std::string& prefix, const TWineRegistryIndex& userReg,
                    const TWineRegistryIndex& systemReg)
      : prefix_(prefix), userReg_(userReg), systemReg_(systemReg) {}

  bool RegistryText(TRegistryHive hive, TRegistryView view, const std::string& key, const std::string& valueName,
                    std::string& value) override {
    std::string k = key;
    // "Software\" is 9 characters, and something must follow it: Software\X becomes
    // Software\Wow6432Node\X. Only the machine's hive is redirected; keys in user.reg are looked
    // up unchanged.
    if (hive == TRegistryHive::LocalMachine && view == TRegistryView::Key32 && k.size() > 9 &&
        SameTextAZ(k.substr(0, 9), "Software\\"))
      k = "Software\\Wow6432Node\\" + k.substr(9);
    return (hive == TRegistryHive::CurrentUser ? userReg_ : systemReg_).Value(k, valueName, value);
  }
  bool ProgramDataFolder(std::string& folder) override {
    folder = "C:\\ProgramData";  // where Wine puts %ProgramData%
    return true;
  }
  bool IsFile(const std::string& path) override {
    const std::string native = MapWinePath(prefix_, path);
    // The qualifier is needed: inside the class, plain IsFile names this method, which would map
    // an already native path again.
    return !native.empty() && ashveil::IsFile(native);
  }
  std::vector<std::string> Entries(const std::string& dir, bool folders) override {
    std::vector<std::string> out;
    const std::string native = MapWinePath(prefix_, dir);
    if (native.empty()) return out;
    for (const std::string& name : Children(native)) {
      // Joined to a Windows path and mapped back, such a name would be split into two parts.
      if (name.find('\\') != std::string::npos) continue;  // no Windows name
      if ((folders ? IsDir(native + "/" + name) : ashveil::IsFile(native + "/" + name))) out.push_back(name);
    }
    return out;
  }
  bool ReadFile(const std::string& path, size_t limit, std::string& text) override {
    const std::string native = MapWinePath(prefix_, path);
    return !native.empty() && ReadBoundedFile(native, limit, text);
  }

 private:
  std::string prefix_;
  const TWineRegistryIndex& userReg_;  // the caller's, which outlive the search
  const TWineRegistryIndex& systemReg_;
};

}  // namespace

// Accepts absolute drive paths and the unix form, with either kind of slash. Relative paths,
// "C:name" and network paths give an empty result, as does a part that FollowParts cannot find.
std::string MapWinePath(const std::string& prefix, const std::string& windowsPath) {
  if (prefix.empty() || windowsPath.empty()) return std::string();
  std::string path = windowsPath;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  if (path.compare(0, 4, "\\\\?\\") == 0) path.erase(0, 4);
  if (path.size() > 5 && SameTextAZ(path.substr(0, 5), "unix\\")) {
    std::vector<std::string> parts = SplitBackslash(path.substr(5));
    return FollowParts("/", parts);
  }
  if (path.size() < 3 || path[1] != ':' || path[2] != '\\') return std::string();
  const char letter = path[0];
  if (!((letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z'))) return std::string();
  // Setting bit 0x20 lowers an ASCII letter: 'C' (0x43) becomes 'c' (0x63). The letter test above
  // must come first, as other characters would be changed into something else.
  const char lower = static_cast<char>(letter | 0x20);
  std::string base = RealPath(prefix + "/dosdevices/" + lower + ":");
  if (base.empty() && lower == 'c') base = RealPath(prefix + "/drive_c");
  // A drive link may lead to something other than a folder, and then there is nothing to follow
  // parts below.
  if (base.empty() || !IsDir(base)) return std::string();
  return FollowParts(base, SplitBackslash(path.substr(3)));
}

std::vector<RWineClient> FindClientsInPrefix(const std::string& prefix) {
  std::vector<RWineClient> out;
  // Both texts are named locals because the indexes keep references to them; passing the read
  // result straight to an index would leave it pointing at a destroyed string.
  const std::string userReg = ReadSmallFile(prefix + "/user.reg", kMaxWineRegistryFile);
  const std::string systemReg = ReadSmallFile(prefix + "/system.reg", kMaxWineRegistryFile);
  // Read once: the search below asks each file for dozens of keys.
  const TWineRegistryIndex userIndex(userReg), systemIndex(systemReg);

  // The replay association: the user's classes win over the machine's.
  for (const TWineRegistryIndex* reg : {&userIndex, &systemIndex}) {
    std::string icon;
    if (reg->Value(kReplayIconKey, "", icon) && !icon.empty())
      AddClient(prefix, MapWinePath(prefix, IconFilePath(icon)), "replay file association", out);
  }
  const struct {
    const TWineRegistryIndex* reg;
    const char* key;
  } entries[] = {{&userIndex, kUninstallKey}, {&systemIndex, kUninstallKey}, {&systemIndex, kUninstallKey32}};
  for (const auto& e : entries) {
    std::string location;
    if (!e.reg->Value(e.key, "InstallLocation", location) || location.empty()) continue;
    // The stored folder may or may not end with a separator; without one the executable's name
    // would run into the folder's.
    if (location.back() != '\\' && location.back() != '/') location += '\\';
    AddClient(prefix, MapWinePath(prefix, location + kClientExe), "uninstall entry", out);
  }
  // Then where today's launcher and Steam leave their clients.
  TWinePrefixSystem system(prefix, userIndex, systemIndex);
  for (const RFoundClient& c : FindInstalledClients(system))
    AddClient(prefix, MapWinePath(prefix, c.Folder + kClientExe), c.Source, out);
  return out;
}

std::vector<std::string> WinePrefixCandidates() {
  const std::string home = HomeFolder();
  std::vector<std::string> raw;
  if (const char* wp = std::getenv("WINEPREFIX"); wp && wp[0] == '/') raw.push_back(wp);
  if (!home.empty()) {
    raw.push_back(home + "/.wine");
    // Takes each name under ~/Games, files included; the IsPrefix test below sorts out what is no
    // prefix.
    for (const std::string& name : Children(home + "/Games")) raw.push_back(home + "/Games/" + name);
  }
  const std::string config = EnvFolder("XDG_CONFIG_HOME", home.empty() ? "" : home + "/.config");
  const std::string data = EnvFolder("XDG_DATA_HOME", home.empty() ? "" : home + "/.local/share");
  if (!config.empty()) AddLutrisPrefixes(config + "/lutris/games", home, raw);
  if (!data.empty()) AddLutrisPrefixes(data + "/lutris/games", home, raw);
  for (const std::string& steam : SteamFolders(home, data)) AddSteamPrefixes(steam, raw);

  std::vector<std::string> out;
  std::set<std::string> seen;
  // Filtering happens once, after all sources are gathered. The first spelling of a folder is
  // kept, as it was written and not resolved, so $WINEPREFIX stays at the front.
  for (const std::string& dir : raw) {
    if (!IsPrefix(dir)) continue;
    const std::string real = RealPath(dir);
    if (real.empty() || !seen.insert(real).second) continue;
    out.push_back(dir);
  }
  return out;
}

std::vector<RWineClient> FindSteamLibraryClients() {
  const std::string home = HomeFolder();
  const std::string data = EnvFolder("XDG_DATA_HOME", home.empty() ? "" : home + "/.local/share");
  std::vector<std::string> libraries;
  std::set<std::string> seen;
  for (const std::string& steam : SteamFolders(home, data)) {
    for (const std::string& lib : SteamLibraries(steam)) {
      const std::string real = RealPath(lib);
      // Libraries that cannot be resolved are left out here, so RealPath(lib) below starts from a
      // folder that existed a moment ago.
      if (!real.empty() && seen.insert(real).second) libraries.push_back(lib);
    }
  }
  std::vector<RWineClient> out;
  for (const std::string& lib : libraries) {
    // Proton runs the game in the library's prefix of its application.
    std::string prefix = lib + "/steamapps/compatdata/" + kSteamAppId + "/pfx";
    // The prefix is mainly a label for the result: the paths searched below use the unix form,
    // which MapWinePath resolves without any drive link.
    if (!IsPrefix(prefix)) prefix = lib;
    // The index refers to this text, so it must be declared first and live as long; both are
    // static and stay empty. Registry questions to this system therefore find nothing.
    static const std::string kNoText;
    static const TWineRegistryIndex kNoRegistry(kNoText);
    TWinePrefixSystem system(prefix, kNoRegistry, kNoRegistry);
    std::vector<RFoundClient> found;
    // Wine's own form of a native path, which the drive mapping takes as it is.
    AddSteamLibraryClients(system, "\\\\?\\unix" + BackslashPath(RealPath(lib)), found);
    for (const RFoundClient& c : found)
      AddClient(prefix, MapWinePath(prefix, c.Folder + kClientExe), c.Source, out);
  }
  return out;
}

std::vector<RWineClient> FindWineClients(std::vector<std::string>* searchedPrefixes) {
  std::vector<RWineClient> out;
  const std::vector<std::string> prefixes = WinePrefixCandidates();
  // Reports each prefix that is about to be searched, including those where no client turns up;
  // null means the caller does not want the list.
  if (searchedPrefixes) *searchedPrefixes = prefixes;
  const auto add = [&out](const std::vector<RWineClient>& clients) {
    for (const RWineClient& c : clients) {
      // AddClient has dropped repeats within one list only; this compares across prefixes, which
      // works because ClientDir holds resolved paths.
      const bool known = std::any_of(out.begin(), out.end(),
                                     [&](const RWineClient& o) { return o.ClientDir == c.ClientDir; });
      if (!known) out.push_back(c);
    }
  };
  // Prefixes go first, so a Steam client already found through a prefix's registry keeps that
  // entry's prefix and source.
  for (const std::string& prefix : prefixes) add(FindClientsInPrefix(prefix));
  add(FindSteamLibraryClients());
  return out;
}

}  // namespace ashveil
