// Locating the game client: its folder, executable, override folder
// (res_mods\<version>), version texts and configuration files. Also the
// version text of an executable, which the front ends show for the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ashveil {

struct RWOTInfo {
  std::string ShortVersion;    // FileVersion cut before its third point
  std::string FileVersion;     // version resource of WorldOfTanks.exe, "a.b.c.d"
  std::string ClientVersion;   // from version.xml, first "#" as "build "
  std::string ClientDir;       // client folder, ending with "\"
  std::string ExePath;         // full path of WorldOfTanks.exe
  std::string ResModsDir;      // ResModsPath + "\": where installed files go
  std::string ResModsPath;     // ClientDir + "res_mods\" + version folder of paths.xml
  std::string WotmodDir;       // where .wotmod packages go (paths.xml's *.wotmod path), ending with "\"
  std::string PathsXml;        // ClientDir + "paths.xml"
  std::string VersionXml;      // ClientDir + "version.xml"
  std::string PreferencesXml;  // the client's preferences file; empty when missing
  bool IsCommonTest = false;   // ClientVersion contains "Common Test"
  bool Failed = false;         // an error interrupted the lookup; fields are incomplete
  std::string FailReason;      // when Failed: the error's message, for the front ends to add
};

// Folder of the game maker below the user's roaming application-data folder,
// under which the client keeps its preferences: Wargaming.net, the publisher
// of World of Tanks, whose clients write
// %APPDATA%\Wargaming.net\WorldOfTanks\preferences.xml.
extern const char* const GameMakerFolder;

// Largest paths.xml and version.xml read: the game's own are a few hundred
// bytes, and the native program reads them for every client it finds.
constexpr size_t kMaxClientXmlBytes = 1024 * 1024;

// Empty folder: search mode (the registry entries of an installed client).
// Otherwise folder mode: the client folder, with or without a trailing "\".
// The record is reset first; Failed reports an error.
void GetWOTInfo(const std::string& folder, RWOTInfo& info);

// "a.b.c.d" from the version resource of an executable; empty when it has none.
std::string GetFileVersionText(const std::string& fileName);
// The same, "0.0.0.0" when the file has no version resource.
std::string GetAppVersionText(const std::string& fileName);

// Steps of GetWOTInfo.
std::string GetShortVersion(const std::string& version);
std::string ReadResModsPath(const std::string& clientDir);
std::string ReadClientVersion(const std::string& versionXmlPath);
// The folder of paths.xml's <Path mask="*.wotmod"> element, else mods\ and
// the version folder of res_mods; it must lie below the client's mods folder
// (EConvertError otherwise). Ends with "\"; empty without a res_mods folder.
std::string ReadWotmodFolder(const std::string& clientDir, const std::string& resModsPath);
std::string GetPreferencesPath(bool isCommonTest);

// ---- platform layer (UWOTInfo_win.cpp / UWOTInfo_posix.cpp) ----

enum class TRegistryRoot { CurrentUser, ClassesRoot };
// Opens the key read-only and reads a text value (empty name: the default
// value). False when the key cannot be opened; a missing value reads as empty
// text. A value of another type raises.
bool ReadRegistryText(TRegistryRoot root, const std::string& key, const std::string& valueName,
                      std::string& value);
// The user's roaming application-data folder (no trailing "\"); false when
// the platform has none.
bool GetRoamingAppDataFolder(std::string& folder);
// The four numbers of the fixed file version; false when the file has no
// version resource or reading it fails.
bool ReadFileVersionNumbers(const std::string& fileName, uint16_t numbers[4]);

}  // namespace ashveil
