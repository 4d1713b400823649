// Test client of the Facebook and VKontakte clients: makes one call as the
// engine does, so a driver script can check what local fake servers received
// and what the log ("Sharelet.txt" in the current folder) says. The clients
// read Sharelet.ini beside this program. Exit code 0 when the call returned
// true, 1 when it returned false, 2 for a usage error.
//
//   social_test_client [--alloc-limit BYTES] fb-post SIZE TOKEN MESSAGE
//   social_test_client [--alloc-limit BYTES] fb-check TOKEN
//   social_test_client [--alloc-limit BYTES] vk-post SIZE TOKEN USERID MESSAGE
//   social_test_client [--alloc-limit BYTES] vk-check TOKEN USERID
//
// SIZE bytes of a fixed pattern (every byte value, zeros included) are the
// picture. A text argument may be "hex:" followed by its bytes in hex, or
// "file:" followed by a file that holds it. --alloc-limit makes every
// allocation larger than BYTES fail during the call.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "Facebook.h"
#include "LimitedNew.h"
#include "Log.h"
#include "VKontakte.h"

namespace {

bool DecodeText(const char* arg, std::string& text) {
  text.clear();
  if (std::strncmp(arg, "file:", 5) == 0) {
    std::FILE* in = std::fopen(arg + 5, "rb");
    if (!in) return false;
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof(chunk), in)) > 0) text.append(chunk, n);
    std::fclose(in);
    return true;
  }
  if (std::strncmp(arg, "hex:", 4) != 0) {
    text = arg;
    return true;
  }
  const char* hex = arg + 4;
  const std::size_t length = std::strlen(hex);
  if (length % 2 != 0) return false;
  for (std::size_t i = 0; i < length; i += 2) {
    const char pair[3] = {hex[i], hex[i + 1], '\0'};
    char* end = nullptr;
    const long value = std::strtol(pair, &end, 16);
    if (*end != '\0') return false;
    text += static_cast<char>(value);
  }
  return true;
}

int Usage() {
  std::fprintf(
      stderr,
      "usage: social_test_client [--alloc-limit BYTES] fb-post SIZE TOKEN MESSAGE | fb-check TOKEN |\n"
      "       vk-post SIZE TOKEN USERID MESSAGE | vk-check TOKEN USERID\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t allocLimit = SIZE_MAX;
  if (argc > 2 && std::strcmp(argv[1], "--alloc-limit") == 0) {
    allocLimit = static_cast<std::size_t>(std::strtoull(argv[2], nullptr, 10));
    argv += 2;
    argc -= 2;
  }
  if (argc < 3) return Usage();
  const std::string mode = argv[1];
  const bool post = mode == "fb-post" || mode == "vk-post";
  const int wanted = mode == "fb-post"    ? 3
                     : mode == "fb-check" ? 1
                     : mode == "vk-post"  ? 4
                     : mode == "vk-check" ? 2
                                          : -1;
  if (wanted < 0 || argc != 2 + wanted) return Usage();

  std::vector<unsigned char> picture;
  int first = 2;
  if (post) {
    picture.resize(static_cast<std::size_t>(std::strtoul(argv[2], nullptr, 10)));
    for (std::size_t i = 0; i < picture.size(); ++i)
      picture[i] = static_cast<unsigned char>((i * 7 + 3) & 0xFF);
    first = 3;
  }
  std::vector<std::string> texts;
  for (int i = first; i < argc; ++i) {
    std::string text;
    if (!DecodeText(argv[i], text)) return Usage();
    texts.push_back(text);
  }
  const auto size = static_cast<std::uint32_t>(picture.size());

  LogInit();
  g_newLimit = allocLimit;
  bool result = false;
  if (mode == "fb-post")
    result = FacebookPicturePostFromMemory(picture.data(), size, texts[0].c_str(), texts[1].c_str());
  else if (mode == "fb-check")
    result = FacebookCheckToken(texts[0].c_str());
  else if (mode == "vk-post")
    result = VKontaktePicturePostFromMemory(picture.data(), size, texts[0].c_str(), texts[1].c_str(),
                                            texts[2].c_str());
  else
    result = VKontakteCheckToken(texts[0].c_str(), texts[1].c_str());
  g_newLimit = SIZE_MAX;
  return result ? 0 : 1;
}
