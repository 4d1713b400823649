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
// wrongpath (a path without the client on page 1), dpi (screenshots of both
// windows; the program is started a second time with options for the progress
// window), badoptions (the path argument holds options that do not parse: the
// error report, then the wizard). lang is the language the program must start in.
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

void CloseBox(HWND box) {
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

int EndProgram(int seconds) {
  if (WaitForSingleObject(Process, static_cast<DWORD>(seconds) * 1000) != WAIT_OBJECT_0) {
    Fail("the program did not end");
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
  Screenshot(Shot("page1"));
  Click(idBBack);
  if (!GoTo(pgLang)) return;
  Check(!Visible(idBBack), "back on page 0: Back hidden");
  Click(idBNext);
  if (!GoTo(pgPath)) return;
  ThroughPathPage(exe);
  if (!GoTo(pgSelection)) return;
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
  WaitFor([] { return !Visible(idBNext); }, 20, "the model step to start");
  Check(!Visible(idBBack), "model step: Back hidden");
  if (!GoTo(pgColor)) return;
  Check(!Visible(idBBack) && Visible(idBNext), "page 4: Back hidden, Next shown");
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

void ScenarioExit(const std::wstring& exe) {
  Click(idBNext);
  if (!GoTo(pgPath)) return;
  ThroughPathPage(exe);
  WaitFor([] { return PageShown() == pgModList || PageShown() == pgSelection; }, 60, "page 2 or 3");
  if (PageShown() == pgSelection) Click(idBNext);
  if (!GoTo(pgModList)) return;
  Click(idBNext);
  // The count text: "Creating a visual-file... N" with N above 0.
  WaitFor(
      [] {
        const std::wstring t = TextOf(Ctl(idPCreate));
        return Visible(idPCreate) && !t.empty() && iswdigit(t.back()) && t.back() != L'0';
      },
      120, "the count of the model step");
  Screenshot(Shot("modelstep"));
  Click(idBCancel);
}

void ScenarioWrongPath(const std::wstring& exe) {
  Click(idBNext);
  if (!GoTo(pgPath)) return;
  ThroughPathPage(exe);
  HWND box = nullptr;
  WaitFor([&box] { return (box = TopWindow(L"#32770")) != nullptr; }, 30, "the message box", true);
  if (!box) return;
  Check(TextOf(box) == L"Ashveil", "message caption: " + U(TextOf(box)));
  Check(BoxText(box).find(W(Txt(txtExeNotFound, Lang))) != std::wstring::npos, "message: " + U(BoxText(box)));
  Screenshot(Shot("message"));
  CloseBox(box);
  WaitFor([] { return TopWindow(L"#32770") == nullptr; }, 10, "the message box to close", true);
  Sleep(200);
  Check(PageShown() == pgPath, "the page stays after the message");
  Check(TextOf(Ctl(idEDir)) == exe, "the path stays");
  Click(idBCancel);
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
  wchar_t desktopName[] = L"ashveil_tests";
  HDESK desk = CreateDesktopW(desktopName, nullptr, nullptr, 0, GENERIC_ALL, nullptr);
  if (!desk || !SetThreadDesktop(desk)) {
    std::printf("cannot use a desktop of our own: error %lu\n", GetLastError());
    return 4;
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
    else if (Scenario == "exit")
      ScenarioExit(exe);
    else if (Scenario == "wrongpath")
      ScenarioWrongPath(exe);
    else if (badOptions) {
      Check(PageShown() == pgLang, "the wizard opens on its first page");
      Click(idBCancel);
    } else if (Scenario == "dpi") {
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
