// The byte patcher on any model file: the rewrite of texture path strings
// with the patch rules' filters, and the shader replacement. Neither may
// change the data's length or read or write outside it.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "UBinaryOps.h"
#include "UErrors.h"

using namespace ashveil;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  TBytesArray bytes(data + 1, data + size);
  const size_t length = bytes.size();
  try {
    switch (mode % 4) {
      case 0:
        ReplaceText(bytes, "shaders/std_effects/PBS_tank_crash.fx", "shaders/std_effects/PBS_tank.fx", true,
                    true);
        break;
      case 1:
        RewritePathStrings(bytes, MakeStrArray("diffuseMap"), "vehicles/tank_crash.dds", TStrArray(),
                           MakeStrArray("_inside"), TStrArray(), MakeStrArray("_inside"));
        break;
      case 2:
        RewritePathStrings(bytes, MakeStrArray("diffuseMap", "normalMap"), "content/train_crash.dds",
                           MakeStrArray("_crash"), TStrArray(), MakeStrArray("crash"), TStrArray());
        break;
      case 3: {
        // Pattern and replacement from the data itself.
        const size_t p = 1 + mode % 7;
        const size_t r = mode % 11;
        if (bytes.size() < p + r) return 0;
        const TBytesArray pattern(bytes.begin(), bytes.begin() + p);
        const TBytesArray replacement(bytes.begin() + p, bytes.begin() + p + r);
        ReplaceBytes(bytes, pattern, replacement, (mode & 16) != 0, (mode & 32) != 0);
        break;
      }
    }
  } catch (const Exception&) {
    // Malformed data is reported as an error; that is the promised outcome.
  }
  FUZZ_ASSERT(bytes.size() == length);
  return 0;
}
