// The console run's progress window, created for real on the test display
// (run_on_display.py sets DISPLAY from ASHVEIL_XDISPLAY and saves screenshots).
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "UCMDLine.h"
#include "UConsoleProgress.h"
#include "UFileUtils.h"
#include "UProgramStart.h"
#include "URun.h"
#include "URunSettings.h"
#include "URunState.h"
#include "UTexts.h"
#include "TestDesktop_win.h"
#include "UThreads.h"

namespace ashveil {
namespace {

// An unset variable reads as empty, so callers need one test for both cases; building a
// std::string from a null pointer would be undefined.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Takes a UTF-8 path and empties a file that already exists. ASSERT_NE returns from this function
// alone, so after a failure the caller still runs on.
void TouchFile(const std::string& path) {
  HANDLE f = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE) << path;
  CloseHandle(f);
}

// What a part of the window is: its place in client coordinates and how it is made.
struct RPart {
  HWND wnd = nullptr;
  RECT rect = {};
  std::wstring cls;
  LONG style = 0;
};

BOOL CALLBACK AddPart(HWND w, LPARAM lp) {
  auto& v = *reinterpret_cast<std::vector<RPart>*>(lp);
  RPart p;
  p.wnd = w;
  GetWindowRect(w, &p.rect);
  // GetWindowRect answers in screen coordinates. The RECT is passed as two points and moved into
  // the parent's client area: with a client origin at (400, 300), a control at (515, 316) becomes
  // (115, 16), the form in which PartAt looks parts up.
  MapWindowPoints(HWND_DESKTOP, GetParent(w), reinterpret_cast<POINT*>(&p.rect), 2);
  wchar_t cls[64] = {};
  GetClassNameW(w, cls, 64);
  p.cls = cls;
  p.style = GetWindowLongW(w, GWL_STYLE);
  v.push_back(p);
  return TRUE;
}

// The enumeration finishes before EnumChildWindows returns, so handing out the address of a local
// vector is sound. It also descends into children of children, so a nested control would add to
// the count.
std::vector<RPart> Children(HWND parent) {
  std::vector<RPart> out;
  EnumChildWindows(parent, AddPart, reinterpret_cast<LPARAM>(&out));
  return out;
}

// Matches the top-left corner exactly and returns null if nothing is there, hence the ASSERT_TRUE
// before each use. The result points into `parts`, which must outlive it.
const RPart* PartAt(const std::vector<RPart>& parts, int x, int y) {
  for (const RPart& p : parts) {
    if (p.rect.left == x && p.rect.top == y) return &p;
  }
  return nullptr;
}

std::wstring TextOf(HWND w) {
  wchar_t buf[512] = {};
  // The 511 includes the terminating null, so longer texts are cut to 510 characters.
  SendMessageW(w, WM_GETTEXT, 511, reinterpret_cast<LPARAM>(buf));
  return buf;
}

LOGFONTW FontOf(HWND w) {
  LOGFONTW lf = {};
  // A control that was given no font answers null. The zeroed LOGFONTW then has weight 0 and no
  // face name, so it would pass a "not bold" check but fails the check of the face name.
  HFONT f = reinterpret_cast<HFONT>(SendMessageW(w, WM_GETFONT, 0, 0));
  if (f) GetObjectW(f, sizeof lf, &lf);
  return lf;
}

// The line LCopy shows in the program: version text, version, notice.
std::string CopyLine() {
  // Built from the text table in the current language, so LangIndex must be set before the call.
  return Txt(txtVersion) + " 1.0.3.77  " + Txt(txtNotice);
}

bool UseOwnDesktop() {
  // The static runs the switch once per process; later tests get the first result again, a failure
  // included.
  static const bool done = ashveil_tests::UseTestDesktop() != nullptr;
  return done;
}

class ProgressWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP leaves SetUp and the test body is not run, so no window is created without a
    // display.
    if (Env("ASHVEIL_XDISPLAY").empty() || Env("DISPLAY").empty())
      GTEST_SKIP() << "no display: run through run_on_display.py with ASHVEIL_XDISPLAY set";
    ASSERT_TRUE(UseOwnDesktop()) << GetLastError();
    SetMainThread();
    // StopRequested and LangIndex are globals that outlive a test. They are reset here and in
    // TearDown so that a close request or the Russian texts of one test don't leak into the next.
    StopRequested = false;
    LangIndex = 1;
  }
  void TearDown() override {
    StopRequested = false;
    LangIndex = 1;
  }

  // Lets the window paint, then has the wrapper save the screen. Returns the
  // wrapper's list of X windows ("" when no wrapper serves screenshots).
  std::string Screenshot(TFConsoleProgress& progress, const std::string& name) {
    std::string dir = Env("ASHVEIL_SHOTS");
    if (dir.empty()) return std::string();
    if (dir[0] == '/') {  // a Unix folder, seen from Wine's Z: drive
      // For example, "/tmp/shots" becomes "Z:\tmp\shots".
      dir = "Z:" + dir;
      for (char& c : dir)
        if (c == '/') c = '\\';
    }
    const std::string base = IncludeTrailingBackslash(dir) + name;
    // Twenty passes with 10 ms pauses give the window at least 200 ms to paint; its paint messages
    // are handled inside ProcessMessages, so sleeping alone would leave it undrawn.
    for (int i = 0; i < 20; ++i) {
      progress.ProcessMessages();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The handshake uses two files with the same base name: this one asks for the picture, and the
    // wrapper answers with ".done", whose content is the list of X windows.
    TouchFile(base + ".request");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!FileExists(base + ".done") && std::chrono::steady_clock::now() < deadline) {
      // Messages are still handled during the wait, so the window can repaint while the screen is
      // being saved.
      progress.ProcessMessages();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(FileExists(base + ".done")) << "no screenshot of " << name;
    return FileExists(base + ".done") ? ReadWholeFile(base + ".done") : std::string();
  }
};

