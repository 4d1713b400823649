#include "VKontakte.h"

#include <json/json.h>

#include <cstring>
#include <new>

#include "HttpClient.h"
#include "Log.h"

namespace {

const char* OrEmpty(const char* text) {
  return text ? text : "";
}

// jsoncpp throws on nesting beyond its depth limit as well as when out of
// storage: an answer it cannot take is one that does not parse.
bool ParseAnswer(const std::string& text, Json::Value& root) {
  try {
    Json::Reader reader;
    return reader.parse(text, root);
  } catch (...) {
    root = Json::Value();
    return false;
  }
}

// The member of an object, or nullptr when it is absent or null, or when
// value is no object at all (an answer of another shape lacks it as surely).
const Json::Value* Member(const Json::Value& value, const char* name) {
  if (!value.isObject()) return nullptr;
  const Json::Value* member = value.find(name, name + std::strlen(name));
  return member && !member->isNull() ? member : nullptr;
}

// A plain value as text: a text unchanged, a number or boolean as jsoncpp
// prints it. Arrays and objects have no text (asString would throw).
bool ValueText(const Json::Value& value, std::string& text) {
  switch (value.type()) {
    case Json::stringValue:
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
    case Json::booleanValue:
      text = value.asString();
      return true;
    default:
      return false;
  }
}

// Today's API wants its version named in every method call; without a version
// set, the calls go out as they always have.
bool Versioned(const ApiSettings& settings) {
  return settings.vkontakteApiVersion[0] != '\0';
}

std::string VersionParameter(const ApiSettings& settings) {
  return Versioned(settings) ? std::string("&v=") + settings.vkontakteApiVersion : std::string();
}

// A query value from an answer: unchanged without a version, as the calls
// always went out; percent-encoded with one, so that the upload results of
// today's service (JSON text with "+", "&", "/" in it) reach it unaltered.
std::string QueryValue(const ApiSettings& settings, const std::string& value) {
  if (!Versioned(settings)) return value;
  std::string encoded;
  if (!UrlEncode(value.c_str(), encoded)) throw std::bad_alloc();
  return encoded;
}

// With a version set, an answer with an "error" object fails the step that
// got it, and the line says what the service objected to.
bool IsApiError(const ApiSettings& settings, const Json::Value& root, const char* step) {
  if (!Versioned(settings)) return false;
  const Json::Value* error = Member(root, "error");
  if (!error || !error->isObject()) return false;
  std::string code = "?";
  std::string message;
  if (const Json::Value* value = Member(*error, "error_code")) ValueText(*value, code);
  if (const Json::Value* value = Member(*error, "error_msg")) ValueText(*value, message);
  LogPrintf("[VKontakte] %s: API error %s: %s\n", step, code.c_str(), message.c_str());
  return true;
}

// Photo id of a saved wall photo: the text "id" as it comes; with a version
// set, also today's integer "id" and "owner_id", as photo<owner_id>_<id>.
bool PhotoId(const ApiSettings& settings, const Json::Value& photo, std::string& photoId) {
  const Json::Value* id = Member(photo, "id");
  if (!id) return false;
  if (id->isString()) {
    photoId = id->asString();
    return true;
  }
  const Json::Value* owner = Member(photo, "owner_id");
  if (!Versioned(settings) || !owner || !id->isIntegral() || !owner->isIntegral() || !id->isInt64() ||
      !owner->isInt64())
    return false;
  photoId = "photo" + std::to_string(owner->asInt64()) + "_" + std::to_string(id->asInt64());
  return true;
}

}  // namespace

