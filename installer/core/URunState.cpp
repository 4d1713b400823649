/*
 * Gives the shared run state its starting values: overwriting on, the Sel flags off, nothing
 * processed.
 */
#include "URunState.h"

namespace ashveil {

bool OverwriteExisting = true;
bool SelDPT = false, SelITS = false, SelCT = false, SelMEM = false, SelWCT = false, SelDCT = false;
std::string SevenZipDllPath;
std::atomic<int32_t> ProcessedFiles{0};
bool StopRequested = false;
RWOTInfo ClientInfo;

}  // namespace ashveil
