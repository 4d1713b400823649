/*
 * Turns each call into one blocking Graph API request: a multipart POST for the picture, a GET for
 * the token check. The settings are loaded anew every time, so the host can change between calls,
 * and the result follows what the HTTP client returns, not the content of the answer.
 */
#include "Facebook.h"

#include <cstring>
#include <string>

#include "ApiSettings.h"
#include "HttpClient.h"
#include "Log.h"

namespace {

const char* OrEmpty(const char* text) {
  return text ? text : "";
}

}  // namespace

bool FacebookPicturePostFromMemory(const void* data, std::uint32_t size, const char* accessToken,
                                   const char* message) {
  ApiSettings settings;
  ApiSettings_Load(ApiService::Facebook, settings);
  // The null fileName makes "message" a text field; "source" has one, so its bytes are sent and
  // its value is ignored. The array only borrows the caller's pointers.
  const FormField form[] = {{"message", OrEmpty(message), nullptr, nullptr, nullptr, 0},
                            {"source", "", "photo.jpg", "image/jpeg", data, size}};
  const std::string url =
      FormatString("https://%s/me/photos?access_token=%s", settings.facebookApiHost, OrEmpty(accessToken));
  // FormatString gives an empty text only when out of storage.
  std::string response;
  // The 2 must match the number of entries in form.
  if (url.empty() || !SendPostRequest(url.c_str(), form, 2, response)) {
    LogPrintf("[Facebook] FacebookPicturePostFromMemory: SendPostRequest failed\n");
    return false;
  }
  return true;
}

bool FacebookCheckToken(const char* accessToken) {
  // Replaced first, because strlen below needs a real string.
  accessToken = OrEmpty(accessToken);
  LogPrintf("[Facebook] FacebookCheckToken: len=%d\n", static_cast<int>(std::strlen(accessToken)));
  ApiSettings settings;
  ApiSettings_Load(ApiService::Facebook, settings);
  const std::string url =
      FormatString("https://%s/me/permissions?access_token=%s", settings.facebookApiHost, accessToken);
  std::string response;
  if (url.empty() || !SendGetRequest(url.c_str(), response)) {
    LogPrintf("[Facebook] FacebookCheckToken: SendGetRequest failed\n");
    return false;
  }
  LogPrintf("[Facebook] RESPONSE='%s'\n", response.c_str());
  return true;
}
