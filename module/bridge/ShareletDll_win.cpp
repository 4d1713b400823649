// Entry points of ShareletDll: the loader's DllMain and the one export that
// the game's scripts call, which starts everything else.
#include <windows.h>

#include <atomic>

#include "Facebook.h"
#include "JpegUtils.h"
#include "Log.h"
#include "ModuleEntry.h"
#include "PyComm.h"
#include "VKontakte.h"

extern "C" void __cdecl initSharelet();

namespace {

// The one channel of the module, with its engine.
CPyComm g_PyComm;
std::atomic<bool> g_started{false};

void ShowErrorBox(const char* text) {
  // The engine thread waits here until the user closes the box.
  MessageBoxA(nullptr, text, "Error", MB_OK | MB_ICONERROR | MB_TOPMOST);
}

const SocialEngineOps kModuleOps = {
    JpegUtils_CropPictureFile, FacebookPicturePostFromMemory, VKontaktePicturePostFromMemory,
    FacebookCheckToken,        VKontakteCheckToken,           ShowErrorBox,
};

void SetupGameExitHook() {
  HMODULE runtime = GetModuleHandleW(GameKind == WorldOfWarplanes ? L"MSVCR90.dll" : L"MSVCR110.dll");
  if (!runtime) {
    LogPrintf("[PyComm] SetupGameExitHook Can not find MSVCR*.dll in theprocess!\n");
    return;
  }
  using AtExitFn = int(__cdecl*)(void(__cdecl*)());
  auto atExit = reinterpret_cast<AtExitFn>(reinterpret_cast<void*>(GetProcAddress(runtime, "atexit")));
  if (!atExit) {
    LogPrintf("[PyComm] SetupGameExitHook Can not find atexit()!\n");
    return;
  }
  atExit(PyComm_Shutdown);
}

// Once threads run code of this module, the host's FreeLibrary must not unmap
// it: the module stays loaded until the process ends.
void PinModule() {
  HMODULE self = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                          reinterpret_cast<LPCWSTR>(&initSharelet), &self)) {
    LogPrintf("[Main] initSharelet: cannot pin the module, GLE=%d\n", static_cast<int>(GetLastError()));
  }
}

}  // namespace

extern "C" void __cdecl PyComm_Shutdown() {
  LogPrintf("[PyComm] PyComm_Shutdown \n");
  g_PyComm.Shutdown();
}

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

extern "C" void __cdecl initSharelet() {
  LogPrintf("[Main] +initSharelet\n");
  // A second call must not start a second set of threads on the same pipes.
  if (g_started.exchange(true)) {
    LogPrintf("[Main] initSharelet: already started\n");
    LogPrintf("[Main] -initSharelet\n");
    return;
  }
  LogPrintf("[Main] VERSION: '%s'\n", kShareletVersionBanner);
  if (GetModuleHandleW(L"WorldOfWarplanes.exe")) {
    GameKind = WorldOfWarplanes;
    LogPrintf("[Main] GAME: WorldOfWarplanes\n");
  } else {
    GameKind = WorldOfTanks;
    LogPrintf("[Main] GAME: WorldOfTanks\n");
  }
  SetUnhandledExceptionFilter(CrashFilter);
  CSocialEngine::SetOps(&kModuleOps);
  PinModule();
  g_PyComm.Engine().Init();
  SetupGameExitHook();
  LogPrintf("[Main] -initSharelet\n");
}
