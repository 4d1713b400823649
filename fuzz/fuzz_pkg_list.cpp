// The package list reader on any file content.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "UConst.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz_support::ScratchFolder() + "list.cfg";
  fuzz_support::WriteFileBytes(path, data, size);
  ashveil::TPkgArray out;
  ashveil::LoadPkgList(path, "C:\\Games\\WoT\\", out);
  for (const ashveil::RPkgFiles& e : out) {
    FUZZ_ASSERT(e.FilesCount == e.Files.size());
    FUZZ_ASSERT(e.PkgPath.rfind("C:\\Games\\WoT\\", 0) == 0);
    FUZZ_ASSERT(e.PkgPath.find_first_of("\r\n") == std::string::npos);
    // A line is held whole up to the bound; of a longer one its two ends only.
    FUZZ_ASSERT(e.PkgPath.size() <= 13 + (e.LineTooLong ? 2048 : ashveil::kMaxListLineBytes));
    for (const std::string& f : e.Files) FUZZ_ASSERT(f.size() <= ashveil::kMaxListLineBytes);
  }
  return 0;
}
