// The console run of --make-lists: locate the client as an installation
// does, read the directories of all its packages with a progress display,
// write CrashTanks.cfg, MapTanks.cfg, Trains.cfg and lists-report.txt beside
// the program, and close with one summary. It installs nothing.
//
// Also the lists an installation makes on its way: a modification whose
// list is missing, or whose list this program made for another client
// folder or version, gets the lists made from the client first.
#pragma once

#include <functional>
#include <string>

namespace ashveil {

class TCommandLineReader;
class TProgressSink;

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

// Where a run finds a modification's list: beside the program (the folder
// of PackageListFolder), else in the user's set for the client
// (UserListsFolder). A list without this program's header is always taken;
// a made one only when its header names this client folder and version.
struct TListLookup {
  std::string path;       // the list to read; empty when none fits the client
  std::string stalePath;  // else a list this program made for another client folder or version, if any
};
TListLookup LookUpPackageList(const std::string& listFile, const std::string& clientDir,
                              const std::string& clientVersion);

enum class TListsMade { Made, Failed, Stopped };
// Makes the three lists from the client's packages, showing "Reading
// packages: N of M" on the sink: beside the program, or in the user's set
// for the client where the program's folder cannot be written. A list
// beside the program that was written by hand is left alone. Failed gives
// the reason in the interface language; Stopped: a stop request came while
// the packages were read (nothing is written). The run log says what was done.
TListsMade MakeListsOnTheWay(const std::string& clientDir, const std::string& clientVersion, TProgressSink* sink,
                             std::string& reason);

}  // namespace ashveil
