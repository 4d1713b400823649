// The item path rules on any name a package may hold: the check that keeps
// saves inside the destination, the part and folder kinds, the path pieces.
#include <algorithm>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "UFileUtils.h"
#include "UVUnpackPkg.h"

using namespace ashveil;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);
  GetPartKind(path);
  GetFolderKind(path);
  FUZZ_ASSERT(ExtractFilePath(path) + ExtractFileName(path) == path);
  const std::string shortened = ShortenForMessage(path);
  FUZZ_ASSERT(shortened.size() <= path.size() + 8);
  if (IsSafeItemPath(path)) {
    FUZZ_ASSERT(!path.empty() && path[0] != '\\' && path[0] != '/');
    FUZZ_ASSERT(path.find(':') == std::string::npos);
    FUZZ_ASSERT(!HasControlCharacter(path));
    size_t start = 0;
    for (;;) {
      const size_t sep = path.find_first_of("\\/", start);
      const std::string part = path.substr(start, sep == std::string::npos ? sep : sep - start);
      std::string t = part;
      while (!t.empty() && (t.back() == '.' || t.back() == ' ')) t.pop_back();
      FUZZ_ASSERT(!(t.empty() && std::count(part.begin(), part.end(), '.') >= 2));
      if (sep == std::string::npos) break;
      start = sep + 1;
    }
  }
  return 0;
}
