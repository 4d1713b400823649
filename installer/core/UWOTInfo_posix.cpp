// The native Linux program serves players who run the client under Wine or
// Proton: there is no system registry, no roaming application-data folder and
// no version-resource service to ask. Search mode therefore finds nothing, the
// preferences file is not looked for, and version texts are the fallbacks;
// folder mode works as everywhere.
#include "UWOTInfo.h"

namespace ashveil {

bool ReadRegistryText(TRegistryRoot, const std::string&, const std::string&, std::string& value) {
  value.clear();
  return false;
}

bool GetRoamingAppDataFolder(std::string&) {
  return false;
}

bool ReadFileVersionNumbers(const std::string&, uint16_t[4]) {
  return false;
}

}  // namespace ashveil
