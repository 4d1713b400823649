#include <windows.h>

#include "UConsoleProgress.h"
#include "UFileUtils.h"
#include "URunState.h"

namespace ashveil {

namespace {

const wchar_t kClassName[] = L"TFConsoleProgress";
constexpr int kClientWidth = 482;
constexpr int kClientHeight = 144;

struct FontOwner {
  HFONT font = nullptr;
  FontOwner() = default;
  FontOwner(const FontOwner&) = delete;
  FontOwner& operator=(const FontOwner&) = delete;
  ~FontOwner() {
    if (font) DeleteObject(font);
  }
};

LRESULT CALLBACK ProgressWndProc(HWND wnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_CLOSE) {
    // The run looks at the request at its next pass over the workers.
    StopRequested = true;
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

struct TFConsoleProgress::Impl {
  HWND wnd = nullptr;
  HWND lMain = nullptr, iIcon = nullptr, lProgress = nullptr, bSep = nullptr, lCopy = nullptr;
  FontOwner font, boldFont;
  HICON icon = nullptr;
};

TFConsoleProgress::TFConsoleProgress(const std::string& copyText) : impl_(new Impl) {
  HINSTANCE inst = GetModuleHandleW(nullptr);
  RegisterOnce(inst);
  const DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU;
  const DWORD exStyle = WS_EX_TOOLWINDOW;
  RECT r = {0, 0, kClientWidth, kClientHeight};
  AdjustWindowRectEx(&r, style, FALSE, exStyle);
  const int w = r.right - r.left, h = r.bottom - r.top;
  const int x = (GetSystemMetrics(SM_CXSCREEN) - w) / 2, y = (GetSystemMetrics(SM_CYSCREEN) - h) / 2;
  impl_->wnd =
      CreateWindowExW(exStyle, kClassName, L"Ashveil", style, x, y, w, h, nullptr, nullptr, inst, nullptr);
  if (!impl_->wnd) return;

  impl_->font.font =
      CreateFontW(-13, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                  CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"MS Sans Serif");
  impl_->boldFont.font =
      CreateFontW(-13, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                  CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"MS Sans Serif");
  HWND wnd = impl_->wnd;
  impl_->lMain = Child(wnd, L"STATIC", SS_LEFT, 115, 16, 252, 16, L"Ashveil", impl_->boldFont.font);
  impl_->iIcon = Child(wnd, L"STATIC", SS_ICON | SS_CENTERIMAGE, 115, 50, 40, 40, L"", nullptr);
  impl_->icon = static_cast<HICON>(LoadImageW(inst, L"MAINICON", IMAGE_ICON, 32, 32, LR_DEFAULTCOLOR));
  if (impl_->icon) SendMessageW(impl_->iIcon, STM_SETICON, reinterpret_cast<WPARAM>(impl_->icon), 0);
  impl_->lProgress = Child(wnd, L"STATIC", SS_LEFT, 153, 58, 198, 16, L"", impl_->font.font);
  impl_->bSep = Child(wnd, L"STATIC", SS_OWNERDRAW, 8, 104, 465, 9, L"", nullptr);
  impl_->lCopy =
      Child(wnd, L"STATIC", SS_LEFT | SS_NOPREFIX, 8, 117, 99, 16, Utf8ToWide(copyText), impl_->font.font);
  // LCopy sizes itself to its text, as an auto-sized label does.
  if (HDC dc = GetDC(impl_->lCopy)) {
    HGDIOBJ old = SelectObject(dc, impl_->font.font);
    SIZE sz = {};
    const std::wstring wide = Utf8ToWide(copyText);
    if (GetTextExtentPoint32W(dc, wide.c_str(), static_cast<int>(wide.size()), &sz) && sz.cx > 99)
      SetWindowPos(impl_->lCopy, nullptr, 0, 0, sz.cx, 16, SWP_NOMOVE | SWP_NOZORDER);
    SelectObject(dc, old);
    ReleaseDC(impl_->lCopy, dc);
  }
}

TFConsoleProgress::~TFConsoleProgress() {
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
  return impl_->wnd && IsWindowVisible(impl_->wnd);
}

void TFConsoleProgress::SetText(const std::string& text) {
  if (impl_->lProgress) SetWindowTextW(impl_->lProgress, Utf8ToWide(text).c_str());
}

void TFConsoleProgress::ProcessMessages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

namespace {
std::string WindowText(HWND w) {
  if (!w) return std::string();
  const int n = GetWindowTextLengthW(w);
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
