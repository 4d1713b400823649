// Run settings and state shared by the front ends and the package workers.
// The main thread writes them before workers start; workers only read them.
// ProcessedFiles is counted by the workers as they save and read by the main
// thread for the progress count.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "UWOTInfo.h"

namespace ashveil {

extern bool OverwriteExisting;  // true: patched files replace existing ones
extern bool SelDPT, SelITS, SelCT, SelMEM, SelWCT, SelDCT;
extern std::string SevenZipDllPath;  // the archive library file the workers load
extern std::atomic<int32_t> ProcessedFiles;  // files saved or removed in the current step
extern bool StopRequested;           // the user closed the progress window / left the wizard
extern RWOTInfo ClientInfo;          // the located client

}  // namespace ashveil
