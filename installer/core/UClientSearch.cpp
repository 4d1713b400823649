/*
 * Finds the game clients installed on a Windows machine and picks the newest. FindInstalledClients
 * asks a TClientSearchSystem for registry values, file contents and folder listings, so the code
 * here has no direct system calls for them. Each path found goes through TCollector::Add, where
 * ClientFolderOf turns it into a checked client folder, and duplicates are dropped. The small
 * parsers for Steam's library list, the launcher's XML and text files and version strings return
 * what they could read instead of failing. ChooseNewestClient then compares the version keys that
 * Add stored, so it must run on the finished list.
 */
#include "UClientSearch.h"

#include <algorithm>

#include "UFileUtils.h"
#include "URunLog.h"
#include "UUtf8.h"
#include "UWOTInfo.h"

namespace ashveil {

// The order is the search order for uninstall entries. It shows in the result, as a folder found
// twice keeps its first source and equal versions go to the earlier entry.
const char* const kClientRealms[6] = {"RU", "EU", "NA", "ASIA", "KR", "CT"};
const char* const kSteamAppId = "1407200";
const char* const kSteamInstallDir = "World of Tanks";

namespace {

// Ends with a separator, so a key name can be appended directly; the hive is passed separately.
const char kUninstallRoot[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
const char kClientExe[] = "WorldOfTanks.exe";
const char kSteamKey[] = "Software\\Valve\\Steam";

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Strips backslashes only, so slashes must be turned first. "D:\" becomes "D:", and a text of
// nothing but backslashes becomes empty, which callers have to check before they append "\name".
std::string WithoutTrailingSeparators(std::string p) {
  while (!p.empty() && p.back() == '\\') p.pop_back();
  return p;
}

// An absolute Windows path: "X:\..." or "\\host\share\..."; "\\?\" long
// paths (and Wine's "\\?\unix\" form of native ones) pass, device paths
// ("\\.\") do not.
bool IsAbsoluteWindowsPath(const std::string& p) {
  // The backslash after the colon is required: "C:Games" depends on the drive's current folder and
  // is refused, as is a bare "C:".
  if (p.size() >= 3 && p[1] == ':' && p[2] == '\\' &&
      ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')))
    return true;
  if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\') {
    if (p.compare(0, 4, "\\\\.\\") == 0) return false;
    // A host or "?" must follow the two backslashes, so "\\" alone and "\\\x" are refused.
    return p.size() > 2 && p[2] != '\\';
  }
  return false;
}

// Both files must be there; the program alone does not make a folder a client. `dir` comes without
// a trailing separator.
bool HoldsClient(TClientSearchSystem& system, const std::string& dir) {
  return system.IsFile(dir + "\\" + kClientExe) && system.IsFile(dir + "\\paths.xml");
}

}  // namespace

// The realm goes inside the braces, right behind the id, so each realm has a key of its own.
std::string OlderInstallerUninstallKey(const std::string& realm) {
  return std::string(kUninstallRoot) + "{1EAC1D02-C6AC-4FA6-9A44-96258C37C812" + realm + "}_is1";
}

std::string LauncherUninstallKey(const std::string& realm) {
  return std::string(kUninstallRoot) + "WOT." + realm + ".PRODUCTION";
}

// Returns the client folder with one trailing backslash, or an empty string when the path leads to
// no client. For example, "C:/Games/T/win64/WorldOfTanks.exe" loses the file name, becomes
// C:\Games\T\win64, and, if that holds no client but the folder above does, gives C:\Games\T\.
std::string ClientFolderOf(TClientSearchSystem& system, const std::string& path) {
  std::string p = TrimText(path);
  // The size test keeps a lone quote from counting as both the opening and the closing one, which
  // would make size() - 2 wrap around.
  if (p.size() >= 2 && p.front() == '"' && p.back() == '"') p = TrimText(p.substr(1, p.size() - 2));
  if (p.empty() || HasControlCharacter(p)) return std::string();
  // Has to come before the absolute path test and the stripping, which both know backslashes only.
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  if (!IsAbsoluteWindowsPath(p)) return std::string();
  p = WithoutTrailingSeparators(p);
  if (SameTextAZ(ExtractFileName(p), kClientExe)) p = WithoutTrailingSeparators(ExtractFilePath(p));
  if (p.empty()) return std::string();
  // Put back as the installer's folders end ("D:" becomes "D:\" again).
  const auto folder = [](const std::string& dir) { return dir + "\\"; };
  if (HoldsClient(system, p)) return folder(p);
  // The program may be started from a subfolder for its bitness, while paths.xml is looked for
  // beside the program in the folder above. Only one level is climbed, and only from these two
  // names.
  const std::string name = ExtractFileName(p);
  if (SameTextAZ(name, "win64") || SameTextAZ(name, "win32")) {
    const std::string above = WithoutTrailingSeparators(ExtractFilePath(p));
    if (!above.empty() && HoldsClient(system, above)) return folder(above);
  }
  return std::string();
}

// ---- Steam's KeyValues text ----

namespace {

// `block` tells which of `value` and `children` counts; an empty block is still a block. The
// vector of the type's own nodes relies on std::vector accepting an incomplete type, as it does
// since C++17.
struct TVdfNode {
  std::string key;
  std::string value;             // when no block
  std::vector<TVdfNode> children;
  bool block = false;
};

// A recursive reader: Token cuts the next piece from the text and Pairs combines pieces into
// nodes, calling itself for a block. Both move the one position `pos_`, so nested calls continue
// where the outer one stopped.
class TVdfReader {
 public:
  explicit TVdfReader(const std::string& text) : t_(text) {}

