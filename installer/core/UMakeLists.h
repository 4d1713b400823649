// Package lists made from the player's own client. The CrashTanks list needs
// no fragments: its worker's item condition picks exactly the models of
// destroyed tanks, so the list that serves a client is every package that
// holds such an item. The map-vehicle and train workers take any model in a
// normal or crash folder, so their lists name folders: MapTanks.cfg every
// package with such models below content\MilitaryEnvironment\ (that folder
// as its one fragment), Trains.cfg the packages with rolling stock below
// content\Railway\, one fragment per rolling-stock object folder; the other
// railway objects (signals, platforms) are left out and named in the report.
//
// Only the packages' directories are read (item paths and folder flags);
// nothing is extracted.
#pragma once

#include <array>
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

// The three lists this program makes, in this order everywhere.
enum TMadeList : size_t { mlCrashTanks = 0, mlMapTanks = 1, mlTrains = 2 };
constexpr size_t kMadeListCount = 3;
// Their file names (kCrashTanksList ...), by TMadeList.
extern const std::array<const char*, kMadeListCount> kMadeListNames;

// The one fragment of every MapTanks.cfg package, and the folder below which
// Trains.cfg looks for object folders.
extern const char* const kMapVehiclesFragment;  // "content\MilitaryEnvironment\"
extern const char* const kRailwayFolder;        // "content\Railway\"
// A railway object folder is rolling stock when its name holds one of these
// words, letter case folded: car (carriage, flatcar, boxcar, tank car),
// wagon, locomotive, train, tender, hopper, cistern.
extern const std::array<const char*, 7> kRollingStockWords;
bool IsRollingStock(const std::string& objectFolder);
// The words as a text: "car, wagon, ..., hopper or cistern".
std::string RollingStockWordsText();

// One object folder below content\Railway\ with normal or crash models.
struct RRailwayObject {
  std::string Folder;  // its name, as the package writes it (the first item met)
  uint32_t Models = 0;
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
  uint32_t MapModels = 0;                 // normal and crash models below content\MilitaryEnvironment\ .
  std::vector<RRailwayObject> RailwayObjects;  // below content\Railway\, in name order (letter case folded)
};

// Why a fragment could not stand on a file line of a list and be read back
// as itself (a control character, a character the system's code page cannot
// write); empty when it can.
std::string FragmentLineProblem(const std::string& fragment);
// The Trains.cfg fragment of an object folder: content\Railway\<object>\ .
std::string RailwayFragment(const std::string& objectFolder);
// Whether a package goes into a list: CrashTanks and MapTanks take it for
// its models, Trains for at least one rolling-stock folder a list can name.
bool ListTakesPackage(TMadeList list, const RPkgDirectory& pkg);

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
// Any of the three lists: the header, then the packages ListTakesPackage
// takes, in the given order, each with its fragments (MapTanks: the map
// vehicles' folder; Trains: its rolling-stock folders). UTF-8, CR LF.
std::string MadeListText(TMadeList list, const RListsHeader& header, const std::vector<RPkgDirectory>& pkgs);
// How many packages a list takes.
size_t ListedPackages(TMadeList list, const std::vector<RPkgDirectory>& pkgs);
// lists-report.txt (UTF-8, CR LF): per list the packages it names, the
// railway folders Trains.cfg leaves out, the other folders outside
// vehicles\ with normal or crash models per package, and the packages that
// could not be read and why. `listNames` are the files the lists went to.
std::string ListsReportText(const RListsHeader& header, const std::vector<RPkgDirectory>& pkgs,
                            const std::array<std::string, kMadeListCount>& listNames);
// The same for CrashTanks alone named `listName`, the others under their own names.
std::string ListsReportText(const RListsHeader& header, const std::vector<RPkgDirectory>& pkgs,
                            const std::string& listName);
// True when a list file's content begins with this program's header.
bool IsMadeList(const std::string& content);
// How much of a list file its header is read from: far more than the
// header's lines take.
constexpr size_t kMadeListHeaderBytes = 64 * 1024;
// The start of a list file (at most kMadeListHeaderBytes), for
// ReadMadeListHeader: a huge file is not read whole. Only a regular file;
// raises as ReadWholeFile.
std::string ReadMadeListStart(const std::string& path);
// Reads the header of a made list (the file's bytes, in the system's code
// page): the client folder and version it was made for, the program version
// and time. False when the content does not begin with this program's header.
bool ReadMadeListHeader(const std::string& content, RListsHeader& header);
// True when a header names this client folder and client version, compared
// as the header writes them (on Windows the folder's letter case folded).
bool HeaderFitsClient(const RListsHeader& header, const std::string& clientDir, const std::string& clientVersion);

// A UTF-8 text in the system's code page, as list files are written; false
// when a character cannot be written there (it then becomes "?").
bool Utf8ToSystemCodePage(const std::string& text, std::string& out);

struct RListFile {
  std::string Path;      // e.g. CrashTanks.cfg, or CrashTanks.cfg.new beside a kept one
  std::string KeptPath;  // the hand-written list that is kept; empty when none
  bool Write = true;     // false: this list is left as it is
};
struct RListFiles {
  std::string Folder;                          // where they go, ending with a separator
  std::array<RListFile, kMadeListCount> Lists;  // by TMadeList
  std::string ReportPath;                      // lists-report.txt
};
// Where the files go in `folder`: a list this program did not make (or one
// that cannot be read, or a folder of that name) is kept, and the made list
// goes beside it with ".new" instead.
RListFiles PlanListFiles(const std::string& folder);
// Writes each list to be written (its text in the system's code page), then
// the report, each whole: a temporary file moved into place. Raises
// EInOutError naming the folder when a file cannot be written; the files
// after it are not written.
void WriteListFiles(const RListFiles& files, const std::array<std::string, kMadeListCount>& listTexts,
                    const std::string& reportText);

// The user's own folder of made lists for one client folder (one set per
// client: the folder's name and a hash of its path), ending with a
// separator: %LOCALAPPDATA%\Ashveil\lists\<set>\ on Windows,
// $XDG_DATA_HOME/ashveil/lists/<set>/ (default ~/.local/share) natively.
// Empty when the system gives no such folder.
std::string UserListsFolder(const std::string& clientDir);
// The base of those folders (platform files); empty when there is none.
std::string UserListsRoot();
// Tests: when set, the base used instead of UserListsRoot().
extern std::string UserListsRootOverride;

}  // namespace ashveil
