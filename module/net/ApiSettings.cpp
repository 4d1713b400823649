/*
 * Turns the [api] section of a settings text into host names and a version held in fixed-size
 * character arrays. ApiSettings_Load starts from the built-in values, reads the file, parses it
 * into a local copy and hands that copy over only when parsing has finished. The parser does not
 * log: it collects notes marked with a service, and the loader prints those of the service it was
 * called for. A refused value leaves the earlier one in place.
 */
#include "ApiSettings.h"

#include <cstring>

#include "Log.h"

namespace {

struct KeyInfo {
  const char* name;
  ApiService service;
};

// The parser tells the keys apart by the addresses of these three objects, so it must point to
// them and not to copies.
constexpr KeyInfo kFacebookApiHostKey = {"FacebookApiHost", ApiService::Facebook};
constexpr KeyInfo kVKontakteApiHostKey = {"VKontakteApiHost", ApiService::VKontakte};
constexpr KeyInfo kVKontakteApiVersionKey = {"VKontakteApiVersion", ApiService::VKontakte};

const char* Tag(ApiService service) {
  return service == ApiService::Facebook ? "[Facebook]" : "[VKontakte]";
}

// '\r' is included so that lines ending in "\r\n" lose it when trimmed. '\n' is not needed, as the
// text is already split there.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Text made only of blanks gives an empty string, because begin runs up to end and the second loop
// has nothing left to do.
std::string Trim(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Folds ASCII letters only, so the result does not depend on the locale.
char FoldCase(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(const std::string& a, const char* b) {
  const std::size_t length = std::strlen(b);
  if (a.size() != length) return false;
  for (std::size_t i = 0; i < length; ++i)
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  return true;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsHostLabelChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool IsValidHostName(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t labelStart = 0;
  // Running one step past the last character lets the final label go through the same checks as
  // the others. For "a." that step finds a label of length 0, so a trailing dot is refused.
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i < host.size() && host[i] != '.') {
      if (!IsHostLabelChar(host[i])) return false;
      continue;
    }
    const std::size_t length = i - labelStart;
    if (length == 0 || length > 63) return false;
    if (host[labelStart] == '-' || host[i - 1] == '-') return false;
    labelStart = i + 1;
  }
  return true;
}

// Five digits at most keep the sum at 99999 or less, so it can't overflow. "00080" passes as 80,
// while "0" and "65536" are refused.
bool IsValidPort(const std::string& port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned long value = 0;
  for (char c : port) {
    if (!IsDigit(c)) return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

// What of a value a log line may show: printable ASCII, at most 64 characters.
std::string ForLog(const std::string& value) {
  std::string shown;
  for (std::size_t i = 0; i < value.size() && i < 64; ++i) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    // Control characters and bytes outside ASCII become '?', so a value can't start a new log
    // line.
    shown += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  }
  if (value.size() > 64) shown += "...";
  return shown;
}

// Cuts the value to roomSize - 1 characters and ends it with a NUL: "abcdef" in a room of 4
// becomes "abc". roomSize must be at least 1, or the subtraction wraps round.
void CopyInto(char* room, std::size_t roomSize, const std::string& value) {
  const std::size_t length = value.size() < roomSize - 1 ? value.size() : roomSize - 1;
  std::memcpy(room, value.data(), length);
  room[length] = '\0';
}

// A refused value leaves room untouched. The note's "using" part therefore holds only if the
// caller put the fallback there first, as ApiSettings_Load does. The longest value that passes is
// 253 + 1 + 5 = 259 characters.
void ApplyHost(const KeyInfo& key, const std::string& value, char* room, const char* fallback,
               std::vector<ApiSettingNote>& notes) {
  if (IsValidApiHost(value)) {
    CopyInto(room, kApiHostRoom, value);
    return;
  }
  notes.push_back(
      {key.service,
       std::string(Tag(key.service)) + " " + kApiSettingsFileName + ": " + key.name + " '" + ForLog(value) +
           "' is not a host name or IPv4 address with an optional port 1-65535; using " + fallback + "\n"});
}

void ApplyVersion(const KeyInfo& key, const std::string& value, ApiSettings& settings,
                  std::vector<ApiSettingNote>& notes) {
  if (IsValidApiVersion(value)) {
    CopyInto(settings.vkontakteApiVersion, kApiVersionRoom, value);
    return;
  }
  notes.push_back({key.service, std::string(Tag(key.service)) + " " + kApiSettingsFileName + ": " + key.name +
                                    " '" + ForLog(value) +
                                    "' is ignored: up to 16 digits and dots only; no version is sent\n"});
}

}  // namespace

void ApiSettings_SetDefaults(ApiSettings& settings) {
  CopyInto(settings.facebookApiHost, kApiHostRoom, kDefaultFacebookApiHost);
  CopyInto(settings.vkontakteApiHost, kApiHostRoom, kDefaultVKontakteApiHost);
  settings.vkontakteApiVersion[0] = '\0';
}

bool IsValidApiHost(const std::string& value) {
  const std::size_t colon = value.find(':');
  if (colon == std::string::npos) return IsValidHostName(value);
  return IsValidHostName(value.substr(0, colon)) && IsValidPort(value.substr(colon + 1));
}

bool IsValidApiVersion(const std::string& value) {
  // A length equal to the room is refused as well, because the NUL needs the last place; an
  // accepted version is therefore copied uncut.
  if (value.empty() || value.size() >= kApiVersionRoom) return false;
  for (char c : value)
    if (!IsDigit(c) && c != '.') return false;
  return true;
}

// Changes only the fields for which it finds a valid value, so the caller has to set the defaults
// first. Unknown keys, and keys outside [api], are skipped without a note.
void ApiSettings_Parse(const std::string& text, ApiSettings& settings, std::vector<ApiSettingNote>& notes) {
  const KeyInfo* const keys[] = {&kFacebookApiHostKey, &kVKontakteApiHostKey, &kVKontakteApiVersionKey};
  bool seen[3] = {false, false, false};
  bool inApi = false;
  std::size_t lineStart = 0;
  // A UTF-8 byte order mark (Notepad writes one) is not part of the first line.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) lineStart = 3;
  while (lineStart < text.size()) {
    std::size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string::npos) lineEnd = text.size();
    const std::string line = Trim(text.substr(lineStart, lineEnd - lineStart));
    // For a last line without '\n' this goes one past the end of the text, which ends the loop.
    lineStart = lineEnd + 1;
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      const std::size_t close = line.find(']');
      // "[ API ]" opens the section, whatever follows the bracket. Another name, or a missing ']',
      // closes it until the next matching header.
      inApi = close != std::string::npos && SameName(Trim(line.substr(1, close - 1)), "api");
      continue;
    }
    const std::size_t equals = line.find('=');
    if (!inApi || equals == std::string::npos) continue;
    const std::string name = Trim(line.substr(0, equals));
    // Only the first '=' splits the line, and a ';' further on stays part of the value. Quotes are
    // removed after this trim, so blanks inside them are kept and then fail validation.
    std::string value = Trim(line.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    for (std::size_t k = 0; k < 3; ++k) {
      if (seen[k] || !SameName(name, keys[k]->name)) continue;
      // Set before the value is looked at, so the first entry for a key counts even when it is
      // empty or refused, and later duplicates are ignored.
      seen[k] = true;
      // An empty value asks for nothing: the built-in one stays, silently.
      if (value.empty()) break;
      if (keys[k] == &kFacebookApiHostKey)
        ApplyHost(*keys[k], value, settings.facebookApiHost, kDefaultFacebookApiHost, notes);
      else if (keys[k] == &kVKontakteApiHostKey)
        ApplyHost(*keys[k], value, settings.vkontakteApiHost, kDefaultVKontakteApiHost, notes);
      else
        ApplyVersion(*keys[k], value, settings, notes);
      break;
    }
  }
}

void ApiSettings_Load(ApiService service, ApiSettings& settings) {
  // Done first so that the early returns below leave usable settings behind.
  ApiSettings_SetDefaults(settings);
  const char* const tag = Tag(service);
  try {
    std::string text;
    std::string reason;
    const int read = ApiSettings_ReadFile(text, reason);
    if (read < 0) {
      LogPrintf("%s %s: cannot be read (%s); built-in settings used\n", tag, kApiSettingsFileName,
                reason.c_str());
      return;
    }
    // Zero leaves the built-in values without a log line, unlike a negative result, which is
    // reported with its reason.
    if (read == 0) return;
    ApiSettings parsed;
    ApiSettings_SetDefaults(parsed);
    std::vector<ApiSettingNote> notes;
    ApiSettings_Parse(text, parsed, notes);
    // Notes for the other service are dropped here. The text goes through "%s" because it holds
    // part of the file, where a '%' must not act as a format.
    for (const ApiSettingNote& note : notes)
      if (note.service == service) LogPrintf("%s", note.line.c_str());
    settings = parsed;
  } catch (...) {
    // Out of storage: the built-in values serve this call.
    ApiSettings_SetDefaults(settings);
    LogPrintf("%s %s: out of memory; built-in settings used\n", tag, kApiSettingsFileName);
    return;
  }
  // Reports only what differs from the built-in values, so a file that repeats the default host
  // adds no line. The comparison is case-sensitive, so the same host in other letter case is
  // reported.
  if (service == ApiService::Facebook) {
    if (std::strcmp(settings.facebookApiHost, kDefaultFacebookApiHost) != 0)
      LogPrintf("%s %s: FacebookApiHost=%s\n", tag, kApiSettingsFileName, settings.facebookApiHost);
  } else {
    if (std::strcmp(settings.vkontakteApiHost, kDefaultVKontakteApiHost) != 0)
      LogPrintf("%s %s: VKontakteApiHost=%s\n", tag, kApiSettingsFileName, settings.vkontakteApiHost);
    if (settings.vkontakteApiVersion[0])
      LogPrintf("%s %s: VKontakteApiVersion=%s\n", tag, kApiSettingsFileName, settings.vkontakteApiVersion);
  }
}