  // The pairs up to the end of the text (depth 0) or the closing brace.
  bool Pairs(std::vector<TVdfNode>& out, int depth) {
    for (;;) {
      std::string key;
      bool quoted = false;
      const int kind = Token(key, quoted);
      // The end of the text is right only outside all blocks, and a closing brace only inside one;
      // anything else is damage and gives false.
      if (kind == kEnd) return depth == 0;
      if (kind == kClose) return depth > 0;
      if (kind != kText) return false;
      std::string value;
      int next = Token(value, quoted);
      // A condition may also stand between a key and its block. It is skipped without being
      // evaluated, so pairs meant for other platforms are kept too.
      if (next == kCondition) next = Token(value, quoted);
      TVdfNode node;
      node.key = key;
      if (next == kOpen) {
        // Bounds the recursion, so a file of endless opening braces cannot exhaust the stack.
        if (depth + 1 >= kMaxNesting) return false;
        node.block = true;
        // A damaged block keeps what was read before the damage.
        const bool ok = Pairs(node.children, depth + 1);
        out.push_back(std::move(node));
        if (!ok) return false;
        continue;
      } else if (next == kText) {
        node.value = value;
        // A value may carry a platform condition: "[$WIN32]".
        const size_t keep = pos_;
        std::string cond;
        // Anything but a condition is put back and read again as the next key. Damage here is
        // therefore reported by the next turn, after this complete pair has been stored.
        if (Token(cond, quoted) != kCondition) pos_ = keep;
      } else {
        return false;
      }
      out.push_back(std::move(node));
    }
  }

 private:
  // kBad stands for a quote or bracket that is not closed.
  enum { kEnd, kText, kOpen, kClose, kCondition, kBad };

  int Token(std::string& out, bool& quoted) {
    out.clear();
    quoted = false;
    const size_t n = t_.size();
    // Loops because a comment may be followed by more blanks or another comment.
    for (;;) {
      while (pos_ < n && IsBlank(t_[pos_])) ++pos_;
      if (pos_ + 1 < n && t_[pos_] == '/' && t_[pos_ + 1] == '/') {
        while (pos_ < n && t_[pos_] != '\n') ++pos_;
        continue;
      }
      break;
    }
    if (pos_ >= n) return kEnd;
    const char c = t_[pos_];
    if (c == '{') {
      ++pos_;
      return kOpen;
    }
    if (c == '}') {
      ++pos_;
      return kClose;
    }
    if (c == '[') {
      const size_t close = t_.find(']', pos_);
      if (close == std::string::npos) return kBad;
      pos_ = close + 1;
      return kCondition;
    }
    if (c == '"') {
      quoted = true;
      ++pos_;
      while (pos_ < n) {
        const char d = t_[pos_++];
        if (d == '"') return kText;
        // A quoted text must end on its line; otherwise one missing quote would swallow the lines
        // behind it.
        if (d == '\n') return kBad;
        if (d == '\\' && pos_ < n) {
          const char e = t_[pos_++];
          out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
          continue;
        }
        out += d;
      }
      return kBad;
    }
    // The first character is no blank, brace, bracket or quote here, so at least one is taken and
    // the reader moves on with every call.
    while (pos_ < n && !IsBlank(t_[pos_]) && t_[pos_] != '{' && t_[pos_] != '}' && t_[pos_] != '"')
      out += t_[pos_++];
    return kText;
  }

