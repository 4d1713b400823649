// System DLLs the module uses besides the known DLLs it imports. The module
// lives in the game's process, whose search order for a DLL named without a
// folder starts in the game's folder: a DLL planted there under a system
// name would run inside the game. So the module imports only known DLLs and
// takes every other one as the process already has it, else from the system
// folder by full path.
#pragma once

#include <windows.h>

// The DLL (a bare name such as L"winhttp.dll") the process has loaded
// already, else the one in the system folder; its reference is kept for the
// life of the process. nullptr when neither can be had. Throws nothing.
HMODULE SystemDll_Load(const wchar_t* name);

// A function of such a DLL; nullptr when either is missing.
template <class F>
F SystemDll_Proc(HMODULE dll, const char* name) {
  return dll ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll, name))) : nullptr;
}
