#include "URunSettings.h"

namespace ashveil {

// English until the language rule runs: it is also the rule's fallback.
uint16_t LangIndex = 1;
std::string ApplicationTitle;

}  // namespace ashveil
