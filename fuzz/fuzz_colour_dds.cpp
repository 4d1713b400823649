// Colour option values and the texture bytes made from them: any value gives
// a colour text the texture writer accepts, and the texture's size is fixed.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "UDDSCreate.h"
#include "UErrors.h"
#include "URun.h"

using namespace ashveil;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  const std::string text = NormalizeColourText(value);
  FUZZ_ASSERT(text.size() == 7 && text[0] == '#');
  const RColor colour = ColorFromText(text);  // must not raise for a normalised text
  FUZZ_ASSERT(DDSFileBytes(colour).size() == kDDSFileSize);
  // The raw value as the wizard's colour text: an error, never a crash.
  try {
    DDSFileBytes(ColorFromText(value));
  } catch (const Exception&) {
  }
  return 0;
}
