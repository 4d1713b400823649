/*
 * Tries the newest system call first and, when it is absent or fails, falls back to older ones
 * that are linked directly, so a DPI or a window size comes out on older systems too.
 */
#include "UDpi_win.h"

#include "USystemLibrary_win.h"

namespace ashveil {

namespace {

// Loaded by name: Windows 7 has neither function, and the program must run there.
using TGetDpiForWindow = UINT(WINAPI*)(HWND);
using TGetDpiForMonitor = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
using TAdjustWindowRectExForDpi = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);

// From the system folder only: a shcore.dll beside the program must not be loaded.
template <class F>
F Proc(const wchar_t* module, const char* name) {
  return SystemProc<F>(module, name);
}

}  // namespace

UINT SystemDpi() {
  HDC dc = GetDC(nullptr);
  const int dpi = dc ? GetDeviceCaps(dc, LOGPIXELSY) : 96;
  if (dc) ReleaseDC(nullptr, dc);
  return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

UINT WindowDpi(HWND wnd) {
  // Looked up once, on the first call; a null result is kept too, and then this step is skipped.
  static const auto forWindow = Proc<TGetDpiForWindow>(L"user32.dll", "GetDpiForWindow");
  static const auto forMonitor = Proc<TGetDpiForMonitor>(L"shcore.dll", "GetDpiForMonitor");
  if (wnd && forWindow) {
    const UINT dpi = forWindow(wnd);
    // Zero means the handle was not valid, so the monitor is asked next.
    if (dpi) return dpi;
  }
  if (forMonitor) {
    HMONITOR mon = wnd ? MonitorFromWindow(wnd, MONITOR_DEFAULTTONEAREST)
                       : MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    UINT x = 0, y = 0;
    if (mon && SUCCEEDED(forMonitor(mon, 0 /* MDT_EFFECTIVE_DPI */, &x, &y)) && y) return y;
  }
  return SystemDpi();
}

HFONT CreateUiFont(UINT dpi, bool bold) {
  // The minus sign asks for a character height instead of a cell height. At 144 DPI, 13 becomes
  // 19.5, which MulDiv rounds to 20.
  return CreateFontW(-ScaleToDpi(13, dpi), 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE,
                     DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                     DEFAULT_PITCH | FF_DONTCARE, L"MS Sans Serif");
}

SIZE WindowSizeForClient(int clientW, int clientH, DWORD style, DWORD exStyle, UINT dpi) {
  static const auto forDpi = Proc<TAdjustWindowRectExForDpi>(L"user32.dll", "AdjustWindowRectExForDpi");
  RECT r = {0, 0, clientW, clientH};
  if (!forDpi || !forDpi(&r, style, FALSE, exStyle, dpi)) AdjustWindowRectEx(&r, style, FALSE, exStyle);
  // The frame pushes left and top below zero, so the size is the difference of the edges, not
  // right and bottom alone.
  return SIZE{r.right - r.left, r.bottom - r.top};
}

}  // namespace ashveil