bool VK_getOwnerPhotoUploadServer(const char* ownerId, const char* accessToken, std::string& uploadUrl,
                                  const ApiSettings& settings) {
  uploadUrl.clear();
  const std::string url = FormatString(
      "https://%s/method/photos.getWallUploadServer?owner_id=%s&access_token=%s%s", settings.vkontakteApiHost,
      OrEmpty(ownerId), OrEmpty(accessToken), VersionParameter(settings).c_str());
  std::string response;
  SendGetRequest(url.c_str(), response);
  LogPrintf("[VKontakte] RESPONSE: '%s'\n", response.c_str());
  Json::Value root;
  if (!ParseAnswer(response, root)) {
    LogPrintf("[VKontakte] JSON parse failed\n");
    return false;
  }
  if (IsApiError(settings, root, "VK_getOwnerPhotoUploadServer")) return false;
  const Json::Value* answer = Member(root, "response");
  if (!answer || !answer->isObject()) {
    LogPrintf("[VKontakte] JSON parse no reponse\n");
    return false;
  }
  const Json::Value* address = Member(*answer, "upload_url");
  if (!address || !address->isString()) {
    LogPrintf("[VKontakte] JSON parse no upload_url\n");
    return false;
  }
  uploadUrl = address->asString();
  return true;
}

bool VK_postPhoto(const void* data, std::uint32_t size, std::string& server, std::string& photo,
                  std::string& hash, std::string uploadUrl, const ApiSettings& settings) {
  server.clear();
  photo.clear();
  hash.clear();
  const FormField form[] = {{"photo", "", "photo.jpg", "image/jpeg", data, size}};
  std::string response;
  SendPostRequest(uploadUrl.c_str(), form, 1, response);
  Json::Value root;
  if (!ParseAnswer(response, root)) {
    LogPrintf("[VKontakte] JSON parse failed2\n");
    return false;
  }
  if (IsApiError(settings, root, "VK_postPhoto")) return false;
  const Json::Value* values[] = {Member(root, "server"), Member(root, "photo"), Member(root, "hash")};
  std::string texts[3];
  for (int i = 0; i < 3; ++i) {
    if (!values[i] || !ValueText(*values[i], texts[i])) {
      LogPrintf("[VKontakte] JSON parse 2 no values\n");
      return false;
    }
  }
  server = texts[0];
  photo = texts[1];
  hash = texts[2];
  return true;
}

bool VK_saveWallPhoto(const char* ownerId, const char* accessToken, std::string& photoId,
                      const std::string& server, const std::string& photo, const std::string& hash,
                      const ApiSettings& settings) {
  photoId.clear();
  const std::string url = FormatString(
      "https://%s/method/photos.saveWallPhoto?owner_id=%s&access_token=%s&server=%s&photo=%s&hash=%s%s",
      settings.vkontakteApiHost, OrEmpty(ownerId), OrEmpty(accessToken), QueryValue(settings, server).c_str(),
      QueryValue(settings, photo).c_str(), QueryValue(settings, hash).c_str(),
      VersionParameter(settings).c_str());
  std::string response;
  SendGetRequest(url.c_str(), response);
  LogPrintf("[VKontakte] RESPONSE: '%s'\n", response.c_str());
  Json::Value root;
  if (!ParseAnswer(response, root)) {
    LogPrintf("[VKontakte] JSON parse failed 3 \n");
    return false;
  }
  if (IsApiError(settings, root, "VK_saveWallPhoto")) return false;
  const Json::Value* answer = Member(root, "response");
  if (!answer || !answer->isArray()) {
    LogPrintf("[VKontakte] JSON parse response is not array 3\n");
    return false;
  }
  if (answer->empty() || !PhotoId(settings, (*answer)[0u], photoId)) {
    LogPrintf("[VKontakte] JSON parse no strid 3\n");
    return false;
  }
  return true;
}

