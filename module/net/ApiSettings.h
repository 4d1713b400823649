// Settings of the social network clients: the API hosts (and the VKontakte API
// version) from "Sharelet.ini" beside the module, section [api]. Without the
// file, or for a key that is missing, empty or not valid, the built-in value
// stays. Parsing is portable; finding and reading the file is per platform.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

constexpr const char* kDefaultFacebookApiHost = "graph.facebook.com";
constexpr const char* kDefaultVKontakteApiHost = "api.vk.com";
constexpr const char* kApiSettingsFileName = "Sharelet.ini";

// Room for "host:port": a DNS name has at most 253 characters, ":65535" adds
// 6, and the terminating zero 1.
constexpr std::size_t kApiHostRoom = 260;
constexpr std::size_t kApiVersionRoom = 17;  // at most 16 characters
// A settings file larger than this is not ours to read.
constexpr std::size_t kApiSettingsMaxFileSize = 64 * 1024;

// Fixed rooms, so settings can be had without any allocation.
struct ApiSettings {
  char facebookApiHost[kApiHostRoom];
  char vkontakteApiHost[kApiHostRoom];
  char vkontakteApiVersion[kApiVersionRoom];  // empty: no "v" parameter is sent
};

enum class ApiService { Facebook, VKontakte };

// One complete log line about a setting, for the client of service.
struct ApiSettingNote {
  ApiService service;
  std::string line;
};

// The built-in values.
void ApiSettings_SetDefaults(ApiSettings& settings);

// "host" or "host:port": a host of letters, digits, dots and hyphens (which
// takes an IPv4 address without brackets too) in labels of 1 to 63
// characters that neither begin nor end with a hyphen, 253 characters at most;
// a port of decimal digits from 1 to 65535.
bool IsValidApiHost(const std::string& value);
// Digits and dots only, 1 to 16 characters.
bool IsValidApiVersion(const std::string& value);

// Applies the [api] section of an INI text to settings, which hold the
// built-in values first. Section and key names are matched without regard to
// case; blanks around names and values are dropped, as are a pair of double
// quotes round a value; lines starting with ";" or "#" are comments. The first
// of repeated keys counts. A value that is not valid leaves the built-in one
// and adds a note. Throws std::bad_alloc when out of storage.
void ApiSettings_Parse(const std::string& text, ApiSettings& settings, std::vector<ApiSettingNote>& notes);

// The settings in force for one call of a client: the built-in values, with
// Sharelet.ini beside the module applied when it is there. The notes of the
// service's own keys are logged, and one line for each key of the service that
// changes a built-in value. Never throws; any trouble leaves the built-in values.
void ApiSettings_Load(ApiService service, ApiSettings& settings);

// Platform piece: the full path of the settings file beside the module
// holding this code. Reads it into text. Returns 1 when read, 0 when there is
// no such file, -1 when it exists but cannot be read (reason in reason).
// Throws std::bad_alloc when out of storage.
int ApiSettings_ReadFile(std::string& text, std::string& reason);
