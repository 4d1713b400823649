// A program that imports VERSION.dll, as Ashveil.exe once did: the import
// check must refuse it, and a version.dll planted beside it is loaded.
#include <windows.h>

int wmain() {
  DWORD handle = 0;
  return GetFileVersionInfoSizeW(L"kernel32.dll", &handle) ? 0 : 1;
}
