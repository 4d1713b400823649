// Entry points of ShareletDll: the loader's DllMain and the one export that
// the game's scripts call.
#include <windows.h>

#include "Log.h"

extern "C" void __cdecl initSharelet();

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      // The log lock must exist before the first line of any thread.
      LogInit();
      DisableThreadLibraryCalls(module);
      LogPrintf("[Main] \n\n\n");
      LogPrintf("[Main] Dll Attach\r\n");
      break;
    case DLL_PROCESS_DETACH:
      LogPrintf("[Main] Dll Detach\r\n");
      break;
    default:
      break;
  }
  return TRUE;
}

// The channel, the engine and the crash filter are started here once the
// engine exists; until then the call only leaves its trace in the log.
extern "C" void __cdecl initSharelet() {
  LogPrintf("[Main] +initSharelet\n");
  LogPrintf("[Main] -initSharelet\n");
}
