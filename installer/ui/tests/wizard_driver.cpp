// Drives the wizard of a running Ashveil.exe as a user would: it starts the
// program on a desktop of its own, finds the window's controls by their
// identifiers and works them with messages (BM_CLICK, WM_CHAR, key presses,
// clicks on the tree's check images); it reads texts back with WM_GETTEXT and
// closes the program's message boxes. Screenshots go through the request files
// of run_on_display.py.
//
//   wizard_driver <scenario> <lang 0|1> <program> [WorldOfTanks.exe path]
//
// Scenarios: install (every page, all six items, one colour typed; earlier
// files replaced), install-remove (the same, earlier model files removed), skip
// (choice 3 on the earlier-files page), exit (Exit during the model step),
// escape (Esc during the model step), early-exit (Exit handled between the Next
// click on the modification page and the first worker), keyboard (every page
// by keys alone: Enter, Tab, Shift+Tab, arrows; a quoted path; the focus after
// each page change, a message box and a switch to another window), wrongpath
// (the client's folder and a path without the client on page 1, then Esc),
// found (page 1 shows the client that the search found; Next on every page),
// console-message (the unattended run reports a missing client while its
// progress window shows), dpi (screenshots of both windows; the program is
// started a second time with options for the progress window), badoptions
// (the path argument holds options that do not parse: the error report, then
// the wizard). lang is the language the program must start in. Every message
// box seen must belong to the wizard (or the progress window).
// Exit code 0 when every check held; each failed check prints a line.
#include <windows.h>

#include <commctrl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TestDesktop_win.h"
#include "UFileUtils.h"
#include "UMain.h"
#include "UTexts.h"

namespace ashveil {
namespace {

int Failures = 0;
uint16_t Lang = 1;
DWORD Pid = 0;
HANDLE Process = nullptr;
std::string Scenario;

void Fail(const std::string& what) {
  std::printf("FAILED: %s\n", what.c_str());
  std::fflush(stdout);
  ++Failures;
}

void Check(bool ok, const std::string& what) {
  if (!ok) Fail(what);
}

std::wstring W(const std::string& s) {
  return Utf8ToWide(s);
}

std::string U(const std::wstring& s) {
  return WideToUtf8(s);
}

std::wstring TextOf(HWND w) {
  wchar_t buf[1024] = {};
  DWORD_PTR got = 0;
  SendMessageTimeoutW(w, WM_GETTEXT, 1023, reinterpret_cast<LPARAM>(buf), SMTO_NORMAL, 5000, &got);
  return buf;
}

void Sleep(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

struct RFind {
  DWORD pid;
  const wchar_t* cls;
  HWND found = nullptr;
};

BOOL CALLBACK FindTop(HWND w, LPARAM lp) {
  auto& f = *reinterpret_cast<RFind*>(lp);
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  wchar_t cls[64] = {};
  GetClassNameW(w, cls, 64);
  if (pid == f.pid && IsWindowVisible(w) && wcscmp(cls, f.cls) == 0) {
    f.found = w;
    return FALSE;
  }
  return TRUE;
}

HWND TopWindow(const wchar_t* cls) {
  RFind f{Pid, cls};
  EnumWindows(FindTop, reinterpret_cast<LPARAM>(&f));
  return f.found;
}

HWND Main = nullptr;
// The window that must own every message box of the program: the wizard, or
// the progress window of an unattended run.
HWND BoxOwner = nullptr;

struct RById {
  int id;
  HWND found;
};

BOOL CALLBACK FindById(HWND w, LPARAM lp) {
  auto& r = *reinterpret_cast<RById*>(lp);
  if (GetDlgCtrlID(w) == r.id) {
    r.found = w;
    return FALSE;
  }
  return TRUE;
}

HWND Ctl(int id) {
  RById r{id, nullptr};
  EnumChildWindows(Main, FindById, reinterpret_cast<LPARAM>(&r));
  return r.found;
}

BOOL CALLBACK AddStaticText(HWND w, LPARAM lp) {
  wchar_t cls[32] = {};
  GetClassNameW(w, cls, 32);
  if (_wcsicmp(cls, L"Static") == 0) *reinterpret_cast<std::wstring*>(lp) += TextOf(w);
  return TRUE;
}

// Texts of a message box of the program: all its static texts joined.
std::wstring BoxText(HWND box) {
  std::wstring all;
  EnumChildWindows(box, AddStaticText, reinterpret_cast<LPARAM>(&all));
  return all;
}

// Boxes asked to close: the close is posted, so a box may still stand, being
// torn down without its texts, while the next wait looks.
std::set<HWND> ClosedBoxes;
std::set<HWND> OwnerChecked;

// Every box of the program belongs to its window: no taskbar button of its
// own, never behind the window.
void CheckOwner(HWND box) {
  if (!BoxOwner || !OwnerChecked.insert(box).second) return;
  Check(GetWindow(box, GW_OWNER) == BoxOwner,
        "the message box \"" + U(BoxText(box)) + "\" belongs to the window");
}

void CloseBox(HWND box) {
  CheckOwner(box);
  ClosedBoxes.insert(box);
  PostMessageW(box, WM_COMMAND, IDOK, 0);
}

// Waits for cond, closing (and reporting) any message box the program shows
// meanwhile. False after the time-out.
bool WaitFor(const std::function<bool()>& cond, int seconds, const std::string& what,
             bool boxesAllowed = false) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    if (!boxesAllowed) {
      HWND box = TopWindow(L"#32770");
      if (box && !ClosedBoxes.count(box)) {
        Fail("unexpected message: " + U(BoxText(box)));
        CloseBox(box);
      }
    } else if (HWND box = TopWindow(L"#32770")) {
      CheckOwner(box);
    }
    if (WaitForSingleObject(Process, 0) == WAIT_OBJECT_0) break;
    Sleep(20);
  }
  if (cond()) return true;
  Fail("time-out waiting for " + what);
  return false;
}

std::string ShotsDir() {
  const char* v = std::getenv("ASHVEIL_SHOTS");
  std::string dir = v ? v : "";
  if (!dir.empty() && dir[0] == '/') {
    dir = "Z:" + dir;
    for (char& c : dir)
      if (c == '/') c = '\\';
  }
  return dir;
}

void Screenshot(const std::string& name) {
  const std::string dir = ShotsDir();
  if (dir.empty()) return;
  Sleep(300);  // let the program paint
  const std::string base = IncludeTrailingBackslash(dir) + name;
  HANDLE f = CreateFileW(W(base + ".request").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
  WaitFor([&] { return FileExists(base + ".done"); }, 60, "screenshot " + name, true);
}

int PageShown() {
  for (int p = 0; p < 6; ++p)
    if (IsWindowVisible(Ctl(idPage0 + p))) return p;
  return -1;
}

bool Visible(int id) {
  return IsWindowVisible(Ctl(id)) != FALSE;
}

void Click(int id) {
  PostMessageW(Ctl(id), BM_CLICK, 0, 0);
}

void ExpectText(int id, TTextEntry e, const char* what) {
  Check(TextOf(Ctl(id)) == W(Txt(e, Lang)),
        std::string(what) + ": \"" + U(TextOf(Ctl(id))) + "\" is not \"" + Txt(e, Lang) + "\"");
}

bool GoTo(int page) {
  return WaitFor([page] { return PageShown() == page; }, 120, "page " + std::to_string(page));
}

// Types into a colour box's edit field as the keyboard would.
HWND EditOf(int comboId) {
  // The combo box's own child (CB_GETCOMBOBOXINFO carries a pointer and does
  // not cross processes).
  return FindWindowExW(Ctl(comboId), nullptr, L"Edit", nullptr);
}

void Type(HWND edit, const std::wstring& keys) {
  for (wchar_t c : keys) {
    if (c == L'\r') {
      PostMessageW(edit, WM_KEYDOWN, VK_RETURN, 0x001C0001);
      PostMessageW(edit, WM_CHAR, 13, 0x001C0001);
      PostMessageW(edit, WM_KEYUP, VK_RETURN, 0xC01C0001);
    } else {
      PostMessageW(edit, WM_CHAR, c, 1);
    }
  }
  Sleep(200);
}

void SelectAll(HWND edit) {
  SendMessageW(edit, EM_SETSEL, 0, -1);
}

void SetClipboardText(const std::wstring& text) {
  if (!OpenClipboard(nullptr)) return Fail("clipboard cannot be opened");
  EmptyClipboard();
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
  memcpy(GlobalLock(h), text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  GlobalUnlock(h);
  SetClipboardData(CF_UNICODETEXT, h);
  CloseClipboard();
}

LRESULT NodeState(HTREEITEM item) {
  const LRESULT s =
      SendMessageW(Ctl(idTVModList), TVM_GETITEMSTATE, reinterpret_cast<WPARAM>(item), TVIS_STATEIMAGEMASK);
  return (s & TVIS_STATEIMAGEMASK) >> 12;
}

std::vector<HTREEITEM> Nodes() {
  HWND tree = Ctl(idTVModList);
  std::vector<HTREEITEM> out;
  for (HTREEITEM g = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0)); g;
       g = reinterpret_cast<HTREEITEM>(
           SendMessageW(tree, TVM_GETNEXTITEM, TVGN_NEXT, reinterpret_cast<LPARAM>(g)))) {
    out.push_back(g);
    for (HTREEITEM c = reinterpret_cast<HTREEITEM>(
             SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CHILD, reinterpret_cast<LPARAM>(g)));
         c; c = reinterpret_cast<HTREEITEM>(
                SendMessageW(tree, TVM_GETNEXTITEM, TVGN_NEXT, reinterpret_cast<LPARAM>(c))))
      out.push_back(c);
  }
  return out;
}