  // Only a reference: the text must outlive the reader.
  const std::string& t_;
  size_t pos_ = 0;
};

bool AllDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Reads both layouts of the list: a numbered block with a path, "1" { "path" "D:\\Lib" }, and the
// plain pair "1" "D:\\Lib". Duplicates stay in and slashes are left as written;
// FindInstalledClients deals with both.
std::vector<std::string> SteamLibraryFolders(const std::string& vdfText) {
  std::vector<std::string> out;
  std::vector<TVdfNode> top;
  TVdfReader reader(vdfText);
  // A damaged file still gives the libraries read before the damage.
  reader.Pairs(top, 0);
  for (const TVdfNode& root : top) {
    if (!root.block || !SameTextAZ(root.key, "libraryfolders")) continue;
    for (const TVdfNode& child : root.children) {
      if (child.block) {
        for (const TVdfNode& v : child.children) {
          if (!v.block && SameTextAZ(v.key, "path") && !v.value.empty()) out.push_back(v.value);
        }
      } else if (AllDigits(child.key) && !child.value.empty()) {
        out.push_back(child.value);
      }
    }
  }
  return out;
}

// ---- the launcher's preferences.xml ----

namespace {

// Appends the text with its XML references resolved. One that is unknown or invalid stays as
// written: only its ampersand is copied and the scan goes on behind it, so "&foo;" comes out
// unchanged.
void AppendDecoded(const std::string& text, std::string& out) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    const size_t semi = text.find(';', i);
    // In "&#x10FFFF;", the largest code point, the semicolon is 9 places after the ampersand. One
    // farther off than 10 belongs to other text, and the ampersand is taken literally.
    if (semi == std::string::npos || semi - i > 10) {
      out += '&';
      continue;
    }
    const std::string name = text.substr(i + 1, semi - i - 1);
    uint32_t cp = 0;
    bool ok = true;
    if (name == "amp")
      cp = '&';
    else if (name == "lt")
      cp = '<';
    else if (name == "gt")
      cp = '>';
    else if (name == "quot")
      cp = '"';
    else if (name == "apos")
      cp = '\'';
    else if (name.size() > 1 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      const std::string digits = name.substr(hex ? 2 : 1);
      ok = !digits.empty();
      for (char c : digits) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        // Tested before each multiplication, so `cp` is at most 0x10FFFF then and the result stays
        // far below the 32-bit limit.
        if (d < 0 || cp > 0x10FFFF) {
          ok = false;
          break;
        }
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
      }
      // Zero and surrogates are no characters that UTF-8 text may carry here.
      if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ok = false;
    } else {
      ok = false;
    }
    if (!ok) {
      out += '&';
      continue;
    }
    AppendUtf8(out, cp);
    i = semi;
  }
}

}  // namespace