TEST_F(ProgressWindow, SizesPartsAndTexts) {
  TFConsoleProgress progress(CopyLine());
  HWND wnd = static_cast<HWND>(progress.WindowHandle());
  ASSERT_TRUE(wnd && IsWindow(wnd));
  EXPECT_FALSE(IsWindowVisible(wnd)) << "hidden until shown";
  EXPECT_EQ(TextOf(wnd), L"Ashveil");

  const LONG style = GetWindowLongW(wnd, GWL_STYLE), ex = GetWindowLongW(wnd, GWL_EXSTYLE);
  EXPECT_TRUE(ex & WS_EX_TOOLWINDOW);
  // WS_CAPTION consists of two bits, WS_BORDER and WS_DLGFRAME. A plain non-zero test would accept
  // a window with just a border.
  EXPECT_EQ(style & WS_CAPTION, WS_CAPTION);
  EXPECT_TRUE(style & WS_SYSMENU) << "a close box";
  EXPECT_FALSE(style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME)) << "only a close box, fixed size";

  RECT client = {}, outer = {};
  GetClientRect(wnd, &client);
  EXPECT_EQ(client.right - client.left, 482);
  EXPECT_EQ(client.bottom - client.top, 144);
  GetWindowRect(wnd, &outer);
  const int screenW = GetSystemMetrics(SM_CXSCREEN), screenH = GetSystemMetrics(SM_CYSCREEN);
  // For a centred window left + right equals the screen width, which avoids halving. One pixel is
  // allowed for odd remainders: 487 wide on a 1024 screen may span 268 to 755, a sum of 1023.
  EXPECT_LE(std::abs((outer.left + outer.right) - screenW), 1) << "centred across";
  EXPECT_LE(std::abs((outer.top + outer.bottom) - screenH), 1) << "centred down";

  progress.SetText("Creating a visual-file... 12");
  const std::vector<RPart> parts = Children(wnd);
  EXPECT_EQ(parts.size(), 5u);

  const RPart* lMain = PartAt(parts, 115, 16);
  ASSERT_TRUE(lMain);
  EXPECT_EQ(lMain->rect.right - lMain->rect.left, 252);
  EXPECT_EQ(lMain->rect.bottom - lMain->rect.top, 16);
  EXPECT_EQ(TextOf(lMain->wnd), L"Ashveil");
  const LOGFONTW bold = FontOf(lMain->wnd);
  EXPECT_GE(bold.lfWeight, FW_BOLD);
  EXPECT_EQ(std::wstring(bold.lfFaceName), L"MS Sans Serif");
  // lfHeight is negative for a character height and positive for a cell height; abs accepts either
  // form.
  EXPECT_EQ(std::abs(bold.lfHeight), 13);

  const RPart* icon = PartAt(parts, 115, 50);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->rect.right - icon->rect.left, 40);
  EXPECT_EQ(icon->rect.bottom - icon->rect.top, 40);
  // The static control types are numbers in the low style bits, not separate flags, so they are
  // masked and compared as a whole.
  EXPECT_EQ(icon->style & SS_TYPEMASK, SS_ICON);
  HICON hicon = reinterpret_cast<HICON>(SendMessageW(icon->wnd, STM_GETICON, 0, 0));
  ASSERT_TRUE(hicon) << "the program's icon";
  ICONINFO info = {};
  ASSERT_TRUE(GetIconInfo(hicon, &info));
  BITMAP bm = {};
  // A monochrome icon has no colour bitmap. Its mask is then twice as high as the icon but equally
  // wide, so the width is what can be checked in both cases.
  GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bm, &bm);
  EXPECT_EQ(bm.bmWidth, 32);
  // GetIconInfo creates new bitmaps that the caller must delete; the icon itself still belongs to
  // the window.
  if (info.hbmColor) DeleteObject(info.hbmColor);
  if (info.hbmMask) DeleteObject(info.hbmMask);

  const RPart* lProgress = PartAt(parts, 153, 58);
  ASSERT_TRUE(lProgress);
  EXPECT_EQ(lProgress->rect.right - lProgress->rect.left, 198);
  EXPECT_EQ(lProgress->rect.bottom - lProgress->rect.top, 16);
  EXPECT_EQ(TextOf(lProgress->wnd), L"Creating a visual-file... 12");
  EXPECT_EQ(progress.ProgressText(), "Creating a visual-file... 12");
  const LOGFONTW normal = FontOf(lProgress->wnd);
  EXPECT_LT(normal.lfWeight, FW_BOLD);
  EXPECT_EQ(std::wstring(normal.lfFaceName), L"MS Sans Serif");

  const RPart* sep = PartAt(parts, 8, 104);
  ASSERT_TRUE(sep);
  EXPECT_EQ(sep->rect.right - sep->rect.left, 465);
  EXPECT_EQ(sep->rect.bottom - sep->rect.top, 9);
  EXPECT_EQ(TextOf(sep->wnd), L"");

  const RPart* lCopy = PartAt(parts, 8, 117);
  ASSERT_TRUE(lCopy);
  EXPECT_GE(lCopy->rect.right - lCopy->rect.left, 99) << "at least its designed width, grown to its text";
  EXPECT_LE(lCopy->rect.right, 482) << "the notice fits the window";
  EXPECT_EQ(lCopy->rect.bottom - lCopy->rect.top, 16);
  EXPECT_EQ(TextOf(lCopy->wnd), Utf8ToWide(CopyLine()));
  EXPECT_EQ(progress.CopyText(), CopyLine());

  progress.Show();
  EXPECT_TRUE(IsWindowVisible(wnd));
  EXPECT_TRUE(progress.Visible());
  const std::string xwindows = Screenshot(progress, "console_progress_en");
  {
    // The separator draws its line along the top of its box, nothing below.
    UpdateWindow(wnd);
    HDC dc = GetDC(wnd);
    // Both points lie inside the separator's box, which spans 8 to 473 across and 104 to 113 down:
    // the first on its top row, the second five rows lower.
    const COLORREF line = GetPixel(dc, 200, 104), below = GetPixel(dc, 200, 109);
    ReleaseDC(wnd, dc);
    EXPECT_NE(line, below);
    EXPECT_EQ(below, GetSysColor(COLOR_BTNFACE));
  }
  // The list is empty when no wrapper serves screenshots or when the wait ran out; in the latter
  // case Screenshot has already recorded the failure.
  if (!xwindows.empty()) {
    EXPECT_NE(xwindows.find("\"Ashveil\""), std::string::npos) << xwindows;
  }
  progress.Hide();
  EXPECT_FALSE(IsWindowVisible(wnd));
}