std::string TreeStates() {
  std::string s;
  for (HTREEITEM n : Nodes()) s += static_cast<char>('0' + NodeState(n));
  return s;
}

// A click on the check image of the node in row `row` (all nodes expanded):
// the image sits right of the lines and buttons of its level.
void ClickCheckImage(int row, int level) {
  HWND tree = Ctl(idTVModList);
  const int h = static_cast<int>(SendMessageW(tree, TVM_GETITEMHEIGHT, 0, 0));
  const int indent = static_cast<int>(SendMessageW(tree, TVM_GETINDENT, 0, 0));
  const int x = (level + 1) * indent + 6, y = row * h + h / 2;
  PostMessageW(tree, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, y));
  PostMessageW(tree, WM_LBUTTONUP, 0, MAKELPARAM(x, y));
  Sleep(200);
}

void PressSpaceOn(HTREEITEM node) {
  HWND tree = Ctl(idTVModList);
  SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(node));
  PostMessageW(tree, WM_KEYDOWN, VK_SPACE, 0x00390001);
  PostMessageW(tree, WM_CHAR, L' ', 0x00390001);
  PostMessageW(tree, WM_KEYUP, VK_SPACE, 0xC0390001);
  Sleep(200);
}

// -- keyboard and focus --------------------------------------------------

DWORD GuiThread() {
  return Main ? GetWindowThreadProcessId(Main, nullptr) : 0;
}

GUITHREADINFO GuiInfo() {
  GUITHREADINFO gti = {};
  gti.cbSize = sizeof gti;
  if (!GetGUIThreadInfo(GuiThread(), &gti)) gti = GUITHREADINFO{};
  return gti;
}

