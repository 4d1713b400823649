#include "UWOTInfo.h"

#include <algorithm>
#include <vector>

#include "UClientSearch.h"
#include "UErrors.h"
#include "UFileUtils.h"

namespace ashveil {

const char* const GameMakerFolder = "Wargaming.net";

namespace {

const char kClientExe[] = "WorldOfTanks.exe";
const char kUninstallKey[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{1EAC1D02-C6AC-4FA6-9A44-96258C37C812RU}_is1";
const char kReplayIconKey[] = ".wotreplay\\DefaultIcon";

// The text of an XML element read without parsing: the character at `start`
// whatever it is, then every following one up to the next "<", trimmed. A file
// that ends before that "<" is malformed.
std::string TakeElementText(const std::string& text, size_t start, const std::string& fileName) {
  if (start >= text.size()) throw EConvertError("Unexpected end of file \"" + fileName + "\"");
  size_t end = start + 1;
  while (end < text.size() && text[end] != '<') ++end;
  if (end >= text.size()) throw EConvertError("Unexpected end of file \"" + fileName + "\"");
  return SystemCodePageToUtf8(TrimText(text.substr(start, end - start)));
}

// The override folder comes from a file inside the client, and everything the
// installer writes or removes goes below it: it must stay below the client's
// res_mods folder (or be that folder) once "." and ".." parts are resolved.
// A text without ".." is kept exactly as written.
std::string CheckedOverridePart(const std::string& relative, const std::string& pathsXml,
                                const char* top = "res_mods") {
  const auto refuse = [&relative, &pathsXml](const std::string& why) {
    return EConvertError("The override folder named in \"" + PathForMessage(pathsXml) + "\" " + why + ": " +
                         ShortenForMessage(relative));
  };
  // The system reads a path only up to a NUL: what follows would escape this
  // check. The message shows such bytes as escapes, never raw.
  if (HasControlCharacter(relative)) {
    static const char kHex[] = "0123456789abcdef";
    std::string shown;
    for (char c : relative) {
      const unsigned char u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7F)
        shown.append("\\x").append(1, kHex[u >> 4]).append(1, kHex[u & 15]);
      else
        shown += c;
    }
    throw EConvertError("The override folder named in \"" + PathForMessage(pathsXml) +
                        "\" holds a control character: " + ShortenForMessage(shown));
  }
  std::vector<std::string> parts;
  bool resolved = false;
  size_t start = 0;
  for (;;) {
    const size_t sep = relative.find_first_of("\\/", start);
    const std::string part =
        relative.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
    // Windows drops trailing dots and blanks of a name, so ". ." and ".. " mean
    // "..", and ". " means "." there too.
    std::string trimmed = part;
    while (!trimmed.empty() && (trimmed.back() == '.' || trimmed.back() == ' ')) trimmed.pop_back();
    if (part.find(':') != std::string::npos) throw refuse("is no folder below the client");
    if (trimmed.empty() && std::count(part.begin(), part.end(), '.') >= 2) {
      if (parts.empty()) throw refuse("lies outside the client folder");
      parts.pop_back();
      resolved = true;
    } else if (!trimmed.empty()) {
      parts.push_back(part);
    }
    if (sep == std::string::npos) break;
    start = sep + 1;
  }
  if (parts.empty()) throw refuse("is the client folder itself");
  // Elsewhere in the client the installer would write into, and remove from,
  // the client's own folders (res, for one).
  if (parts[0] != top) throw refuse(std::string("lies outside the client's ") + top + " folder");
  if (!resolved) return relative;
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "\\") + p;
  return out;
}

void DeriveFromExe(RWOTInfo& info) {
  info.ClientDir = ExtractFilePath(info.ExePath);
  info.FileVersion = GetFileVersionText(info.ExePath);
  info.ShortVersion = GetShortVersion(info.FileVersion);
  info.ResModsPath = ReadResModsPath(info.ClientDir);
  if (!info.ResModsPath.empty()) {
    // A link in the client's folders (res_mods, or the version folder) would
    // lead every write and removal of the run elsewhere: such a client is not
    // one to install into.
    const std::string link = LinkOnTheWay(info.ClientDir, info.ResModsPath.substr(info.ClientDir.size()));
    if (!link.empty())
      throw EInOutError("The way from the client folder to the target folder leads through a link or junction: " +
                        PathForMessage(link));
    info.ResModsDir = info.ResModsPath + "\\";
  }
  info.WotmodDir = ReadWotmodFolder(info.ClientDir, info.ResModsPath);
  info.PathsXml = info.ClientDir + "paths.xml";
  info.VersionXml = info.ClientDir + "version.xml";
  info.ClientVersion = ReadClientVersion(info.VersionXml);
  info.IsCommonTest = info.ClientVersion.find("Common Test") != std::string::npos;
  info.PreferencesXml = GetPreferencesPath(info.IsCommonTest);
}

// The client that the older installer's uninstall entry and the replay
// association name; ExePath stays empty when they name none.
void SearchRegisteredClient(RWOTInfo& info) {
  std::string location;
  if (!ReadRegistryText(TRegistryRoot::CurrentUser, kUninstallKey, "InstallLocation", location)) return;
  // The installer stores the location with its trailing backslash.
  const std::string candidate = location + kClientExe;
  if (!FileExists(candidate)) return;
  info.ExePath = candidate;

  std::string icon;
  if (!ReadRegistryText(TRegistryRoot::ClassesRoot, kReplayIconKey, "", icon) || icon.empty()) return;
  // Stored as "<quoted executable path>,0".
  std::string exe = icon.size() > 3 ? icon.substr(0, icon.size() - 3) : std::string();
  if (!exe.empty()) exe.erase(0, 1);
  if (!FileExists(exe)) return;
  // The replay association names the client the player actually runs.
  info.ExePath = exe;
  DeriveFromExe(info);
}

void FolderMode(const std::string& folder, RWOTInfo& info);

void SearchMode(RWOTInfo& info) {
  SearchRegisteredClient(info);
  if (!info.ExePath.empty()) return;
  // Clients of today's launcher and of Steam leave those entries out.
  const std::string folder = FindInstalledClientFolder();
  if (!folder.empty()) FolderMode(folder, info);
}

void FolderMode(const std::string& folder, RWOTInfo& info) {
  // Installer paths use "\" (the Linux program turns them back at the OS
  // boundary), so a folder typed with "/" gives the same record.
  std::string dir = folder;
  for (char& c : dir) {
    if (c == '/') c = '\\';
  }
  if (dir.back() != '\\') dir += '\\';
  const std::string exe = dir + kClientExe;
  if (!FileExists(exe)) return;
  info.ExePath = exe;
  DeriveFromExe(info);
}

std::string VersionText(const std::string& fileName, const char* fallback) {
  try {
    uint16_t n[4];
    if (!ReadFileVersionNumbers(fileName, n)) return fallback;
    return std::to_string(n[0]) + "." + std::to_string(n[1]) + "." + std::to_string(n[2]) + "." +
           std::to_string(n[3]);
  } catch (...) {
    return fallback;
  }
}

}  // namespace

