// Package lists made from the player's own client. The CrashTanks list needs
// no fragments: its worker's item condition picks exactly the models of
// destroyed tanks, so the list that serves a client is every package that
// holds such an item. The map-vehicle and train lists cannot be derived that
// way (a map's tank and a carriage lie in the same kind of folders): for
// them a report shows what the packages hold outside vehicles\.
//
// Only the packages' directories are read (item paths and folder flags);
// nothing is extracted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ashveil {

// The report beside the lists, and the suffix of a list written beside a
// hand-written one that is kept.
extern const char* const kListsReportFile;  // "lists-report.txt"
extern const char* const kNewListSuffix;    // ".new"
// The first line of every list this program makes begins with it: a list
// without it was written by hand and is never replaced.
extern const char* const kMadeListMarker;

// Model files (.visual, .visual_processed) of one group of folders outside
// vehicles\: the folders' first two levels.
struct RModelFolderGroup {
  std::string Folder;  // as the package writes it (the first item met), without a trailing "\"
  uint32_t NormalModels = 0;
  uint32_t CrashModels = 0;
};

// What the directory of one package says about the lists.
struct RPkgDirectory {
  std::string PkgPath;                  // the package file
  std::string ListLine;                 // relative to the client folder, with backslashes: its line in a list
  bool Read = false;                    // its directory was read whole
  std::string Problem;                  // why it could not be read or named in a list; empty when all is well
  uint32_t Items = 0;                   // items that are no folders
  uint32_t CrashTankModels = 0;         // items that pass the CrashTanks item condition
  uint32_t RefusedCrashTankModels = 0;  // of them, paths the installer refuses to write
  std::vector<RModelFolderGroup> Groups;  // in name order
};

// The .pkg files below <clientDir>res\packages\ (subfolders included, links
// to folders not walked into), sorted by their list lines (letter case
// folded, then bytes). A package whose name a list cannot hold (see
// PkgListLineProblem) comes with its Problem set and is not read.
std::vector<RPkgDirectory> FindClientPackages(const std::string& clientDir);
// The folder FindClientPackages looks in.
std::string ClientPackagesFolder(const std::string& clientDir);

// Why a list line could not name the package when the list is read back
// (a line break or blanks at its ends, a backslash inside a name natively, an
// extension other than ".pkg", a name the system's code page cannot write);
// empty when it can.
std::string PkgListLineProblem(const std::string& listLine);

// Reads one package's directory through OpenPkgArchive; never raises: a
// failure becomes the package's Problem.
void ReadPkgDirectory(RPkgDirectory& pkg);

// Reads the directories of the packages that have no Problem yet, on up to
// `threads` threads taking the packages in turn. `wait` runs on the calling
// thread about every 100 ms until the threads have ended, and once more at
// the end, with the number of packages done; once it returns false the
// threads end after their current package and the result is false. Raises
// when no thread can be started; an error raised by `wait` goes on once
// every thread has ended.
bool ReadPkgDirectories(std::vector<RPkgDirectory>& pkgs, size_t threads,
                        const std::function<bool(size_t done)>& wait);
// How many reading threads pay off: one per processor core.
size_t PkgDirectoryReaders(size_t packages);

// The header of a list this program makes.
struct RListsHeader {
  std::string ProgramVersion;  // "a.b.c.d"
  std::string ClientVersion;   // from version.xml; may be empty
  std::string ClientDir;       // the client folder
  std::string Made;            // when, e.g. "2026-12-16 10:20 UTC"
};
// The current time in that form.
std::string ListsTimeText();

// CrashTanks.cfg: the comment header, then one package line per package that
// holds at least one model of a destroyed tank, in the given order; no file
// lines. UTF-8 with CR LF line ends.
std::string CrashTanksListText(const RListsHeader& header, const std::vector<RPkgDirectory>& pkgs);
// lists-report.txt (UTF-8, CR LF): the CrashTanks packages, the folders
// outside vehicles\ with normal or crash models per package for whoever
// writes MapTanks.cfg and Trains.cfg, and the packages that could not be
// read and why. `listName` is the file the list went to.
std::string ListsReportText(const RListsHeader& header, const std::vector<RPkgDirectory>& pkgs,
                            const std::string& listName);
// True when a list file's content begins with this program's header.
bool IsMadeList(const std::string& content);

// A UTF-8 text in the system's code page, as list files are written; false
// when a character cannot be written there (it then becomes "?").
bool Utf8ToSystemCodePage(const std::string& text, std::string& out);

struct RListFiles {
  std::string Folder;      // where they go, ending with a separator
  std::string ListPath;    // CrashTanks.cfg, or CrashTanks.cfg.new beside a kept one
  std::string KeptPath;    // the hand-written list that is kept; empty when none
  std::string ReportPath;  // lists-report.txt
};
// Where the files go in `folder`: a CrashTanks.cfg this program did not make
// (or one that cannot be read, or a folder of that name) is kept, and the
// list goes to CrashTanks.cfg.new instead.
RListFiles PlanListFiles(const std::string& folder);
// Writes the list (its text in the system's code page) and the report, each
// whole: a temporary file moved into place. Raises EInOutError naming the
// folder when a file cannot be written.
void WriteListFiles(const RListFiles& files, const std::string& listText, const std::string& reportText);

}  // namespace ashveil
