// Program start and exit: placing the 7-Zip archive library, the console run
// and the process exit code.
#pragma once

#include <string>

namespace ashveil {

// Process exit codes of Ashveil. Scripts that install unattended rely on them.
enum TExitCode : int {
  ecOk = 0,              // complete, no problem reported (also: remove-mods finished)
  ecUnhandled = 1,       // an error nothing handled (for example a texture that cannot be written)
  ecClientNotFound = 2,  // empty wot-path, failed client lookup, missing WorldOfTanks.exe
  ecProblems = 3,  // the run completed but reported problems (missing list, package errors, failed saves)
  ecStopped = 4,   // the user closed the progress window
  ecNoWizard = 5,  // native program, no usable options: it has no wizard to open
};

// File name of the archive library beside the program and in its extracted copy.
extern const char* const kSevenZipLibraryName;

extern bool SevenZipDllExtracted;

// A new GUID in registry text form: braces, 8-4-4-4-12 upper-case hex digits.
std::string NewGuidText();

// Writes the embedded library (resource type and name on Windows; the object
// linked into the native program elsewhere) to targetPath, creating its
// folders; writes nothing when the folder cannot be made. True when written.
bool ExtractSevenZipLibrary(const std::string& resType, const std::string& resName,
                            const std::string& targetPath);

// Sets SevenZipDllPath: the library beside the program, else a fresh copy of
// the embedded one under the temporary folder.
void PlaceSevenZipLibrary();
// Exit step: removes the copy (and its folder, when empty) if the program wrote it.
void RemoveSevenZipLibraryCopy();

// Shows a message box captioned "Ashveil" (standard error in the native
// program); replaceable for tests.
void ShowAppMessage(const std::string& text);

// Ends the process at once with the exit code (streams flushed).
[[noreturn]] void ExitProcessNow(int code);

// The whole program after the platform entry. commandLine is the process
// command line in UTF-8, program name first, as the platform hands it over.
// Returns the process exit code.
int ProgramMain(bool hasArguments, const std::string& commandLine);

}  // namespace ashveil