// Collects the text of each working_dir element at the fixed path, in document order. It scans
// forward once, keeping the open elements as a stack; at the first malformed or cut-off spot it
// stops and returns what it has.
std::vector<std::string> LauncherWorkingDirs(const std::string& xml) {
  static const char* const kPath[] = {"application", "games_manager", "games", "game", "working_dir"};
  std::vector<std::string> out;
  std::vector<std::string> open;  // element names from the root down
  std::string text;               // character data of the innermost element
  const size_t n = xml.size();
  size_t pos = 0;
  const auto atWorkingDir = [&open]() {
    // The root element plus the five names of kPath. The root's own name is not compared.
    if (open.size() != 6) return false;
    for (size_t k = 0; k < 5; ++k) {
      if (open[k + 1] != kPath[k]) return false;
    }
    return true;
  };
  while (pos < n) {
    const size_t lt = xml.find('<', pos);
    if (lt == std::string::npos) break;
    if (atWorkingDir()) AppendDecoded(xml.substr(pos, lt - pos), text);
    pos = lt;
    // A comment does not clear `text`, so the pieces before and after it are joined.
    if (xml.compare(pos, 4, "<!--") == 0) {
      const size_t end = xml.find("-->", pos + 4);
      if (end == std::string::npos) break;
      pos = end + 3;
      continue;
    }
    if (xml.compare(pos, 9, "<![CDATA[") == 0) {
      const size_t end = xml.find("]]>", pos + 9);
      if (end == std::string::npos) break;
      // CDATA is literal, so "&amp;" in it is not decoded.
      if (atWorkingDir()) text += xml.substr(pos + 9, end - pos - 9);
      pos = end + 3;
      continue;
    }
    // Must follow the tests for comments and CDATA, which begin with "<!" as well and may hold a
    // ">" before their end.
    if (xml.compare(pos, 2, "<?") == 0 || xml.compare(pos, 2, "<!") == 0) {
      const size_t end = xml.find('>', pos);
      if (end == std::string::npos) break;
      pos = end + 1;
      continue;
    }
    // A tag: its end is the first ">" outside quoted attribute values.
    size_t end = pos + 1;
    char quote = 0;
    while (end < n && (quote || xml[end] != '>')) {
      if (quote && xml[end] == quote)
        quote = 0;
      else if (!quote && (xml[end] == '"' || xml[end] == '\''))
        quote = xml[end];
      ++end;
    }
    if (end >= n) break;
    const bool closing = xml[pos + 1] == '/';
    const bool empty = xml[end - 1] == '/';
    size_t nameStart = pos + (closing ? 2 : 1);
    size_t nameEnd = nameStart;
    while (nameEnd < end && !IsBlank(xml[nameEnd]) && xml[nameEnd] != '/' && xml[nameEnd] != '>') ++nameEnd;
    const std::string name = xml.substr(nameStart, nameEnd - nameStart);
    pos = end + 1;
    if (name.empty()) break;
    if (closing) {
      if (open.empty() || open.back() != name) break;  // malformed: stop here
      // Has to be asked before pop_back(), while the stack still names this element.
      if (atWorkingDir()) {
        const std::string dir = TrimText(text);
        if (!dir.empty()) out.push_back(dir);
      }
      open.pop_back();
      text.clear();
      continue;
    }
    if (empty) continue;
    // Limits how far the stack grows on a file that keeps opening elements.
    if (static_cast<int>(open.size()) >= kMaxNesting) break;
    open.push_back(name);
    text.clear();
  }
  return out;
}

// The trimmed first line as UTF-8 when the file starts with the UTF-16 little-endian mark. Other
// files give their bytes unconverted, less a UTF-8 mark. An empty first line gives an empty
// string.
std::string FirstLineOfFile(const std::string& bytes) {
  std::string text;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    // UTF-16 little-endian: as far as the first line goes.
    uint32_t high = 0;
    // A single byte left over at the end is ignored.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      const uint32_t u = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
      if (u == '\n' || u == '\r') break;
      if (u >= 0xD800 && u <= 0xDBFF) {
        high = u;
        continue;
      }
      if (u >= 0xDC00 && u <= 0xDFFF && high) {
        // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        AppendUtf8(text, 0x10000 + ((high - 0xD800) << 10) + (u - 0xDC00));
      } else {
        AppendUtf8(text, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
      }
      high = 0;
    }
  } else {
    size_t start = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    const size_t end = bytes.find_first_of("\r\n", start);
    text = bytes.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }
  return TrimText(text);
}

// ---- versions ----

TClientVersionKey ParseClientVersionKey(const std::string& versionText) {
  // "v.1.24.1.0 #512" gives the numbers 1, 24, 1, 0 and build 512. Text without a digit before the
  // "#" leaves `numbers` empty, which OlderVersion treats as unknown.
  TClientVersionKey key;
  const size_t hash = versionText.find('#');
  const std::string head = versionText.substr(0, hash);
  size_t i = head.find_first_of("0123456789");
  while (i != std::string::npos && i < head.size()) {
    uint64_t v = 0;
    size_t j = i;
    while (j < head.size() && head[j] >= '0' && head[j] <= '9') {
      // Sticks at the 32-bit maximum instead of wrapping, so an overlong number still compares as
      // large. The 64-bit product cannot overflow, as `v` was capped in the step before.
      v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(head[j] - '0'), UINT32_MAX);
      ++j;
    }
    key.numbers.push_back(static_cast<uint32_t>(v));
    // The numbers run while points join them: "v.2.4.1.1 Common Test" stops at the blank.
    if (j + 1 < head.size() && head[j] == '.' && head[j + 1] >= '0' && head[j + 1] <= '9' &&
        key.numbers.size() < 8)
      i = j + 1;
    else
      break;
  }
  if (hash != std::string::npos) {
    uint64_t b = 0;
    for (size_t j = hash + 1; j < versionText.size(); ++j) {
      const char c = versionText[j];
      // Blanks between "#" and the number are skipped: "# 512" is build 512.
      if (c == ' ' && b == 0) continue;
      if (c < '0' || c > '9') break;
      b = std::min<uint64_t>(b * 10 + static_cast<uint64_t>(c - '0'), UINT32_MAX);
    }
    key.build = static_cast<uint32_t>(b);
  }
  return key;
}

