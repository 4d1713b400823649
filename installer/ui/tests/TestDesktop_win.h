// The Windows GUI tests' own desktop.
//
// Wine gives the default desktop to the desktop process its first user
// started; if that had no display (any test run without one), no window can
// be created there. A desktop of our own gets a desktop process started from
// here, with our display, and programs started with it in their start-up
// information run on it too.
#pragma once

#include <windows.h>

#include <string>

namespace ashveil_tests {

constexpr wchar_t kTestDesktopName[] = L"ashveil_tests";

namespace detail {
// Wine: a process loads its display driver once, at its first window, from
// what the desktop process has published by then; a desktop process that is
// still setting up leaves it without a driver for good ("no driver could be
// loaded"). Published means: the desktop window names the display device and
// that device's registry entry names its driver.
inline bool DesktopDisplayReady(HWND desktop) {
  const ATOM guid = static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(GetPropW(desktop, L"__wine_display_device_guid")));
  if (!guid) return false;
  wchar_t name[64] = {};
  if (!GlobalGetAtomNameW(guid, name, 64)) return false;
  const std::wstring key = std::wstring(L"System\\CurrentControlSet\\Control\\Video\\{") + name + L"}\\0000";
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) return false;
  const bool ready = RegQueryValueExW(k, L"GraphicsDriver", nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
  RegCloseKey(k);
  return ready;
}
}  // namespace detail

// Creates (or opens) the tests' desktop, makes it this thread's and, under
// Wine, waits until its desktop process is ready for windows. nullptr when
// the desktop cannot be had.
inline HDESK UseTestDesktop() {
  HDESK desk = CreateDesktopW(kTestDesktopName, nullptr, nullptr, 0, GENERIC_ALL, nullptr);
  if (!desk || !SetThreadDesktop(desk)) return nullptr;
  // Without a display there is nothing to wait for.
  const bool display = GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) > 0;
  if (display && GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version")) {
    const HWND desktop = GetDesktopWindow();  // starts the desktop process
    for (int i = 0; i < 300 && !detail::DesktopDisplayReady(desktop); ++i) Sleep(50);
  }
  return desk;
}

}  // namespace ashveil_tests