void GetWOTInfo(const std::string& folder, RWOTInfo& info) {
  info = RWOTInfo();
  try {
    if (folder.empty())
      SearchMode(info);
    else
      FolderMode(folder, info);
  } catch (const std::exception& e) {
    info.Failed = true;
    info.FailReason = e.what();
  } catch (...) {
    info.Failed = true;
  }
}

std::string GetFileVersionText(const std::string& fileName) {
  return VersionText(fileName, "");
}

std::string GetAppVersionText(const std::string& fileName) {
  return VersionText(fileName, "0.0.0.0");
}

std::string GetShortVersion(const std::string& version) {
  std::string out;
  int points = 0;
  for (char c : version) {
    if (c == '.' && ++points == 3) break;
    out += c;
  }
  return out;
}

std::string ReadResModsPath(const std::string& clientDir) {
  const std::string path = clientDir + "paths.xml";
  if (!FileExists(path)) return std::string();
  const std::string text = ReadWholeFile(path, kMaxClientXmlBytes);
  if (text.empty()) return std::string();
  std::string version;
  const size_t p = text.find("res_mods");
  // Skips the marker and the one separator after it, whichever it is.
  if (p != std::string::npos) version = TakeElementText(text, p + 9, path);
  return clientDir + CheckedOverridePart("res_mods\\" + version, path);
}

std::string ReadWotmodFolder(const std::string& clientDir, const std::string& resModsPath) {
  const std::string path = clientDir + "paths.xml";
  std::string relative;
  if (FileExists(path)) {
    const std::string text = ReadWholeFile(path, kMaxClientXmlBytes);
    const size_t mask = text.find("mask=\"*.wotmod\"");
    const size_t close = mask == std::string::npos ? mask : text.find('>', mask);
    if (close != std::string::npos) relative = TakeElementText(text, close + 1, path);
  }
  if (relative.compare(0, 2, "./") == 0 || relative.compare(0, 2, ".\\") == 0) relative.erase(0, 2);
  if (relative.empty()) {
    // The version folder of res_mods, below mods.
    const std::string resMods = clientDir + "res_mods\\";
    if (resModsPath.size() <= resMods.size() || resModsPath.compare(0, resMods.size(), resMods) != 0)
      return std::string();
    relative = "mods\\" + resModsPath.substr(resMods.size());
  }
  std::string checked = CheckedOverridePart(relative, path, "mods");
  for (char& c : checked) {
    if (c == '/') c = '\\';
  }
  return clientDir + checked + "\\";
}

std::string ReadClientVersion(const std::string& versionXmlPath) {
  if (!FileExists(versionXmlPath)) return std::string();
  const std::string text = ReadWholeFile(versionXmlPath, kMaxClientXmlBytes);
  if (text.empty()) return std::string();
  const size_t p = text.find("<version>");
  if (p == std::string::npos) return std::string();
  std::string version = TakeElementText(text, p + 9, versionXmlPath);
  const size_t hash = version.find('#');
  if (hash != std::string::npos) version.replace(hash, 1, "build ");
  return version;
}

std::string GetPreferencesPath(bool isCommonTest) {
  std::string appData;
  if (!GetRoamingAppDataFolder(appData)) return std::string();
  const std::string path = appData + "\\" + GameMakerFolder + "\\WorldOfTanks\\" +
                           (isCommonTest ? "preferences_ct.xml" : "preferences.xml");
  return FileExists(path) ? path : std::string();
}

}  // namespace ashveil