// The control with the keyboard focus, by identifier (the edit field of a
// colour box counts as the box); 0 for none, -1 for a window not of the wizard.
int FocusedId() {
  HWND f = GuiInfo().hwndFocus;
  if (!f) return 0;
  if (f == Main) return -1;
  wchar_t cls[32] = {};
  GetClassNameW(f, cls, 32);
  if (_wcsicmp(cls, L"Edit") == 0 && GetDlgCtrlID(GetParent(f)) >= idEColor1 &&
      GetDlgCtrlID(GetParent(f)) < idEColor1 + 6)
    f = GetParent(f);
  return IsChild(Main, f) ? GetDlgCtrlID(f) : -1;
}

std::string IdName(int id) {
  return std::to_string(id);
}

// Waits until the control has the focus; it must be shown and enabled.
bool ExpectFocus(int id, const std::string& what) {
  const bool ok = WaitFor([id] { return FocusedId() == id; }, 10,
                          what + ": focus on control " + IdName(id) + " (has " + IdName(FocusedId()) + ")");
  if (ok) {
    HWND f = GuiInfo().hwndFocus;
    Check(IsWindowVisible(f) && IsWindowEnabled(f), what + ": the focused control is shown and enabled");
  }
  return ok;
}

bool DrawnDefault(int id) {
  return (GetWindowLongW(Ctl(id), GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON;
}

// The window follows a focus change with its default button a moment later.
void ExpectDefault(int id, bool drawn, const std::string& what) {
  WaitFor([id, drawn] { return DrawnDefault(id) == drawn; }, 5,
          what + ": button " + IdName(id) + (drawn ? " drawn as the default" : " not drawn as the default"));
}

// A key pressed and released on the control with the focus, as the keyboard
// would send it there.
void Key(UINT vk, bool extended = false) {
  HWND target = GuiInfo().hwndFocus;
  if (!target) target = Main;
  const UINT scan = MapVirtualKeyW(vk, MAPVK_VK_TO_VSC);
  const LPARAM down = 1 | (static_cast<LPARAM>(scan) << 16) | (extended ? (1 << 24) : 0);
  PostMessageW(target, WM_KEYDOWN, vk, down);
  PostMessageW(target, WM_KEYUP, vk, down | (static_cast<LPARAM>(3) << 30));
}

// Shift+Tab: the dialog manager reads the Shift key's state, which posted
// messages do not carry, so the driver shares the program's input state for
// the moment of the key and holds Shift down in it.
void ShiftTab() {
  const DWORD me = GetCurrentThreadId(), gui = GuiThread();
  const int before = FocusedId();
  if (!AttachThreadInput(me, gui, TRUE)) return Fail("cannot share the input state for Shift+Tab");
  BYTE keys[256] = {};
  GetKeyboardState(keys);
  keys[VK_SHIFT] |= 0x80;
  keys[VK_LSHIFT] |= 0x80;
  SetKeyboardState(keys);
  Key(VK_TAB);
  WaitFor([before] { return FocusedId() != before; }, 5, "Shift+Tab to move the focus");
  keys[VK_SHIFT] &= 0x7F;
  keys[VK_LSHIFT] &= 0x7F;
  SetKeyboardState(keys);
  AttachThreadInput(me, gui, FALSE);
}

// Tab from control to control: the cycle of a page in the order the user
// sees them, ending where it began.
void CheckTabCycle(const std::vector<int>& ids, const std::string& what) {
  if (!ExpectFocus(ids.front(), what + ", start of the Tab cycle")) return;
  for (size_t i = 1; i <= ids.size(); ++i) {
    Key(VK_TAB);
    if (!ExpectFocus(ids[i % ids.size()], what + ", Tab " + std::to_string(i))) return;
    const int id = ids[i % ids.size()];
    if (id == idBBack || id == idBNext || id == idBCancel || id == idBChDir ||
        (id >= idBColor1 && id < idBColor1 + 6))
      ExpectDefault(id, true, what + ", the focused button");
  }
}

std::string Shot(const std::string& what) {
  return Scenario + "_" + (Lang == 0 ? "ru" : "en") + "_" + what;
}

// Checks every caption of the window against the text table of the language.
void CheckTexts() {
  ExpectText(idBBack, txtBack, "BBack");
  ExpectText(idBNext, txtNext, "BNext");
  ExpectText(idBCancel, txtExit, "BCancel");
  ExpectText(idLChLang, txtSelectLanguage, "LChLang");
  ExpectText(idLChDir, txtSpecifyPath, "LChDir");
  ExpectText(idBChDir, txtSelectFile, "BChDir");
  ExpectText(idLFileFound, txtModelFoldersFound, "LFileFound");
  ExpectText(idRGItem0, txtDeleteAll, "RGSelection 0");
  ExpectText(idRGItem0 + 3, txtSkipExtraction, "RGSelection 3");
  ExpectText(idLComment1, txtSelectionComment, "LComment1");
  ExpectText(idLCheckMods, txtSelectMods, "LCheckMods");
  ExpectText(idLComment2, txtModListComment, "LComment2");
  ExpectText(idLColor1 + 2, txtCT, "LColor3");
  ExpectText(idBColor1 + 5, txtSelectColour, "BColor6");
  ExpectText(idLComplete, txtSetupComplete, "LComplete");
  const std::wstring copy = TextOf(Ctl(idLCopy));
  Check(copy == W(Txt(txtVersion, Lang) + " 1.0.3.77  " + Txt(txtNotice, Lang)), "LCopy: " + U(copy));
  Check(SendMessageW(Ctl(idRGItem0 + 1), BM_GETCHECK, 0, 0) == BST_CHECKED, "RGSelection item 1 selected");
}

void ChangeLanguage(int index) {
  SendMessageW(Ctl(idCBChLang), CB_SETCURSEL, static_cast<WPARAM>(index), 0);
  // What the list sends its parent when the user picks an item.
  PostMessageW(Ctl(idPage0), WM_COMMAND, MAKEWPARAM(idCBChLang, CBN_SELCHANGE),
               reinterpret_cast<LPARAM>(Ctl(idCBChLang)));
  Lang = static_cast<uint16_t>(index);
  WaitFor([] { return TextOf(Ctl(idBNext)) == W(Txt(txtNext, Lang)); }, 10, "the language change");
}

void ThroughPathPage(const std::wstring& exe) {
  SetWindowTextW(Ctl(idEDir), exe.c_str());
  Click(idBNext);
}

// The keyboard scenario's other window (hidden until its turn).
HWND OtherWindow = nullptr;

// From the path page's Next to the modification page; the selection page,
// shown only when a client needs it, passed with Next.
bool PastSelection() {
  WaitFor([] { return PageShown() == pgModList || PageShown() == pgSelection; }, 60, "page 2 or 3");
  if (PageShown() == pgSelection) Click(idBNext);
  return GoTo(pgModList);
}

// From the first page to the modification page with the client at exe.
bool ToModList(const std::wstring& exe) {
  Click(idBNext);
  if (!GoTo(pgPath)) return false;
  ThroughPathPage(exe);
  return PastSelection();
}

bool StartProgram(const std::wstring& program, const std::wstring& args) {
  wchar_t desktopName[] = L"ashveil_tests";
  std::wstring command = L"\"" + program + L"\"" + (args.empty() ? L"" : L" " + args);
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.lpDesktop = desktopName;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return false;
  CloseHandle(pi.hThread);
  Process = pi.hProcess;
  Pid = pi.dwProcessId;
  return true;
}

// What a program that does not end shows: its windows with their classes,
// texts and pages, so that a message box left open or a page it stopped on
// is named in the failure.
// Callbacks of their own, not lambdas: on 32 bits a window enumeration
// callback is stdcall, which a lambda does not convert to.
BOOL CALLBACK DescribeChildWindow(HWND c, LPARAM) {
  if (!IsWindowVisible(c)) return TRUE;
  wchar_t cc[64] = {};
  GetClassNameW(c, cc, 64);
  std::printf("    %d %ls \"%ls\"%s\n", GetDlgCtrlID(c), cc, TextOf(c).c_str(),
              c == GuiInfo().hwndFocus ? " (focus)" : "");
  return TRUE;
}

BOOL CALLBACK DescribeProgramWindow(HWND w, LPARAM) {
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  if (pid != Pid) return TRUE;
  wchar_t cls[64] = {};
  GetClassNameW(w, cls, 64);
  std::printf("  window %ls \"%ls\"%s\n", cls, TextOf(w).c_str(), IsWindowVisible(w) ? "" : " (hidden)");
  EnumChildWindows(w, DescribeChildWindow, 0);
  return TRUE;
}

void DescribeProgramWindows() {
  EnumWindows(DescribeProgramWindow, 0);
  std::fflush(stdout);
}

int EndProgram(int seconds) {
  if (WaitForSingleObject(Process, static_cast<DWORD>(seconds) * 1000) != WAIT_OBJECT_0) {
    Fail("the program did not end");
    DescribeProgramWindows();
    TerminateProcess(Process, 99);
    WaitForSingleObject(Process, 5000);
  }
  DWORD code = 0;
  GetExitCodeProcess(Process, &code);
  CloseHandle(Process);
  std::printf("program exit %lu\n", code);
  return static_cast<int>(code);
}

void ScenarioInstall(const std::wstring& exe) {
  CheckTexts();
  Check(!Visible(idBBack) && Visible(idBNext), "page 0: Back hidden, Next shown");
  Check(SendMessageW(Ctl(idCBChLang), CB_GETCURSEL, 0, 0) == Lang, "the language list shows the language");
  Screenshot(Shot("page0"));
  // Both languages once, back to the one of the run: every caption follows.
  const uint16_t start = Lang;
  ChangeLanguage(1 - start);
  CheckTexts();
  ChangeLanguage(start);
  CheckTexts();

  Click(idBNext);
  if (!GoTo(pgPath)) return;
  Check(Visible(idBBack), "page 1: Back shown");
  ExpectFocus(idEDir, "page 1");
  Screenshot(Shot("page1"));
  Click(idBBack);
  if (!GoTo(pgLang)) return;
  Check(!Visible(idBBack), "back on page 0: Back hidden");
  ExpectFocus(idCBChLang, "back on page 0 (Back, clicked, is hidden)");
  Click(idBNext);
  if (!GoTo(pgPath)) return;
  ThroughPathPage(exe);
  if (!GoTo(pgSelection)) return;
  ExpectFocus(idRGItem0 + 1, "page 2");
  Screenshot(Shot("page2"));
  Click(idBBack);  // pages 2 and 3 go back to the path
  if (!GoTo(pgPath)) return;
  ThroughPathPage(exe);
  if (!GoTo(pgSelection)) return;
  // install: item 1, replace files of the same names; install-remove: item 0.
  if (Scenario == "install-remove") {
    Click(idRGItem0);
    Sleep(200);
  }
  Click(idBNext);
  if (!GoTo(pgModList)) return;
  Check(IsWindowEnabled(Ctl(idRGItem0)) && !Visible(idPDelete),
        "after the removal: choices enabled, panel hidden");
  ExpectFocus(idTVModList, "page 3");
  // The tree's indent follows the DPI (96 here); its check images are drawn
  // again for new system colours or a new theme, the states kept.
  HWND treeWnd = Ctl(idTVModList);
  Check(SendMessageW(treeWnd, TVM_GETINDENT, 0, 0) == 22, "tree indent 22 at 96 DPI");
  for (UINT change : {static_cast<UINT>(WM_SYSCOLORCHANGE), static_cast<UINT>(WM_THEMECHANGED)}) {
    const LRESULT before = SendMessageW(treeWnd, TVM_GETIMAGELIST, TVSIL_STATE, 0);
    SendMessageW(Main, change, 0, 0);
    const LRESULT after = SendMessageW(treeWnd, TVM_GETIMAGELIST, TVSIL_STATE, 0);
    Check(after != 0 && after != before, "check images made again after message " + std::to_string(change));
  }

  // The tree: fully checked; a click on an item's image and the space bar.
  const std::vector<HTREEITEM> nodes = Nodes();
  Check(nodes.size() == 9, "nine tree nodes");
  Check(TreeStates() == "222222222", "tree starts fully checked: " + TreeStates());
  ClickCheckImage(2, 1);  // node 2 (inside surface)
  Check(TreeStates() == "321222222", "a click unchecks an item, its group partly: " + TreeStates());
  Screenshot(Shot("page3"));
  if (nodes.size() == 9) PressSpaceOn(nodes[0]);
  Check(TreeStates() == "222222222", "space on a partly checked group checks it all: " + TreeStates());
  ClickCheckImage(4, 0);  // group MapTanks
  Check(TreeStates() == "222211222", "a group click takes its item along: " + TreeStates());
  if (nodes.size() == 9) PressSpaceOn(nodes[5]);
  Check(TreeStates() == "222222222", "the item takes its group along: " + TreeStates());

  Click(idBNext);
  // The model step's panel: a run that makes its package lists on the way
  // shows the reading of the packages there; each such text is printed.
  std::set<std::wstring> reading;
  const auto sample = [&reading] {
    if (!Visible(idPCreate)) return;
    const std::wstring t = TextOf(Ctl(idPCreate));
    if (t.rfind(L"Reading packages: ", 0) == 0 && reading.insert(t).second)
      std::printf("model step shows: %s\n", U(t).c_str());
  };
  WaitFor([&sample] { sample(); return !Visible(idBNext); }, 20, "the model step to start");
  Check(!Visible(idBBack), "model step: Back hidden");
  WaitFor([&sample] { sample(); return PageShown() == pgColor; }, 120, "page " + std::to_string(pgColor));
  if (!GoTo(pgColor)) return;
  Check(!Visible(idBBack) && Visible(idBNext), "page 4: Back hidden, Next shown");
  ExpectFocus(idEColor1, "page 4");
  for (int r = 0; r < 6; ++r) {
    Check(SendMessageW(Ctl(idCBColor1 + r), BM_GETCHECK, 0, 0) == BST_CHECKED,
          "row ticked " + std::to_string(r + 1));
    Check(!IsWindowEnabled(Ctl(idCBColor1 + r)), "check box never enabled");
    Check(IsWindowEnabled(Ctl(idEColor1 + r)) && IsWindowEnabled(Ctl(idBColor1 + r)), "row enabled");
  }
  // Row 2: the key filter, Enter, the paste filter; then the colour to keep.
  HWND edit = EditOf(idEColor1 + 1);
  SelectAll(edit);
  Type(edit, L"12g5z-\r");
  Check(TextOf(Ctl(idEColor1 + 1)) ==
            L"#25000"
            L"0",
        "typed 12g5z- and Enter: " + U(TextOf(edit)));
  SetClipboardText(L"abc-12xyz");
  SelectAll(edit);
  PostMessageW(edit, WM_CHAR, 22, 1);  // Ctrl+V
  Sleep(300);
  Check(TextOf(edit) == L"ABC0120", "pasted abc-12xyz: " + U(TextOf(edit)));
  SelectAll(edit);
  Type(edit, L"#123456\r");
  Check(TextOf(edit) == L"#123456", "typed #123456: " + U(TextOf(edit)));
  // Row 6: text typed without Enter does not change the texture.
  HWND edit6 = EditOf(idEColor1 + 5);
  SelectAll(edit6);
  Type(edit6, L"#000000");
  Screenshot(Shot("page4"));

  Click(idBNext);
  if (!GoTo(pgComplete)) return;
  Check(Visible(idBBack) && !Visible(idBNext), "page 5: Back shown, Next hidden");
  ExpectFocus(idBCancel, "page 5 (Next, clicked, is hidden)");
  Screenshot(Shot("page5"));
  Click(idBBack);
  if (!GoTo(pgColor)) return;
  Check(!Visible(idBBack) && Visible(idBNext), "back on page 4: Back hidden, Next shown");
  Click(idBNext);
  if (!GoTo(pgComplete)) return;
  Click(idBCancel);
}

void ScenarioSkip(const std::wstring& exe) {
  Click(idBNext);
  if (!GoTo(pgPath)) return;
  ThroughPathPage(exe);
  if (!GoTo(pgSelection)) return;
  Click(idRGItem0 + 3);
  Sleep(200);
  Click(idBNext);
  if (!GoTo(pgColor)) return;
  Check(!Visible(idBBack), "choice 3: Back hidden");
  for (int r = 0; r < 6; ++r) {
    const bool want = r == 3;  // only content\tank_map.dds exists
    Check((SendMessageW(Ctl(idCBColor1 + r), BM_GETCHECK, 0, 0) == BST_CHECKED) == want,
          "row " + std::to_string(r + 1) + " ticked only where its texture exists");
    for (int base : {idLColor1, idPColor1, idEColor1, idBColor1})
      Check((IsWindowEnabled(Ctl(base + r)) != FALSE) == want, "row " + std::to_string(r + 1) + " enabling");
  }
  // A list item picked: #DD7744 becomes row 4's colour.
  SendMessageW(Ctl(idEColor1 + 3), CB_SETCURSEL, 1, 0);
  PostMessageW(Ctl(idPage0 + pgColor), WM_COMMAND, MAKEWPARAM(idEColor1 + 3, CBN_SELCHANGE),
               reinterpret_cast<LPARAM>(Ctl(idEColor1 + 3)));
  Sleep(300);
  Check(TextOf(Ctl(idEColor1 + 3)) == L"#DD7744", "picked item shown");
  Screenshot(Shot("page4"));
  Click(idBNext);
  if (!GoTo(pgComplete)) return;
  Click(idBCancel);
}

// The package form: ticked below the tree; the colour page passed twice,
// the second time with row 2 at #123456 (the colours the package keeps).
void ScenarioWotmod(const std::wstring& exe) {
  if (!ToModList(exe)) return;
  Check(SendMessageW(Ctl(idCBWotmod), BM_GETCHECK, 0, 0) == BST_UNCHECKED, "the package form is off by default");
  Check(IsWindowEnabled(Ctl(idCBWotmod)) != FALSE, "the package form can be chosen");
  Click(idCBWotmod);
  Sleep(300);
  Check(SendMessageW(Ctl(idCBWotmod), BM_GETCHECK, 0, 0) == BST_CHECKED, "a click ticks the package form");
  Click(idBNext);
  if (!GoTo(pgColor)) return;
  Check(IsWindowEnabled(Ctl(idCBWotmod)) == FALSE, "the form is fixed once the model step ran");
  HWND edit = EditOf(idEColor1 + 1);
  SelectAll(edit);
  Type(edit, L"#654321\r");
  Click(idBNext);
  if (!GoTo(pgComplete)) return;
  Click(idBBack);
  if (!GoTo(pgColor)) return;
  SelectAll(edit);
  Type(edit, L"#123456\r");
  Check(TextOf(edit) == L"#123456", "typed #123456: " + U(TextOf(edit)));
  Click(idBNext);
  if (!GoTo(pgComplete)) return;
  Click(idBCancel);
}

void ScenarioExit(const std::wstring& exe, bool escape) {
  if (!ToModList(exe)) return;
  Click(idBNext);
  // The count text: "Creating a visual-file... N" with N above 0.
  WaitFor(
      [] {
        const std::wstring t = TextOf(Ctl(idPCreate));
        return Visible(idPCreate) && !t.empty() && iswdigit(t.back()) && t.back() != L'0';
      },
      120, "the count of the model step");
  ExpectFocus(idBCancel, "model step (Next is hidden, the tree disabled)");
  Screenshot(Shot("modelstep"));
  if (escape)
    Key(VK_ESCAPE);
  else
    Click(idBCancel);
}

// Exit handled in the model step's first look at the window messages, before
// any worker: the program stops with nothing started.
void ScenarioEarlyExit(const std::wstring& exe) {
  if (!ToModList(exe)) return;
  // Both clicks wait in the queue together: the program is held meanwhile,
  // so Next's handler finds Exit's click in its first message pump.
  HANDLE t = OpenThread(THREAD_SUSPEND_RESUME, FALSE, GuiThread());
  if (!t) return Fail("cannot hold the program's thread");
  if (SuspendThread(t) == static_cast<DWORD>(-1)) Fail("SuspendThread");
  Click(idBNext);
  Click(idBCancel);
  ResumeThread(t);
  CloseHandle(t);
}

// The whole wizard by keys alone: Enter on the focused control advances as
// Next does, Tab and Shift+Tab go round every page in order, the arrows pick
// a choice, and the focus is on the page's first control after every change.
void ScenarioKeyboard(const std::wstring& exe) {
  // Page 0: the language list; Enter goes on.
  if (!ExpectFocus(idCBChLang, "page 0")) return;
  ExpectDefault(idBNext, true, "page 0");
  ExpectDefault(idBCancel, false, "page 0");
  CheckTabCycle({idCBChLang, idBNext, idBCancel}, "page 0");
  Key(VK_RETURN);
  if (!GoTo(pgPath)) return;

  // Page 1: the path box. The client's path as Explorer copies it, in quotes.
  if (!ExpectFocus(idEDir, "page 1")) return;
  CheckTabCycle({idEDir, idBChDir, idBBack, idBNext, idBCancel}, "page 1");
  ExpectDefault(idBNext, true, "page 1, back in the path box");
  ExpectDefault(idBChDir, false, "page 1, back in the path box");
  SetWindowTextW(Ctl(idEDir), (L"\"" + exe + L"\"").c_str());
  Key(VK_RETURN);
  if (!GoTo(pgSelection)) return;
  Check(TextOf(Ctl(idEDir)) == exe,
        "the quoted path was taken without its quotes: " + U(TextOf(Ctl(idEDir))));

  // Page 2: the selected choice; the arrows move it (Russian: remove, up;
  // English: ignore, down).
  if (!ExpectFocus(idRGItem0 + 1, "page 2")) return;
  CheckTabCycle({idRGItem0 + 1, idBBack, idBNext, idBCancel}, "page 2");
  const int choice = Lang == 0 ? 0 : 2;
  Key(Lang == 0 ? VK_UP : VK_DOWN, true);
  ExpectFocus(idRGItem0 + choice, "page 2 after an arrow key");
  Check(SendMessageW(Ctl(idRGItem0 + choice), BM_GETCHECK, 0, 0) == BST_CHECKED,
        "the arrow selects the choice");
  CheckTabCycle({idRGItem0 + choice, idBBack, idBNext, idBCancel},
                "page 2, Tab enters at the selected choice");
  Key(VK_RETURN);
  if (!GoTo(pgModList)) return;

  // Page 3: the tree; Enter starts the model step, where Exit takes the keyboard.
  if (!ExpectFocus(idTVModList, "page 3")) return;
  CheckTabCycle({idTVModList, idCBWotmod, idBBack, idBNext, idBCancel}, "page 3");
  Check(SendMessageW(Ctl(idCBWotmod), BM_GETCHECK, 0, 0) == BST_UNCHECKED, "the package form is off by default");
  Key(VK_RETURN);
  WaitFor([] { return !Visible(idBNext) || PageShown() == pgColor; }, 20, "the model step to start");
  if (PageShown() == pgModList) ExpectFocus(idBCancel, "model step");
  // A package list names a package the client lacks (English run): the
  // worker's report belongs to the wizard, and the focus comes back where it
  // was once it closes.
  if (Lang == 1) {
    HWND box = nullptr;
    WaitFor([&box] { return (box = TopWindow(L"#32770")) != nullptr; }, 120, "the package's report", true);
    if (box) {
      Check(BoxText(box).find(W(Txt(txtPkgError, Lang))) != std::wstring::npos,
            "message: " + U(BoxText(box)));
      CloseBox(box);
      WaitFor([] { return FocusedId() == idBCancel || PageShown() == pgColor; }, 10,
              "the focus back on Exit after the message");
    }
  }
  if (!GoTo(pgColor)) return;

  // Page 4: the first colour box keeps its Enter; Tab and Shift+Tab leave
  // every box for its button and come back.
  if (!ExpectFocus(idEColor1, "page 4")) return;
  HWND edit2 = EditOf(idEColor1 + 1);
  for (int r = 0; r < 6; ++r) {
    if (!ExpectFocus(idEColor1 + r, "page 4, row " + std::to_string(r + 1))) return;
    if (r == 1) {
      SelectAll(edit2);
      Type(edit2, L"00ff00\r");  // the typed "0" in front becomes the hash sign
      Check(TextOf(edit2) == L"#0FF000", "row 2 after Enter: " + U(TextOf(edit2)));
      Check(PageShown() == pgColor, "Enter in a colour box stays on the page");
      SelectAll(edit2);
      Type(edit2, L"#00FF00\r");
    }
    Key(VK_TAB);
    if (!ExpectFocus(idBColor1 + r, "Tab from colour box " + std::to_string(r + 1))) return;
    ExpectDefault(idBColor1 + r, true, "the focused Select... button");
    ExpectDefault(idBNext, false, "a Select... button has the focus");
    ShiftTab();
    if (!ExpectFocus(idEColor1 + r, "Shift+Tab back to colour box " + std::to_string(r + 1))) return;
    ExpectDefault(idBNext, true, "back in the colour box");
    Key(VK_TAB);
    if (!ExpectFocus(idBColor1 + r, "Tab again from colour box " + std::to_string(r + 1))) return;
    if (r == 2) {
      // Away to another window and back: the focus comes back to this button.
      // (The other window stays until the end: its going would move the
      // activation again.)
      HWND other = OtherWindow;
      ShowWindow(other, SW_SHOWNA);
      SetForegroundWindow(other);
      WaitFor([] { return GuiInfo().hwndActive != Main; }, 10, "the wizard to lose the activation");
      SetForegroundWindow(Main);
      WaitFor([] { return GuiInfo().hwndActive == Main; }, 10, "the wizard to be active again");
      ExpectFocus(idBColor1 + r, "after switching back to the wizard");
    }
    if (r < 5) Key(VK_TAB);
  }
  Key(VK_TAB);
  if (!ExpectFocus(idBNext, "Tab from the last row")) return;
  Key(VK_RETURN);
  if (!GoTo(pgComplete)) return;

  // Page 5: Exit has the focus and is the default; Enter ends the program.
  if (!ExpectFocus(idBCancel, "page 5")) return;
  ExpectDefault(idBCancel, true, "page 5");
  CheckTabCycle({idBCancel, idBBack}, "page 5");
  Key(VK_RETURN);
}

// The client installed by today's launcher or by Steam: the path page shows
// it as found, and Next on every page installs all six items with the
// colours the wizard offers.
void ScenarioFound(const std::wstring& exe) {
  Click(idBNext);
  if (!GoTo(pgPath)) return;
  Check(TextOf(Ctl(idEDir)) == exe, "the client found: " + U(TextOf(Ctl(idEDir))));
  Screenshot(Shot("page1"));
  Click(idBNext);
  if (!PastSelection()) return;
  Check(TreeStates() == "222222222", "every item checked: " + TreeStates());
  Click(idBNext);
  WaitFor([] { return !Visible(idBNext); }, 20, "the model step to start");
  if (!GoTo(pgColor)) return;
  // Next shows again once the page is ready for it.
  if (!WaitFor([] { return Visible(idBNext) && IsWindowEnabled(Ctl(idBNext)); }, 60, "Next on page 4")) return;
  Screenshot(Shot("page4"));
  Click(idBNext);
  if (!GoTo(pgComplete)) return;
  Click(idBCancel);
}

// exe: the client's WorldOfTanks.exe. Its folder (in quotes) and a path
// without the file are refused; Esc then closes the window.
void ScenarioWrongPath(const std::wstring& exe) {
  Click(idBNext);
  if (!GoTo(pgPath)) return;
  const std::wstring folder = exe.substr(0, exe.find_last_of(L'\\'));
  const std::wstring tries[] = {L"\"" + folder + L"\"", folder + L"\\nothing here\\WorldOfTanks.exe"};
  for (const std::wstring& path : tries) {
    if (!ExpectFocus(idEDir, "page 1")) return;
    SetWindowTextW(Ctl(idEDir), path.c_str());
    Key(VK_RETURN);
    HWND box = nullptr;
    WaitFor([&box] { return (box = TopWindow(L"#32770")) != nullptr; }, 30, "the message box", true);
    if (!box) return;
    Check(TextOf(box) == L"Ashveil", "message caption: " + U(TextOf(box)));
    Check(BoxText(box).find(W(Txt(txtExeNotFound, Lang))) != std::wstring::npos,
          U(path) + ": message: " + U(BoxText(box)));
    Check(!IsWindowEnabled(Main), "the wizard waits for its message");
    Screenshot(Shot("message"));
    CloseBox(box);
    WaitFor([] { return TopWindow(L"#32770") == nullptr; }, 10, "the message box to close", true);
    ExpectFocus(idEDir, "after the message");
    Check(PageShown() == pgPath, "the page stays after the message");
    Check(TextOf(Ctl(idEDir)) == path, "the path stays");
  }
  Key(VK_ESCAPE);
}

}  // namespace
}  // namespace ashveil