// A strict order by number, not by text: 1.9 is older than 1.10. Equal keys give false both ways.
bool OlderVersion(const TClientVersionKey& a, const TClientVersionKey& b) {
  const size_t n = std::max(a.numbers.size(), b.numbers.size());
  // An unknown version is older than any known one, whatever the builds; two unknown ones are
  // equal.
  if (a.numbers.empty() || b.numbers.empty()) return a.numbers.empty() && !b.numbers.empty();
  for (size_t i = 0; i < n; ++i) {
    const uint32_t x = i < a.numbers.size() ? a.numbers[i] : 0;
    const uint32_t y = i < b.numbers.size() ? b.numbers[i] : 0;
    if (x != y) return x < y;
  }
  return a.build < b.build;
}

// Takes the first plain <version> element, up to the next tag; 9 is the length of "<version>".
// References in the text are not decoded.
std::string VersionTextOfXml(const std::string& xml) {
  const size_t p = xml.find("<version>");
  if (p == std::string::npos) return std::string();
  const size_t end = xml.find('<', p + 9);
  if (end == std::string::npos) return std::string();
  return TrimText(xml.substr(p + 9, end - p - 9));
}

// ---- the search ----

namespace {

// Holds references only, so several collectors can fill the same list one after another and still
// see each other's entries.
class TCollector {
 public:
  TCollector(TClientSearchSystem& system, std::vector<RFoundClient>& out) : system_(system), out_(out) {}

  void Add(const std::string& named, const std::string& source) {
    const std::string folder = ClientFolderOf(system_, named);
    if (folder.empty()) return;
    // The same client is often named by several sources; the first one keeps its source text.
    for (const RFoundClient& c : out_) {
      if (SameTextAZ(c.Folder, folder)) return;
    }
    RFoundClient c;
    c.Folder = folder;
    c.Source = source;
    std::string xml;
    // A client whose version file cannot be read is still listed. Its key has no numbers, so it
    // loses to every client with a known version.
    if (system_.ReadFile(folder + "version.xml", kMaxClientXmlBytes, xml)) {
      c.Version = SystemCodePageToUtf8(VersionTextOfXml(xml));
      // Cleared before the key is parsed, so text and key agree; the text is later written to the
      // run log.
      if (HasControlCharacter(c.Version)) c.Version.clear();
      c.Key = ParseClientVersionKey(c.Version);
    }
    out_.push_back(std::move(c));
  }

  // 32-bit and 64-bit programs may register in separate views, and per user or per machine, so all
  // four places are asked. The same location found twice is dropped by Add.
  void AddUninstallEntries(const std::string& key, const std::string& source) {
    for (TRegistryHive hive : {TRegistryHive::CurrentUser, TRegistryHive::LocalMachine}) {
      for (TRegistryView view : {TRegistryView::Key64, TRegistryView::Key32}) {
        std::string location;
        if (system_.RegistryText(hive, view, key, "InstallLocation", location))
          Add(location, source + (hive == TRegistryHive::CurrentUser ? " (HKEY_CURRENT_USER)"
                                                                     : " (HKEY_LOCAL_MACHINE)"));
      }
    }
  }

  TClientSearchSystem& system_;
  std::vector<RFoundClient>& out_;
};

// Caps how many names from a listing or file are followed, as each one costs further file lookups.
std::vector<std::string> Bounded(std::vector<std::string> names) {
  if (names.size() > kMaxListedEntries) names.resize(kMaxListedEntries);
  return names;
}

}  // namespace