bool VK_wall_post(const char* ownerId, const char* accessToken, const char* message,
                  const std::string& photoId, const ApiSettings& settings) {
  std::string encoded;
  if (!UrlEncode(OrEmpty(message), encoded)) {
    // Sending an empty message in its place would post something else.
    LogPrintf("[VKontakte] VK_wall_post: out of memory for the message\n");
    return false;
  }
  const std::string url =
      FormatString("https://%s/method/wall.post?owner_id=%s&access_token=%s&message=%s&attachments=%s%s",
                   settings.vkontakteApiHost, OrEmpty(ownerId), OrEmpty(accessToken), encoded.c_str(),
                   QueryValue(settings, photoId).c_str(), VersionParameter(settings).c_str());
  std::string response;
  const bool sent = !url.empty() && SendGetRequest(url.c_str(), response);
  LogPrintf("[VKontakte] RESPONSE: '%s'\n", response.c_str());
  if (!sent || !Versioned(settings)) return sent;
  // Today's service answers a refused post with status 200 and an error.
  Json::Value root;
  return !(ParseAnswer(response, root) && IsApiError(settings, root, "VK_wall_post"));
}

bool VKontaktePicturePostFromMemory(const void* data, std::uint32_t size, const char* accessToken,
                                    const char* userId, const char* message) {
  LogPrintf("[VKontakte] VKontaktePicturePostFromMemory %d kBytes\n", static_cast<int>(size / 1024));
  try {
    ApiSettings settings;
    ApiSettings_Load(ApiService::VKontakte, settings);
    std::string uploadUrl;
    if (!VK_getOwnerPhotoUploadServer(userId, accessToken, uploadUrl, settings)) {
      LogPrintf("[VKontakte] VK_getOwnerPhotoUploadServer failed\n");
      return false;
    }
    LogPrintf("[VKontakte] UPLOAD_URL: '%s'\n", uploadUrl.c_str());
    std::string server;
    std::string photo;
    std::string hash;
    if (!VK_postPhoto(data, size, server, photo, hash, uploadUrl, settings)) {
      LogPrintf("[VKontakte] VK_postPhoto failed\n");
      return false;
    }
    std::string photoId;
    if (!VK_saveWallPhoto(userId, accessToken, photoId, server, photo, hash, settings)) {
      LogPrintf("[VKontakte] VK_saveWallPhoto failed\n");
      return false;
    }
    if (!VK_wall_post(userId, accessToken, message, photoId, settings)) {
      LogPrintf("[VKontakte] VK_wall_post failed\n");
      return false;
    }
    return true;
  } catch (...) {
    LogPrintf("[VKontakte] VKontaktePicturePostFromMemory: out of memory\n");
    return false;
  }
}

bool VKontakteCheckToken(const char* accessToken, const char* userId) {
  accessToken = OrEmpty(accessToken);
  userId = OrEmpty(userId);
  LogPrintf("[VKontakte] VKontakteCheckToken: len=%d user='%s'\n", static_cast<int>(std::strlen(accessToken)),
            userId);
  try {
    ApiSettings settings;
    ApiSettings_Load(ApiService::VKontakte, settings);
    const std::string url =
        FormatString("https://%s/method/account.getAppPermissions?owner_id=%s&access_token=%s%s",
                     settings.vkontakteApiHost, userId, accessToken, VersionParameter(settings).c_str());
    std::string response;
    if (url.empty() || !SendGetRequest(url.c_str(), response)) {
      LogPrintf("[VKontakte] VKontakteCheckToken: SendGetRequest failed\n");
      return false;
    }
    LogPrintf("[VKontakte] RESPONSE='%s'\n", response.c_str());
    Json::Value root;
    if (!ParseAnswer(response, root)) {
      LogPrintf("[VKontakte] VKontakteCheckToken: JSON parse failed\n");
      return false;
    }
    if (IsApiError(settings, root, "VKontakteCheckToken")) return false;
    if (!Member(root, "response")) {
      LogPrintf("[VKontakte] VKontakteCheckToken: JSON response is NULL\n");
      return false;
    }
    return true;
  } catch (...) {
    LogPrintf("[VKontakte] VKontakteCheckToken: out of memory\n");
    return false;
  }
}
