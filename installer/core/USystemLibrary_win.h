// Libraries the Windows program loads while it runs. The program may be
// started from a folder anyone can write to (a browser's download folder), and
// Windows' search order for a library named without a folder starts in the
// program's folder: a planted version.dll there would run inside the
// installer, which players may start as administrator. So the program
// imports only the system's known DLLs, restricts its later loads to the
// system folder at start, and loads every other system library from the
// system folder by full path.
#pragma once

#include <windows.h>

namespace ashveil {

// Called first thing at program start: takes the current folder out of the
// search (SetDllDirectoryW(L"")) and, where the system has
// SetDefaultDllDirectories (Windows 8 and later, Windows 7 with its update
// KB2533623), leaves only the system folder for loads by name, the
// libraries' own dependencies included.
void RestrictLibrarySearch();

// A system library (a bare name such as L"version.dll") loaded from the system
// folder, never from anywhere else; nullptr when it is not there.
HMODULE LoadSystemLibrary(const wchar_t* name);

// A function of a system library loaded by LoadSystemLibrary (the library
// stays loaded); nullptr when either is missing.
template <class F>
F SystemProc(const wchar_t* library, const char* name) {
  HMODULE m = LoadSystemLibrary(library);
  return m ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
}

}  // namespace ashveil
