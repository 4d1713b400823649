// Test client of the HTTP client: sends one request with SendGetRequest or
// SendPostRequest and writes the response to "response.bin" in the current
// folder, so a driver script can check what a local server received, what came
// back and what the log says. Exit code 0 when the request returned true, 1
// when it returned false, 2 for a usage error.
//
//   http_test_client get|post|post-nomem URL [FORM]
//
// URL may be given as "hex:" followed by the bytes in hex, for bytes that a
// command line cannot carry. FORM names one of the forms below.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "HttpClient.h"
#include "Log.h"

namespace {

// Same pattern as the driver's: every byte value, zeros included.
std::vector<unsigned char> PatternBytes(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>((i * 7 + 3) & 0xFF);
  return bytes;
}

bool DecodeUrl(const char* arg, std::string& url) {
  if (std::strncmp(arg, "hex:", 4) != 0) {
    url = arg;
    return true;
  }
  const char* hex = arg + 4;
  const std::size_t length = std::strlen(hex);
  if (length % 2 != 0) return false;
  for (std::size_t i = 0; i < length; i += 2) {
    char pair[3] = {hex[i], hex[i + 1], '\0'};
    char* end = nullptr;
    const long value = std::strtol(pair, &end, 16);
    if (*end != '\0') return false;
    url += static_cast<char>(value);
  }
  return true;
}

void* FailingRealloc(void*, std::size_t) {
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: http_test_client get|post|post-nomem URL [FORM]\n");
    return 2;
  }
  LogInit();
  const std::string mode = argv[1];
  std::string url;
  if (!DecodeUrl(argv[2], url)) {
    std::fprintf(stderr, "bad hex URL\n");
    return 2;
  }
  const std::string formName = argc > 3 ? argv[3] : "example";

  static const unsigned char kAbc[] = {'A', 'B', 'C'};
  const std::vector<unsigned char> pattern = PatternBytes(20000);
  std::vector<FormField> form;
  if (formName == "example") {
    form.push_back({"message", "Hi", nullptr, nullptr, nullptr, 0});
    form.push_back({"source", "", "photo.jpg", "image/jpeg", kAbc, 3});
  } else if (formName == "emptyvalue") {
    form.push_back({"message", "", nullptr, nullptr, nullptr, 0});
  } else if (formName == "binary") {
    form.push_back(
        {"photo", "", "photo.jpg", "image/jpeg", pattern.data(), static_cast<std::uint32_t>(pattern.size())});
  } else if (formName == "mixed") {
    form.push_back({"message", "Hello, world", nullptr, nullptr, nullptr, 0});
    form.push_back({"source", "", "photo.jpg", "image/jpeg", pattern.data(), 5000});
    form.push_back({"empty", "", "empty.bin", "application/octet-stream", nullptr, 0});
  } else if (formName != "none") {
    std::fprintf(stderr, "unknown form %s\n", formName.c_str());
    return 2;
  }

  std::string response = "left over from before";
  bool result = false;
  if (mode == "get") {
    result = SendGetRequest(url.c_str(), response);
  } else if (mode == "post" || mode == "post-nomem") {
    if (mode == "post-nomem") ByteBuffer_SetReallocForTest(FailingRealloc);
    result = SendPostRequest(url.c_str(), form.data(), form.size(), response);
    ByteBuffer_SetReallocForTest(nullptr);
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }

  if (std::FILE* out = std::fopen("response.bin", "wb")) {
    std::fwrite(response.data(), 1, response.size(), out);
    std::fclose(out);
  }
  return result ? 0 : 1;
}
