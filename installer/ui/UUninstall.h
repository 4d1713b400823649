// --uninstall: takes out of the target folder exactly what its install record
// lists, puts back the files the installer replaced, and tells the player how
// it went.
#pragma once

#include <string>

#include "UConsoleProgress.h"
#include "UInstallRecord.h"

namespace ashveil {

// The closing message of an uninstall of `folder`, in the interface language.
std::string UninstallClosingText(const TUninstallResult& result, const std::string& folder);

// Runs the uninstall of the target folder (ending with a separator); the
// closing message is shown unless noError. Returns the exit code: 0 when
// everything listed was taken out and put back (or there was no record), 3
// when something was kept (changed files, copies that could not go back, a
// record that cannot be read).
int RunUninstall(const std::string& modsFolder, bool noError, TProgressSink* sink,
                 const std::string& wotmodFolder = std::string());

}  // namespace ashveil