TEST_F(ProgressWindow, RussianTexts) {
  // Must come before CopyLine and the window, which take their texts in the language set at that
  // moment.
  LangIndex = 0;
  TFConsoleProgress progress(CopyLine());
  progress.SetText(Txt(txtCreatingVisual) + " 42");
  progress.Show();
  HWND wnd = static_cast<HWND>(progress.WindowHandle());
  const std::vector<RPart> parts = Children(wnd);
  const RPart* lProgress = PartAt(parts, 153, 58);
  const RPart* lCopy = PartAt(parts, 8, 117);
  ASSERT_TRUE(lProgress && lCopy);
  EXPECT_EQ(TextOf(lProgress->wnd), Utf8ToWide("Создание visual-файлов... 42"));
  EXPECT_EQ(TextOf(lCopy->wnd), Utf8ToWide(CopyLine()));
  // Compared as wide characters: six letters and the colon make 7, while the same text takes 13
  // bytes in UTF-8. The literal also checks the text table itself, which CopyLine alone would not.
  EXPECT_EQ(TextOf(lCopy->wnd).substr(0, 7), Utf8ToWide("Версия:"));
  Screenshot(progress, "console_progress_ru");
}

// A worker that reports being busy until a deadline, so a wait that misses
// the close request still ends (and the test fails instead of hanging).
struct TBusyWorker {
  std::chrono::steady_clock::time_point until;
  bool Finished() const { return std::chrono::steady_clock::now() >= until; }
  std::string ErrorText() const { return std::string(); }
};

