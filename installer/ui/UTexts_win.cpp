/*
 * Feeds the system-wide Windows language identifier to the shared language rule.
 */
#include <windows.h>

#include "UTexts.h"

namespace ashveil {

uint16_t SystemLangIndex() {
  return LangIndexFromLangId(GetSystemDefaultLangID());
}

}  // namespace ashveil
