// The native Linux program: what it does with its argument words. It has no
// wizard, so every case that sends the Windows program to the wizard tells
// the user instead what is wrong; it also answers --help and --version and
// finds clients in Wine prefixes (--find).
#pragma once

#include <string>
#include <vector>

namespace ashveil {

// The usage line and a hint to --help (no arguments, options that do not parse).
std::string NativeUsageText();
// Usage, every option with its value kind, default and meaning, the exit
// codes, where the package lists are read and which prefixes --find searches.
std::string NativeHelpText();
// Program version, the archive library the program would use and where the run log goes.
std::string NativeVersionText();

// The whole native program after main(); args without the program name.
// Returns the process exit code.
int NativeProgramMain(const std::vector<std::string>& args);

}  // namespace ashveil