int wmain(int argc, wchar_t** argv) {
  using namespace ashveil;
  if (argc < 4) {
    std::fprintf(stderr, "usage: wizard_driver <scenario> <lang 0|1> <program> [exe path]\n");
    return 4;
  }
  Scenario = U(argv[1]);
  Lang = static_cast<uint16_t>(_wtoi(argv[2]));
  const std::wstring program = argv[3];
  const std::wstring exe = argc > 4 ? argv[4] : L"";
  HDESK desk = ashveil_tests::UseTestDesktop();
  if (!desk) {
    std::printf("cannot use a desktop of our own: error %lu\n", GetLastError());
    return 4;
  }
  if (Scenario == "keyboard") {
    // The window to switch to, made before anything else: under Wine a
    // process now and then gets no display driver at its first window (and
    // then never), which the caller takes as a start to try once more.
    OtherWindow = CreateWindowExW(0, L"STATIC", L"other", WS_POPUP, 0, 0, 50, 50, nullptr, nullptr, nullptr, nullptr);
    if (!OtherWindow) {
      std::printf("no display driver: cannot make a window of our own\n");
      return 5;
    }
  }
  if (Scenario == "console-message") {
    // A folder without the client: the unattended run reports it while its
    // progress window shows, and the report belongs to that window.
    const std::wstring folder = exe.substr(0, exe.find_last_of(L'\\')) + L"\\nothing here";
    if (!StartProgram(program, L"--wot-path=\"" + folder + L"\" --DPT-mod=#FF0000")) return 4;
    HWND box = nullptr;
    WaitFor([&box] { return (box = TopWindow(L"#32770")) != nullptr; }, 60, "the report", true);
    BoxOwner = TopWindow(L"TFConsoleProgress");
    Check(BoxOwner != nullptr, "the progress window shows");
    if (box) {
      const std::wstring text = BoxText(box);
      Check(text.find(W(Txt(txtExeNotFound, Lang))) != std::wstring::npos ||
                text.find(W(Txt(txtClientInfoFailed, Lang))) != std::wstring::npos,
            "report: " + U(text));
      Screenshot(Shot("report"));
      CloseBox(box);
    }
    EndProgram(120);
    std::printf("%s: %d failed check(s)\n", Scenario.c_str(), Failures);
    return Failures ? 1 : 0;
  }
  if (Scenario == "dpi") {
    // The progress window: a run of many packages, shown while it lasts.
    const std::wstring folder = exe.substr(0, exe.find_last_of(L'\\'));
    if (!StartProgram(program, L"--wot-path=\"" + folder + L"\" --DPT-mod=#FF0000")) return 4;
    HWND progress = nullptr;
    WaitFor([&progress] { return (progress = TopWindow(L"TFConsoleProgress")) != nullptr; }, 60,
            "the progress window");
    if (progress) {
      RECT r;
      GetClientRect(progress, &r);
      std::printf("progress client %ld x %ld\n", r.right, r.bottom);
      Screenshot(Shot("progress"));
      PostMessageW(progress, WM_CLOSE, 0, 0);
    }
    EndProgram(120);
  }
  // Options that do not parse: their error report first, then the wizard.
  const bool badOptions = Scenario == "badoptions";
  if (!StartProgram(program, badOptions ? exe : L"")) {
    std::printf("cannot start the program: error %lu\n", GetLastError());
    return 4;
  }
  if (badOptions) {
    HWND box = nullptr;
    WaitFor([&box] { return (box = TopWindow(L"#32770")) != nullptr; }, 60, "the parse error report", true);
    if (box) {
      Check(BoxText(box).find(L"Parse error at this position: ") != std::wstring::npos,
            "parse error report: " + U(BoxText(box)));
      Screenshot(Shot("report"));
      CloseBox(box);
    }
  }
  WaitFor([] { return (Main = TopWindow(kMainClassName)) != nullptr; }, 60, "the wizard window");
  BoxOwner = Main;
  if (Main) {
    RECT r;
    GetClientRect(Main, &r);
    std::printf("wizard client %ld x %ld\n", r.right, r.bottom);
    const LONG style = GetWindowLongW(Main, GWL_STYLE);
    Check((style & WS_MINIMIZEBOX) && (style & WS_SYSMENU) && !(style & WS_MAXIMIZEBOX),
          "minimize and close boxes, no maximize box");
    if (Scenario == "install" || Scenario == "install-remove")
      ScenarioInstall(exe);
    else if (Scenario == "skip")
      ScenarioSkip(exe);
    else if (Scenario == "wotmod")
      ScenarioWotmod(exe);
    else if (Scenario == "exit" || Scenario == "escape")
      ScenarioExit(exe, Scenario == "escape");
    else if (Scenario == "early-exit")
      ScenarioEarlyExit(exe);
    else if (Scenario == "keyboard")
      ScenarioKeyboard(exe);
    else if (Scenario == "wrongpath")
      ScenarioWrongPath(exe);
    else if (Scenario == "found")
      ScenarioFound(exe);
    else if (badOptions) {
      Check(PageShown() == pgLang, "the wizard opens on its first page");
      Click(idBCancel);
    } else if (Scenario == "dpi") {
      const LRESULT indent = SendMessageW(Ctl(idTVModList), TVM_GETINDENT, 0, 0);
      Check(indent == 33, "tree indent at 144 DPI: " + std::to_string(indent));
      Screenshot(Shot("page0"));
      ShowWindow(Ctl(idPage0), SW_HIDE);  // the colour page, the fullest, for the picture only
      ShowWindow(Ctl(idPage0 + pgColor), SW_SHOW);
      Screenshot(Shot("page4"));
      Click(idBCancel);
    } else
      Fail("unknown scenario");
  }
  const int code = EndProgram(120);
  Check(code == 0, "exit code 0");
  std::printf("%s: %d failed check(s)\n", Scenario.c_str(), Failures);
  return Failures ? 1 : 0;
}
