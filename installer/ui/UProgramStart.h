// Program start and exit: placing the 7-Zip archive library, the console run
// and the process exit code.
#pragma once

#include <functional>
#include <string>

namespace ashveil {

// Process exit codes of Ashveil. Scripts that install unattended rely on them.
enum TExitCode : int {
  ecOk = 0,              // complete, no problem reported (also: remove-mods finished)
  ecUnhandled = 1,       // an error nothing handled (for example a texture that cannot be written)
  ecClientNotFound = 2,  // empty wot-path, failed client lookup, missing WorldOfTanks.exe
  ecProblems = 3,  // the run completed but reported problems (missing list, package errors, failed saves;
                   // an uninstall that kept changed files)
  ecStopped = 4,   // the user closed the progress window
  ecNoWizard =
      5,  // native program, no usable options: usage or parse error shown (Ashveil.exe opens its wizard)
};

// File name of the archive library beside the program and in its extracted copy.
extern const char* const kSevenZipLibraryName;

extern bool SevenZipDllExtracted;

// A new GUID in registry text form: braces, 8-4-4-4-12 upper-case hex digits.
std::string NewGuidText();

// Writes the embedded library (resource type and name on Windows; the object
// linked into the native program elsewhere) to targetPath, so that nobody
// else can change it before it is loaded: the folder of targetPath is made
// new (it must not exist yet; its parents are made as usual) and private
// (natively mode 0700 and owned by the user; on Windows an access list that
// admits only the current user and SYSTEM), and the file is created new,
// never through a link. Then whileHeld runs, while the copy cannot be
// swapped: on Windows the copy and its folder stay open so that no one may
// write, delete or rename them, and the copy's bytes have been checked
// through that handle. The program loads the library there. Writes nothing
// (and does not run whileHeld) when a step fails; true when written.
bool ExtractSevenZipLibrary(const std::string& resType, const std::string& resName,
                            const std::string& targetPath, const std::function<void()>& whileHeld = nullptr);
#ifdef _WIN32
// Test seam: runs after the copy is written and closed, before it is held
// (where another process of the same user could still change it).
extern void (*SevenZipCopyWrittenHook)(const std::string& targetPath);
#endif

// Which archive library the program uses, decided without writing anything.
struct TSevenZipChoice {
  std::string path;    // the library file (for a copy: where it goes)
  bool copy = false;   // the embedded library is written to path
  std::string origin;  // for people: where the library comes from
};
// The system's library (the native program: p7zip's, unless
// ASHVEIL_IGNORE_SYSTEM_7Z is set), else the one beside the program, else a
// copy of the embedded one in a fresh {GUID} folder of SevenZipCopyFolder().
TSevenZipChoice ChooseSevenZipLibrary();
// Sets SevenZipDllPath as ChooseSevenZipLibrary says, writing the copy if
// one is needed, and loads the library once for every worker
// (SharedSevenZipLibrary); a copy that could not be written is refused.
void PlaceSevenZipLibrary();
// Exit step: lets the library go and removes the copy (and its folder, when
// empty) if the program wrote it.
void RemoveSevenZipLibraryCopy();

// Platform parts of the choice. The system's library: empty where there is
// none (Windows). The folder that receives the copy, ending with a separator:
// the temporary folder, natively a private folder below XDG_RUNTIME_DIR or
// the user's cache when the temporary folder does not let code run (noexec).
std::string SystemSevenZipLibrary();
std::string SevenZipCopyFolder();
#ifndef _WIN32
// Seams of the native choice for tests: the system's library file, and the
// test whether a folder's mount forbids running code.
extern const char* SystemSevenZipLibraryFile;
extern bool (*FolderForbidsRunningCode)(const std::string& dir);
#endif

// The program's own version, "a.b.c.d".
std::string ProgramVersionText();

// Shows a message box captioned "Ashveil" (standard error in the native
// program); replaceable for tests.
void ShowAppMessage(const std::string& text);

// Ends the process at once with the exit code (streams flushed).
[[noreturn]] void ExitProcessNow(int code);

class TCommandLineReader;
// Declares the program's options in their order: the twelve of the
// installation, then make-lists, uninstall and log.
void DeclareOptions(TCommandLineReader& reader);
// Start steps shared by every entry: title, language, report hooks, library.
void ProgramStartSteps();
// Exit step: removes the library copy; ends the process at once when workers
// of a stopped run are still about. Returns code.
int ProgramExitStep(int code);
// The run log's line about the located client (or the folder where none was found).
struct RWOTInfo;
void LogClient(const std::string& folder, const RWOTInfo& info);
// Sends the run log where --log says (the default file without it); a file
// that cannot be written is reported unless --no-error.
void UseLogOption(TCommandLineReader& reader);
// Runs body; an error that escapes it is shown and ends the run with ecUnhandled.
int RunShowingErrors(const std::function<int()>& body);
// The console run with the client folder to use (the wot-path value, or
// natively a client that --find located): the installation, or with
// --make-lists the package lists. Returns the exit code.
int ConsoleRun(TCommandLineReader& reader, const std::string& clientFolder);

#ifdef _WIN32
// The whole of Ashveil.exe after the platform entry: the console run, or the
// wizard when there are no options or they do not parse. commandLine is the
// process command line in UTF-8, program name first. Returns the exit code.
// (The native program starts in NativeProgramMain.)
int ProgramMain(bool hasArguments, const std::string& commandLine);
#endif

}  // namespace ashveil
