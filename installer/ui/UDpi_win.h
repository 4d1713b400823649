// Dots per inch of a window's monitor and the fonts and pixel sizes of the
// windows' 96-DPI layouts scaled to it.
#pragma once

#include <windows.h>

namespace ashveil {

#ifndef WM_DPICHANGED
#define WM_DPICHANGED 0x02E0
#endif

// The DPI of the monitor the window is on: per monitor where the system
// offers it (Windows 8.1 and later), else the system DPI.
UINT WindowDpi(HWND wnd);
// The system DPI, before a window exists.
UINT SystemDpi();

inline int ScaleToDpi(int px96, UINT dpi) {
  return MulDiv(px96, static_cast<int>(dpi), 96);
}

// The windows' font, "MS Sans Serif" of 13 pixels at 96 DPI.
HFONT CreateUiFont(UINT dpi, bool bold);

// Size of a window for a client area, with the frame of that DPI.
SIZE WindowSizeForClient(int clientW, int clientH, DWORD style, DWORD exStyle, UINT dpi);

}  // namespace ashveil
