// The console run of --make-lists: locate the client as an installation
// does, read the directories of all its packages with a progress display,
// write CrashTanks.cfg and lists-report.txt beside the program, and close with
// one summary. It installs nothing.
#pragma once

#include <functional>
#include <string>

namespace ashveil {

class TCommandLineReader;

// The option that selects this run.
extern const char* const kMakeListsOption;  // "make-lists"

// Runs it with the client folder the options gave (empty: the registry's
// client, as the wizard finds it). Returns the exit code: 0 the list was
// written, 2 no client located, 3 some packages could not be read (the list
// holds the others), 4 stopped by the user. Files that cannot be written
// raise an error naming the folder (exit 1 through the program start).
int MakeListsRun(TCommandLineReader& reader, const std::string& clientFolder);

// The closing summary: a message box on Windows, standard output natively.
// Replaceable for tests.
extern std::function<void(const std::string& text)> ShowListsSummary;

}  // namespace ashveil