std::vector<std::unique_ptr<TBusyWorker>> BusyFor(std::chrono::milliseconds ms) {
  std::vector<std::unique_ptr<TBusyWorker>> v;
  // The busy time runs from this call, not from the start of the wait.
  v.emplace_back(new TBusyWorker{std::chrono::steady_clock::now() + ms});
  return v;
}

TEST_F(ProgressWindow, CloseBoxStopsTheWait) {
  TFConsoleProgress progress(CopyLine());
  HWND wnd = static_cast<HWND>(progress.WindowHandle());
  progress.Show();

  // The close request is only seen when window messages are handled.
  PostMessageW(wnd, WM_CLOSE, 0, 0);
  // Posting just queues the message, so nothing may have changed yet.
  EXPECT_FALSE(StopRequested);
  progress.ProcessMessages();
  EXPECT_TRUE(StopRequested);
  EXPECT_FALSE(IsWindowVisible(wnd)) << "the window closes";

  // In the wait for workers: the first pass shows the count and handles the
  // close request, so the wait ends stopped at once, workers still busy.
  StopRequested = false;
  // The first close request hid the window, so it is shown again for the second round.
  progress.Show();
  PostMessageW(wnd, WM_CLOSE, 0, 0);
  auto workers = BusyFor(std::chrono::seconds(10));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForWorkers(workers, true, &progress), TRunResult::Stopped);
  // The worker stays busy for 10 seconds, so ending within 2 shows that the close request ended
  // the wait, not the worker.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_TRUE(workers[0]) << "a busy worker is not freed";
  EXPECT_EQ(progress.ProgressText(), Txt(txtCreatingVisual) + " " + std::to_string(ProcessedFiles));

  // Without counts (no-progress) the wait handles no window messages: the
  // request waits in the queue and the run completes.
  StopRequested = false;
  PostMessageW(wnd, WM_CLOSE, 0, 0);
  workers = BusyFor(std::chrono::milliseconds(300));
  EXPECT_EQ(WaitForWorkers(workers, false, &progress), TRunResult::Completed);
  EXPECT_FALSE(StopRequested);
  // The queued request was kept, not dropped: it takes effect as soon as messages are handled
  // again.
  progress.ProcessMessages();
  EXPECT_TRUE(StopRequested);
}

