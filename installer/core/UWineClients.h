// Game clients installed in Wine prefixes, for the native Linux program.
//
// Players run the Windows client under Wine or Proton, each in a prefix of
// its own ($WINEPREFIX, ~/.wine, Lutris, Steam's compatdata). A prefix keeps
// its registry as text files (system.reg for the machine, user.reg for the
// user); the client's uninstall entry and the replay file association found
// there name the client's folder as a Windows path, which the prefix's
// dosdevices links turn into a native one.
//
// The registry text comes from outside the program and is read as hostile:
// files and lines have upper bounds, every escape is checked, and nothing in
// it is run or followed beyond the prefix's own drive links.
#pragma once

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ashveil {

// Longest registry file and line read; longer ones are skipped.
constexpr size_t kMaxWineRegistryFile = 64u << 20;
constexpr size_t kMaxWineRegistryLine = 64u << 10;

// Reads a quoted string of Wine's registry text starting at text[pos], which
// must be '"'. Escapes: \\ \" \a \b \e \f \n \r \t \v, \xHHHH (one to four
// hex digits, a UTF-16 unit; pairs of surrogates join), \ooo (octal, one to
// three digits); any other escaped character stands for itself. The result
// is UTF-8 and ends at a \0 as a registry string does. pos ends after the
// closing quote. False without a closing quote.
bool ParseWineRegString(const std::string& text, size_t& pos, std::string& out);

// One text value (REG_SZ "..." or REG_EXPAND_SZ str(2):"...") of a key in the
// text of a registry file. key is the path below the file's root with "\"
// separators; key and value names compare ignoring A-Z case; an empty value
// name is the default value ("@"). False when the key or value is missing or
// is no text.
bool ReadWineRegistryValue(const std::string& fileText, const std::string& key, const std::string& valueName,
                           std::string& value);

// The keys of a registry file's text, read once, for many look-ups: each key
// name (A-Z case ignored) with the ranges of its lines. Value reads as
// ReadWineRegistryValue does. The text must outlive the index.
class TWineRegistryIndex {
 public:
  explicit TWineRegistryIndex(const std::string& fileText);
  bool Value(const std::string& key, const std::string& valueName, std::string& value) const;

 private:
  const std::string& FText;
  std::unordered_map<std::string, std::vector<std::pair<size_t, size_t>>> FKeys;
};

#ifndef _WIN32
// Turns a Windows path of a prefix into a native one through the prefix's
// dosdevices links (drive_c for C: when the link is missing) and Wine's
// \\?\unix\ form; each part is matched ignoring A-Z case when the exact name
// is missing, as Windows would. Empty when the path cannot be mapped.
std::string MapWinePath(const std::string& prefix, const std::string& windowsPath);

struct RWineClient {
  std::string Prefix;     // the prefix folder
  std::string ClientDir;  // native client folder, ending with "/"
  std::string Source;     // which registry entry named it
};

// The clients that a prefix's registry names and that hold WorldOfTanks.exe,
// each once: the replay association first (it names the client the player
// runs), then the uninstall entry; then the places of today's launcher and of
// a Steam for Windows inside the prefix, as Windows' search mode looks
// further (FindInstalledClients, UClientSearch.h), its Windows paths mapped
// to the prefix's drives.
std::vector<RWineClient> FindClientsInPrefix(const std::string& prefix);

// The clients that Steam for Linux installed (app 1407200, played through
// Proton): steamapps/common/World of Tanks/ and its realm folders in each of
// its libraries. Prefix is the library's prefix of the game where it has
// one, else the library.
std::vector<RWineClient> FindSteamLibraryClients();

// Prefix folders to search, each once (by real path), existing ones only:
// $WINEPREFIX, ~/.wine, ~/Games/*, the prefixes of Lutris' game files, and
// Steam's steamapps/compatdata/*/pfx in its known places and libraries.
std::vector<std::string> WinePrefixCandidates();

// FindClientsInPrefix over WinePrefixCandidates, then FindSteamLibraryClients,
// each client once.
std::vector<RWineClient> FindWineClients(std::vector<std::string>* searchedPrefixes = nullptr);
#endif

}  // namespace ashveil
