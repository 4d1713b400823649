// Process-wide state of the front ends that several units read.
//
// These are plain globals on purpose: the main thread sets them at start (and
// the wizard when the user changes the language) before any worker runs, and
// workers only read them, so no lock is needed.
#pragma once

#include <cstdint>
#include <string>

namespace ashveil {

// Language of every interface text: 0 Russian, 1 English. Set at start by
// SetLangIndexFromSystem() (UTexts.h); every reader indexes a text pair with
// it directly, so only 0 and 1 may be stored.
extern uint16_t LangIndex;

// Caption of the program's own message windows (the command-line error
// report among them). Empty until the program start sets it; an empty title
// falls back to the program file's name without its extension, as the
// platform's application object does.
extern std::string ApplicationTitle;

}  // namespace ashveil