// A real message box of the program, closed by a timer that runs inside the
// box's own message loop; what owned it is kept.
HWND g_boxOwner = nullptr;
// Kept apart from g_boxOwner because a null owner is a valid answer and can't stand for "no box
// found".
bool g_boxFound = false;

BOOL CALLBACK FindBox(HWND w, LPARAM) {
  wchar_t cls[16] = {};
  GetClassNameW(w, cls, 16);
  // "#32770" is the system's window class for dialogs, message boxes included.
  if (wcscmp(cls, L"#32770") != 0) return TRUE;
  g_boxFound = true;
  g_boxOwner = GetWindow(w, GW_OWNER);
  // Acts as a press of OK. It is posted, so the box handles it in its own loop after this callback
  // has returned.
  PostMessageW(w, WM_COMMAND, IDOK, 0);
  return FALSE;
}

VOID CALLBACK CloseBoxTimer(HWND, UINT, UINT_PTR, DWORD) {
  // The timer can fire before the box exists, in which case the next tick searches again. Once a
  // box was found, further ticks do nothing, so OK is posted once.
  if (!g_boxFound) EnumThreadWindows(GetCurrentThreadId(), FindBox, 0);
}

HWND OwnerOfAMessage() {
  g_boxOwner = nullptr;
  g_boxFound = false;
  // Set before the box opens, because ShowAppMessage blocks until the box is closed. Without a
  // window the timer belongs to the thread and is dispatched by the box's loop; the system picks
  // its id, which KillTimer needs.
  const UINT_PTR timer = SetTimer(nullptr, 0, 50, CloseBoxTimer);
  ShowAppMessage("Ashveil test message");
  KillTimer(nullptr, timer);
  EXPECT_TRUE(g_boxFound) << "no message box seen";
  return g_boxOwner;
}

TEST_F(ProgressWindow, OwnsTheRunsMessagesWhileItShows) {
  EXPECT_EQ(OwnerOfAMessage(), nullptr) << "no window yet: a box of its own";
  HWND wnd = nullptr;
  {
    TFConsoleProgress progress(CopyLine());
    wnd = static_cast<HWND>(progress.WindowHandle());
    EXPECT_EQ(OwnerOfAMessage(), nullptr) << "a window never shown (no-progress) owns nothing";
    progress.Show();
    EXPECT_EQ(OwnerOfAMessage(), wnd);
    // A modal box disables its owner while it is open; an owner left disabled would no longer
    // accept the user's close click.
    EXPECT_TRUE(IsWindowEnabled(wnd)) << "the window is enabled again once the box closed";
    HWND other = nullptr;
    // join() both ends the thread and makes its write to `other` visible before it is checked.
    std::thread([&other] { other = static_cast<HWND>(MessageBoxOwner()); }).join();
    EXPECT_EQ(other, nullptr) << "not for a box of another thread";
    progress.Hide();  // the user closed it: the run goes on to its end
    EXPECT_EQ(OwnerOfAMessage(), nullptr);
    progress.Show();
    EXPECT_EQ(MessageBoxOwner(), wnd);
  }
  // The window was destroyed with `progress` at the end of the block above, so a box opened now
  // must not be given its stale handle.
  EXPECT_FALSE(IsWindow(wnd));
  EXPECT_EQ(MessageBoxOwner(), nullptr) << "the owner goes with its window";
}

}  // namespace
}  // namespace ashveil
