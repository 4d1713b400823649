#include <windows.h>

#include <shellapi.h>

#include "UFileUtils.h"
#include "UProgramStart.h"
#include "USystemLibrary_win.h"

// Windowed program: no console. The options come from the process command line.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // Before anything can load a library by name (see USystemLibrary_win.h).
  ashveil::RestrictLibrarySearch();
  int argc = 0;
  if (LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc)) LocalFree(argv);
  const bool hasArguments = argc > 1;
  return ashveil::ProgramMain(hasArguments, ashveil::WideToUtf8(GetCommandLineW()));
}
