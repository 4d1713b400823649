#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "UCMDLine.h"

namespace ashveil {

TStringArray SystemProcessArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  TStringArray words;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    words.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

bool CodeRunsInSharedLibrary() {
  // The program itself is the first object of the dynamic linker's list and
  // has an empty name; every shared library carries its file name.
  Dl_info info;
  link_map* map = nullptr;
  if (!dladdr1(reinterpret_cast<void*>(&CodeRunsInSharedLibrary), &info, reinterpret_cast<void**>(&map),
               RTLD_DL_LINKMAP) ||
      !map)
    return false;
  return map->l_name && map->l_name[0] != '\0';
}

void ShowCommandLineError(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace ashveil