// Tries the game's folder in the library and then every listed entry below it, since a client may
// sit one level down. Entries that are no client drop out in Add.
void AddSteamLibraryClients(TClientSearchSystem& system, const std::string& library,
                            std::vector<RFoundClient>& out) {
  TCollector collect(system, out);
  std::string lib = library;
  for (char& c : lib) {
    if (c == '/') c = '\\';
  }
  const std::string game = WithoutTrailingSeparators(lib) + "\\steamapps\\common\\" + kSteamInstallDir;
  const std::string source = std::string("Steam library, app ") + kSteamAppId;
  collect.Add(game, source);
  for (const std::string& realm : Bounded(system.Entries(game, true))) collect.Add(game + "\\" + realm, source);
}

// The sources are asked in a fixed order, and that order decides ties. A source that is absent or
// unreadable is skipped; the result may be empty.
std::vector<RFoundClient> FindInstalledClients(TClientSearchSystem& system) {
  std::vector<RFoundClient> out;
  TCollector collect(system, out);
  for (const char* realm : kClientRealms)
    collect.AddUninstallEntries(OlderInstallerUninstallKey(realm),
                                std::string("uninstall entry of the older installer, ") + realm);
  for (const char* realm : kClientRealms)
    collect.AddUninstallEntries(LauncherUninstallKey(realm),
                                std::string("launcher's uninstall entry WOT.") + realm + ".PRODUCTION");

  std::string programData;
  if (system.ProgramDataFolder(programData) && !programData.empty()) {
    const std::string center = WithoutTrailingSeparators(programData) + "\\Wargaming.net\\GameCenter\\";
    const std::string apps = center + "apps\\wot";
    // Each file here names a client folder on its first line; Add discards it when no client is
    // there.
    for (const std::string& name : Bounded(system.Entries(apps, false))) {
      std::string bytes;
      if (system.ReadFile(apps + "\\" + name, kMaxLauncherGameFile, bytes))
        collect.Add(FirstLineOfFile(bytes), "launcher's game file " + name);
    }
    std::string prefs;
    if (system.ReadFile(center + "preferences.xml", kMaxLauncherPreferences, prefs)) {
      for (const std::string& dir : LauncherWorkingDirs(prefs)) collect.Add(dir, "launcher's preferences.xml");
    }
  }

  std::string steam;
  if (system.RegistryText(TRegistryHive::CurrentUser, TRegistryView::Key64, kSteamKey, "SteamPath", steam) &&
      !TrimText(steam).empty()) {
    steam = TrimText(steam);
    for (char& c : steam) {
      if (c == '/') c = '\\';
    }
    // Steam's own folder is a library too and comes first, so it is searched even when the library
    // list cannot be read.
    std::vector<std::string> libraries{WithoutTrailingSeparators(steam)};
    std::string vdf;
    if (system.ReadFile(libraries[0] + "\\steamapps\\libraryfolders.vdf", kMaxSteamLibraryFile, vdf)) {
      for (std::string lib : Bounded(SteamLibraryFolders(vdf))) {
        for (char& c : lib) {
          if (c == '/') c = '\\';
        }
        // Brought to the form of the entries already there, so that "D:/Lib/" and "D:\Lib" count
        // as one library.
        lib = WithoutTrailingSeparators(lib);
        const bool known = std::any_of(libraries.begin(), libraries.end(),
                                       [&lib](const std::string& l) { return SameTextAZ(l, lib); });
        if (!known && !lib.empty()) libraries.push_back(lib);
      }
    }
    for (const std::string& lib : libraries) AddSteamLibraryClients(system, lib, out);
  }
  return out;
}

// Returns an index into `found`, and 0 for an empty list as well, so the caller must check for
// empty before using it.
size_t ChooseNewestClient(const std::vector<RFoundClient>& found) {
  size_t best = 0;
  for (size_t i = 1; i < found.size(); ++i) {
    // Only a strictly newer version takes over, so among equals the one found first stays.
    if (OlderVersion(found[best].Key, found[i].Key)) best = i;
  }
  const auto describe = [](const RFoundClient& c) {
    return PathForMessage(c.Folder) + " (version " + (c.Version.empty() ? std::string("unknown") : c.Version) +
           "; " + c.Source + ")";
  };
  if (found.empty()) {
    RunLogLine("client search: no client found beyond the registered one");
    return 0;
  }
  RunLogLine("client search: found " + describe(found[best]));
  for (size_t i = 0; i < found.size(); ++i) {
    if (i != best) RunLogLine("client search: also found, older or the same: " + describe(found[i]));
  }
  return best;
}

}  // namespace ashveil
