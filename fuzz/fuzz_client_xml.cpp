// paths.xml and version.xml of a client as any bytes: the two are split at the
// first zero byte. The override folder read from paths.xml must lie below the
// client's res_mods folder (or be it) and hold no control character.
#include <algorithm>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "UErrors.h"
#include "UFileUtils.h"
#include "UWOTInfo.h"

using namespace ashveil;

namespace {

// A part Windows reads as ".." (only dots and blanks, two dots or more).
bool IsParentPart(const std::string& part) {
  std::string t = part;
  while (!t.empty() && (t.back() == '.' || t.back() == ' ')) t.pop_back();
  return t.empty() && std::count(part.begin(), part.end(), '.') >= 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\0');
  const std::string pathsXml = input.substr(0, cut);
  const std::string versionXml = cut == std::string::npos ? std::string() : input.substr(cut + 1);
  const std::string client = fuzz_support::ScratchFolder();
  fuzz_support::WriteFileBytes(client + "paths.xml", reinterpret_cast<const uint8_t*>(pathsXml.data()),
                               pathsXml.size());
  fuzz_support::WriteFileBytes(client + "version.xml", reinterpret_cast<const uint8_t*>(versionXml.data()),
                               versionXml.size());
  try {
    const std::string resMods = ReadResModsPath(client);
    FUZZ_ASSERT(resMods.empty() || resMods.rfind(client, 0) == 0);
    const std::string below = resMods.empty() ? std::string() : resMods.substr(client.size());
    FUZZ_ASSERT(!resMods.empty() || pathsXml.empty());
    FUZZ_ASSERT(below.empty() || below == "res_mods" || below.compare(0, 9, "res_mods\\") == 0);
    FUZZ_ASSERT(!HasControlCharacter(below));
    size_t start = 0;
    for (;;) {
      const size_t sep = below.find_first_of("\\/", start);
      FUZZ_ASSERT(!IsParentPart(below.substr(start, sep == std::string::npos ? sep : sep - start)));
      if (sep == std::string::npos) break;
      start = sep + 1;
    }
  } catch (const Exception&) {
    // A malformed or hostile file is refused with an error.
  }
  try {
    ReadClientVersion(client + "version.xml");
  } catch (const Exception&) {
  }
  return 0;
}
