/*
 * Shows the progress of the unattended run in a small fixed-layout window made of static controls.
 * The constructor creates the window hidden, stores its Impl in the window's user data and lets
 * Layout place the parts; a DPI change later reaches the same Layout through Rescale. The close
 * box only hides the window and sets StopRequested, so the handles stay valid until the
 * destructor. Messages are handled when the run calls ProcessMessages, on the thread that created
 * the window.
 */
#include <windows.h>

#include <memory>

#include "UCMDLine.h"
#include "UConsoleProgress.h"
#include "UDpi_win.h"
#include "UFileUtils.h"
#include "URunState.h"

namespace ashveil {

namespace {

const wchar_t kClassName[] = L"TFConsoleProgress";
// Client area at 96 DPI, the same base as the places in Layout; the constructor scales both.
constexpr int kClientWidth = 482;
constexpr int kClientHeight = 144;

// Deletes its font when it goes. Copying is barred because two owners would delete the same handle
// twice.
struct FontOwner {
  HFONT font = nullptr;
  FontOwner() = default;
  FontOwner(const FontOwner&) = delete;
  FontOwner& operator=(const FontOwner&) = delete;
  ~FontOwner() {
    if (font) DeleteObject(font);
  }
};

// Rescales the window for a new DPI (set up by the window's owner object).
using TRescale = void (*)(HWND wnd, UINT dpi, const RECT* suggested);
// Impl is a private type that the free window procedure cannot name, so the constructor, which
// can, fills in this pointer.
TRescale Rescale = nullptr;

LRESULT CALLBACK ProgressWndProc(HWND wnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_DPICHANGED) {
    if (Rescale) Rescale(wnd, HIWORD(wp), reinterpret_cast<const RECT*>(lp));
    return 0;
  }
  if (msg == WM_CLOSE) {
    // The run looks at the request at its next pass over the workers.
    StopRequested = true;
    // The message ends here: DefWindowProcW would destroy the window while Impl still holds its
    // handles.
    ShowWindow(wnd, SW_HIDE);
    return 0;
  }
  if (msg == WM_DRAWITEM) {
    // bSep, the only owner-drawn part: an etched line along the top of its
    // 465 x 9 box. (A plain etched static shrinks itself to the line.)
    const DRAWITEMSTRUCT* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lp);
    RECT r = item->rcItem;
    FillRect(item->hDC, &r, GetSysColorBrush(COLOR_BTNFACE));
    DrawEdge(item->hDC, &r, EDGE_ETCHED, BF_TOP);
    return TRUE;
  }
  return DefWindowProcW(wnd, msg, wp, lp);
}

void RegisterOnce(HINSTANCE inst) {
  static bool done = false;
  if (done) return;
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = ProgressWndProc;
  wc.hInstance = inst;
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  // A class brush given as a system colour must be the colour's index plus one, so that index 0 is
  // not taken for no brush.
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = kClassName;
  wc.hIcon = LoadIconW(inst, L"MAINICON");
  RegisterClassExW(&wc);
  done = true;
}

HWND Child(HWND parent, const wchar_t* cls, DWORD style, int x, int y, int w, int h, const std::wstring& text,
           HFONT font) {
  HWND c = CreateWindowExW(0, cls, text.c_str(), WS_CHILD | WS_VISIBLE | style, x, y, w, h, parent, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
  if (c && font) SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  return c;
}

}  // namespace

// Windows stops through the window's close box only.
void InstallConsoleStopSignals() {}
bool ConsoleStopSignalled() {
  return false;
}

// The child controls are destroyed along with wnd. The fonts are members, so they are deleted only
// after the destructor's body has destroyed the window that uses them.
struct TFConsoleProgress::Impl {
  HWND wnd = nullptr;
  HWND lMain = nullptr, iIcon = nullptr, lProgress = nullptr, bSep = nullptr, lCopy = nullptr;
  FontOwner font, boldFont;
  HICON icon = nullptr;
  UINT dpi = 96;
  std::wstring copyText;
  // The run's messages belong to the window while it shows.
  std::unique_ptr<TMessageOwner> owner;

  // Places every part at its 96-DPI place scaled to dpi, with fonts of that size.
  void Layout(UINT newDpi);
};

