/*
 * Feeds the locale variables to the shared rule, unset ones as null.
 */
#include <cstdlib>

#include "UTexts.h"

namespace ashveil {

uint16_t SystemLangIndex() {
  return LangIndexFromLocale(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"));
}

}  // namespace ashveil