namespace {
constexpr DWORD kStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU;
constexpr DWORD kExStyle = WS_EX_TOOLWINDOW;
}  // namespace

void TFConsoleProgress::Impl::Layout(UINT newDpi) {
  dpi = newDpi;
  auto S = [this](int v) { return ScaleToDpi(v, dpi); };
  // The old fonts move into locals and are deleted on return, after the controls have been given
  // the new ones. On the first call both are null and nothing is deleted.
  FontOwner oldFont, oldBold;
  oldFont.font = font.font;
  oldBold.font = boldFont.font;
  font.font = CreateUiFont(dpi, false);
  boldFont.font = CreateUiFont(dpi, true);
  const struct {
    HWND part;
    int x, y, w, h;
    HFONT font;
  } places[] = {
      {lMain, 115, 16, 252, 16, boldFont.font}, {iIcon, 115, 50, 40, 40, nullptr},
      {lProgress, 153, 58, 198, 16, font.font}, {bSep, 8, 104, 465, 9, nullptr},
      {lCopy, 8, 117, 99, 16, font.font},
  };
  for (const auto& p : places) {
    SetWindowPos(p.part, nullptr, S(p.x), S(p.y), S(p.w), S(p.h), SWP_NOZORDER | SWP_NOACTIVATE);
    if (p.font) SendMessageW(p.part, WM_SETFONT, reinterpret_cast<WPARAM>(p.font), TRUE);
  }
  // LCopy sizes itself to its text, as an auto-sized label does.
  if (HDC dc = GetDC(lCopy)) {
    // A fresh device context holds the system font, so the label's own font is selected for
    // measuring and the previous one put back before release.
    HGDIOBJ old = SelectObject(dc, font.font);
    SIZE sz = {};
    // The label only grows: at 96 DPI a text 140 pixels wide gives a width of 140, while one of 80
    // keeps the 99 set above. SWP_NOMOVE makes the zero position ignored.
    if (GetTextExtentPoint32W(dc, copyText.c_str(), static_cast<int>(copyText.size()), &sz) && sz.cx > S(99))
      SetWindowPos(lCopy, nullptr, 0, 0, sz.cx, S(16), SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    SelectObject(dc, old);
    ReleaseDC(lCopy, dc);
  }
  const int iconSize = S(32);
  HICON oldIcon = icon;
  // Loaded at the exact scaled size and without LR_SHARED, so this icon belongs to Impl and has to
  // be destroyed by it.
  icon = static_cast<HICON>(
      LoadImageW(GetModuleHandleW(nullptr), L"MAINICON", IMAGE_ICON, iconSize, iconSize, LR_DEFAULTCOLOR));
  if (icon) SendMessageW(iIcon, STM_SETICON, reinterpret_cast<WPARAM>(icon), 0);
  if (oldIcon) DestroyIcon(oldIcon);
}

TFConsoleProgress::TFConsoleProgress(const std::string& copyText) : impl_(new Impl) {
  HINSTANCE inst = GetModuleHandleW(nullptr);
  RegisterOnce(inst);
  Rescale = [](HWND wnd, UINT dpi, const RECT* suggested) {
    auto* impl = reinterpret_cast<Impl*>(GetWindowLongPtrW(wnd, GWLP_USERDATA));
    // Messages that arrive during CreateWindowExW come before the user data is set, so there may
    // be no Impl yet.
    if (!impl) return;
    impl->Layout(dpi);
    SetWindowPos(wnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                 suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
  };
  // Position and size are provisional; the final ones need the DPI of the monitor, which is read
  // from the existing window.
  impl_->wnd = CreateWindowExW(kExStyle, kClassName, L"Ashveil", kStyle, 0, 0, kClientWidth, kClientHeight,
                               nullptr, nullptr, inst, nullptr);
  // Without a window all handles stay null; the other methods test for that, so the run goes on
  // with no display and the text getters return empty strings.
  if (!impl_->wnd) return;
  HWND wnd = impl_->wnd;
  SetWindowLongPtrW(wnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(impl_.get()));
  impl_->owner.reset(new TMessageOwner(wnd));
  impl_->copyText = Utf8ToWide(copyText);
  // The parts start at 1 x 1 without a font because Layout gives them both.
  impl_->lMain = Child(wnd, L"STATIC", SS_LEFT, 0, 0, 1, 1, L"Ashveil", nullptr);
  impl_->iIcon = Child(wnd, L"STATIC", SS_ICON | SS_CENTERIMAGE, 0, 0, 1, 1, L"", nullptr);
  impl_->lProgress = Child(wnd, L"STATIC", SS_LEFT, 0, 0, 1, 1, L"", nullptr);
  impl_->bSep = Child(wnd, L"STATIC", SS_OWNERDRAW, 0, 0, 1, 1, L"", nullptr);
  // SS_NOPREFIX shows an ampersand in the text as it is instead of underlining the next letter.
  impl_->lCopy = Child(wnd, L"STATIC", SS_LEFT | SS_NOPREFIX, 0, 0, 1, 1, impl_->copyText, nullptr);

  // Sized for the DPI of the monitor it starts on and centred there.
  const UINT dpi = WindowDpi(wnd);
  impl_->Layout(dpi);
  // The outer size adds caption and borders to the scaled client area, and centring has to use
  // that outer size.
  const SIZE sz = WindowSizeForClient(ScaleToDpi(kClientWidth, dpi), ScaleToDpi(kClientHeight, dpi), kStyle,
                                      kExStyle, dpi);
  // The primary screen serves as the area if the monitor query fails.
  RECT area = {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  MONITORINFO mi = {};
  mi.cbSize = sizeof mi;
  if (GetMonitorInfoW(MonitorFromWindow(wnd, MONITOR_DEFAULTTOPRIMARY), &mi)) area = mi.rcMonitor;
  // The monitor's left edge counts too: on one spanning 1920 to 3840, a window 500 wide starts at
  // 1920 + (1920 - 500) / 2 = 2630.
  SetWindowPos(wnd, nullptr, area.left + (area.right - area.left - sz.cx) / 2,
               area.top + (area.bottom - area.top - sz.cy) / 2, sz.cx, sz.cy, SWP_NOZORDER | SWP_NOACTIVATE);
}

TFConsoleProgress::~TFConsoleProgress() {
  // The window stops being the message box owner before it is destroyed, and the icon goes after
  // the window that displays it.
  impl_->owner.reset();
  if (impl_->wnd) DestroyWindow(impl_->wnd);
  if (impl_->icon) DestroyIcon(impl_->icon);
}

void TFConsoleProgress::Show() {
  if (impl_->wnd) ShowWindow(impl_->wnd, SW_SHOWNORMAL);
}

void TFConsoleProgress::Hide() {
  if (impl_->wnd) ShowWindow(impl_->wnd, SW_HIDE);
}

bool TFConsoleProgress::Visible() const {
  // Also false once the user has used the close box, since that hides the window.
  return impl_->wnd && IsWindowVisible(impl_->wnd);
}

void TFConsoleProgress::SetText(const std::string& text) {
  if (impl_->lProgress) SetWindowTextW(impl_->lProgress, Utf8ToWide(text).c_str());
}

void TFConsoleProgress::ProcessMessages() {
  MSG msg;
  // Takes messages for every window of the calling thread and returns as soon as the queue is
  // empty, without waiting. StopRequested may have become true by then.
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

namespace {
std::string WindowText(HWND w) {
  if (!w) return std::string();
  const int n = GetWindowTextLengthW(w);
  // The reported length leaves out the terminator that GetWindowTextW writes: "Done" gives 4,
  // needs a buffer of 5 and is cut back to 4.
  std::wstring buf(static_cast<size_t>(n) + 1, L'\0');
  GetWindowTextW(w, &buf[0], n + 1);
  buf.resize(static_cast<size_t>(n));
  return WideToUtf8(buf);
}
}  // namespace

std::string TFConsoleProgress::ProgressText() const {
  return WindowText(impl_->lProgress);
}
std::string TFConsoleProgress::CopyText() const {
  return WindowText(impl_->lCopy);
}
void* TFConsoleProgress::WindowHandle() const {
  return impl_->wnd;
}

}  // namespace ashveil
