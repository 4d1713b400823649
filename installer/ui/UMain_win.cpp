// The wizard window (TFMain) on the common controls: six pages that only code
// switches, the bottom bar, the modification tree with its three-state check
// images, the colour rows and the two system dialogs.
#include <windows.h>

#include <commctrl.h>
#include <commdlg.h>

#include <algorithm>
#include <array>
#include <exception>
#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "UCMDLine.h"
#include "UConsoleProgress.h"
#include "UDpi_win.h"
#include "UFileUtils.h"
#include "UInstallRecord.h"
#include "UMain.h"
#include "UProgramStart.h"
#include "URun.h"
#include "URunLog.h"
#include "URunSettings.h"
#include "URunState.h"
#include "UTexts.h"
#include "UVUnpackPkg.h"
#include "UWOTInfo.h"
#include "output/UOutput.h"
#include "output/UWotmod.h"

namespace ashveil {

const wchar_t* const kMainClassName = L"TFMain";

namespace {

const wchar_t kPageClass[] = L"TTabSheet";
constexpr int kClientW = 657, kClientH = 467, kPageH = 425;
constexpr int kPages = 6;
constexpr int kBar = -1;  // parent of the bottom bar's controls: the window itself
constexpr int kSelectionItems = 4;
constexpr COLORREF kDeleteColour = RGB(0xC0, 0xFF, 0xC0);  // light green
constexpr COLORREF kCreateColour = RGB(0xA6, 0xCA, 0xF0);  // sky blue
// Posted to the window after the focus moved to or from a button: the default
// button follows once the dialog manager has finished its own changes.
constexpr UINT kSyncDefaultButton = WM_APP + 1;
// Push buttons: the one with the focus is the default while it has it.
constexpr int kPushButtons[] = {idBBack,       idBNext,       idBCancel,     idBChDir,      idBColor1,
                                idBColor1 + 1, idBColor1 + 2, idBColor1 + 3, idBColor1 + 4, idBColor1 + 5};

bool IsPushButton(int id) {
  return std::find(std::begin(kPushButtons), std::end(kPushButtons), id) != std::end(kPushButtons);
}

enum TKind {
  kLabel,        // sizes itself to its text
  kWrapLabel,    // fixed box, words wrapped
  kCentreLabel,  // fixed box, centred text
  kButton,
  kEdit,
  kLangList,    // drop-down list
  kColourList,  // editable drop-down list
  kGroup,
  kRadio,
  kCheck,
  kOption,  // a check box the player ticks
  kStatus,  // status panel
  kColourPanel,
  kTree,
  kLine,
};

// A control at its 96-DPI place; page kBar means the bottom bar, whose
// places count from the bar's top.
struct RSpec {
  int id;
  int page;
  TKind kind;
  int x, y, w, h;
};

std::vector<RSpec> BuildSpecs() {
  std::vector<RSpec> s = {
      {idLCopy, kBar, kLabel, 8, 15, 99, 16},
      {idBBack, kBar, kButton, 341, 7, 100, 25},
      {idBNext, kBar, kButton, 444, 7, 100, 25},
      {idBCancel, kBar, kButton, 547, 7, 100, 25},
      {idLChLang, pgLang, kLabel, 198, 171, 0, 16},
      {idCBChLang, pgLang, kLangList, 224, 194, 200, 24},
      {idLChDir, pgPath, kLabel, 58, 160, 0, 16},
      {idEDir, pgPath, kEdit, 88, 182, 500, 24},
      {idBChDir, pgPath, kButton, 487, 213, 100, 20},
      // The status panels come before what they cover: the first child is on top.
      {idPDelete, pgSelection, kStatus, 199, 189, 250, 35},
      {idLFileFound, pgSelection, kLabel, 49, 86, 0, 16},
      {idLComment1, pgSelection, kWrapLabel, 87, 305, 473, 59},
      {idPCreate, pgModList, kStatus, 199, 189, 250, 35},
      {idLCheckMods, pgModList, kLabel, 122, 94, 0, 16},
      {idTVModList, pgModList, kTree, 155, 118, 338, 177},
      {idLComment2, pgModList, kWrapLabel, 115, 308, 417, 80},
      {idCBWotmod, pgModList, kOption, 155, 394, 338, 20},
      {idLComplete, pgComplete, kCentreLabel, 123, 198, 401, 16},
      {idSep1, pgColor, kLine, 100, 192, 440, 2},
      {idSep2, pgColor, kLine, 100, 272, 440, 2},
  };
  // The radio group's items, evenly spaced below its frame's caption line,
  // and then the frame, below them.
  for (int i = 0; i < kSelectionItems; ++i)
    s.push_back({idRGItem0 + i, pgSelection, kRadio, 79 + 10, 102 + 20 + i * 42, 470, 24});
  s.push_back({idRGSelection, pgSelection, kGroup, 79, 102, 490, 191});
  static const int kRowTops[6] = {14, 69, 124, 205, 284, 340};
  for (int r = 0; r < 6; ++r) {
    const int top = kRowTops[r];
    s.push_back({idCBColor1 + r, pgColor, kCheck, 102, top, 25, 17});
    s.push_back({idLColor1 + r, pgColor, kLabel, 132, top, 0, 16});
    s.push_back({idPColor1 + r, pgColor, kColourPanel, 166, top + 22, 89, 27});
    s.push_back({idEColor1 + r, pgColor, kColourList, 264, top + 23, 166, 24});
    s.push_back({idBColor1 + r, pgColor, kButton, 439, top + 23, 97, 25});
  }
  return s;
}

std::wstring W(const std::string& utf8) {
  return Utf8ToWide(utf8);
}

std::wstring TextOf(HWND w) {
  const int n = GetWindowTextLengthW(w);
  std::wstring buf(static_cast<size_t>(n) + 1, L'\0');
  GetWindowTextW(w, &buf[0], n + 1);
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// The wizard window while it exists: the keys of the dialog manager (Tab,
// Enter, Esc, arrows) work in every message loop that serves it.
HWND WizardWnd = nullptr;

void PumpMessages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      PostQuitMessage(static_cast<int>(msg.wParam));  // for the loop that owns it
      return;
    }
    if (WizardWnd && IsDialogMessageW(WizardWnd, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

COLORREF ToColorRef(RColor c) {
  return RGB(c.R, c.G, c.B);
}

RColor FromColorRef(COLORREF c) {
  RColor r;
  r.R = GetRValue(c);
  r.G = GetGValue(c);
  r.B = GetBValue(c);
  return r;
}

// A status panel as a progress sink of the run.
class TPanelSink : public TProgressSink {
 public:
  explicit TPanelSink(HWND panel) : panel_(panel) {}
  void SetText(const std::string& text) override {
    SetWindowTextW(panel_, W(text).c_str());
    UpdateWindow(panel_);
  }
  void ProcessMessages() override { PumpMessages(); }

 private:
  HWND panel_;
};

class TFMain {
 public:
  TFMain();
  ~TFMain();
  TFMain(const TFMain&) = delete;
  TFMain& operator=(const TFMain&) = delete;

  static void RegisterClasses(HINSTANCE inst);
  HWND Handle() const { return wnd_; }

 private:
  static LRESULT CALLBACK WndProc(HWND wnd, UINT msg, WPARAM wp, LPARAM lp);
  static LRESULT CALLBACK PageProc(HWND wnd, UINT msg, WPARAM wp, LPARAM lp);
  static LRESULT CALLBACK ComboSubclass(HWND, UINT, WPARAM, LPARAM, UINT_PTR, DWORD_PTR);
  static LRESULT CALLBACK ColourEditSubclass(HWND, UINT, WPARAM, LPARAM, UINT_PTR, DWORD_PTR);
  static LRESULT CALLBACK TreeSubclass(HWND, UINT, WPARAM, LPARAM, UINT_PTR, DWORD_PTR);
  static LRESULT CALLBACK FocusSubclass(HWND, UINT, WPARAM, LPARAM, UINT_PTR, DWORD_PTR);
  LRESULT OnMessage(UINT msg, WPARAM wp, LPARAM lp);

  HWND C(int id) const {
    auto it = ctl_.find(id);
    return it == ctl_.end() ? nullptr : it->second;
  }
  void CreateControls();
  void Layout();
  void MakeFonts();
  void MakeStateImages();
  void FitLabel(int id);
  void ApplyLanguage(uint16_t lang);
  void ShowPage(TWizardPage page);
  void SyncNav();
  int SelectedChoice() const;
  void SyncChoiceTabStop();
  // Focus and default button.
  bool Usable(HWND w) const;
  HWND FirstControl() const;
  void PlaceFocus(bool pageShown);
  void RestoreFocus();
  void FocusChanged(HWND w, bool gained);
  int CurrentDefaultButton() const;
  void SyncDefaultButton();
  void SyncTree();
  void ShowMessage(TTextEntry id);
  void Guarded(const std::function<void()>& handler);

  void OnCommand(int id, int code, HWND ctl);
  void BNextClick();
  void BBackClick();
  void BCancelClick();
  void BChDirClick();
  void BColorClick(int row);
  void CBColorClick(int row);
  void TickRow(int row);
  void SetRowColour(int row, RColor colour);
  void ColourEntered(int row);
  void ColourPicked(int row);
  void PasteInto(HWND edit);
  void ToggleNode(int node);

  HWND wnd_ = nullptr;
  std::array<HWND, kPages> pages_ = {};
  std::map<int, HWND> ctl_;
  std::vector<RSpec> specs_ = BuildSpecs();
  UINT dpi_ = 96;
  HFONT font_ = nullptr;
  HIMAGELIST stateImages_ = nullptr;
  HBRUSH deleteBrush_ = nullptr, createBrush_ = nullptr;
  std::array<HBRUSH, 6> rowBrushes_ = {};
  std::array<RColor, 6> rowColours_ = {};
  std::array<HTREEITEM, TModTree::kNodes> nodes_ = {};
  TModTree tree_;
  TWizardNav nav_;
  bool busy_ = false;            // inside a step that processes messages itself
  // The package of the package form, from the model step to the textures;
  // given up with the window when they are not reached.
  std::shared_ptr<TWotmodOutput> package_;
  bool closeRequested_ = false;  // Exit pressed meanwhile: close once the step has left
  int shownPage_ = -1;
  // The control that had the focus last: it gets it back when the window is
  // active again (after a message box, a dialog, another program).
  HWND lastFocus_ = nullptr;
  bool syncPosted_ = false;
};

TFMain* TheWindow = nullptr;
TFMain* TheWindowPtr() {
  return TheWindow;
}

void TFMain::RegisterClasses(HINSTANCE inst) {
  static bool done = false;
  if (done) return;
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof wc;
  wc.hInstance = inst;
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpfnWndProc = WndProc;
  wc.lpszClassName = kMainClassName;
  wc.hIcon = LoadIconW(inst, L"MAINICON");
  RegisterClassExW(&wc);
  wc.lpfnWndProc = PageProc;
  wc.lpszClassName = kPageClass;
  wc.hIcon = nullptr;
  RegisterClassExW(&wc);
  done = true;
}

TFMain::TFMain() {
  HINSTANCE inst = GetModuleHandleW(nullptr);
  INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_WIN95_CLASSES | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&icc);
  RegisterClasses(inst);
  const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
  wnd_ = CreateWindowExW(WS_EX_CONTROLPARENT, kMainClassName, L"Ashveil", style, 0, 0, 100, 100, nullptr,
                         nullptr, inst, this);
  if (!wnd_) return;
  WizardWnd = wnd_;
  dpi_ = WindowDpi(wnd_);
  deleteBrush_ = CreateSolidBrush(kDeleteColour);
  createBrush_ = CreateSolidBrush(kCreateColour);
  MakeFonts();
  CreateControls();

  // FormCreate: page 0, the language list on LangIndex, the texts, Back hidden.
  SendMessageW(C(idCBChLang), CB_SETCURSEL, LangIndex, 0);
  ApplyLanguage(LangIndex);
  Layout();
  ShowPage(pgLang);
  SyncNav();

  // Centred on the monitor the window starts on, at that monitor's DPI.
  const SIZE sz = WindowSizeForClient(ScaleToDpi(kClientW, dpi_), ScaleToDpi(kClientH, dpi_), style,
                                      WS_EX_CONTROLPARENT, dpi_);
  MONITORINFO mi = {};
  mi.cbSize = sizeof mi;
  RECT area = {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  if (GetMonitorInfoW(MonitorFromWindow(wnd_, MONITOR_DEFAULTTOPRIMARY), &mi)) area = mi.rcMonitor;
  SetWindowPos(wnd_, nullptr, area.left + (area.right - area.left - sz.cx) / 2,
               area.top + (area.bottom - area.top - sz.cy) / 2, sz.cx, sz.cy, SWP_NOZORDER | SWP_NOACTIVATE);
}

TFMain::~TFMain() {
  // A package the wizard did not complete is given up: the previous one stays.
  if (package_) {
    SelectRunOutput(nullptr);
    package_->Abort();
  }
  if (wnd_ && IsWindow(wnd_)) DestroyWindow(wnd_);
  if (WizardWnd == wnd_) WizardWnd = nullptr;
  if (font_) DeleteObject(font_);
  if (stateImages_) ImageList_Destroy(stateImages_);
  for (HBRUSH b : rowBrushes_)
    if (b) DeleteObject(b);
  if (deleteBrush_) DeleteObject(deleteBrush_);
  if (createBrush_) DeleteObject(createBrush_);
}

void TFMain::MakeFonts() {
  HFONT old = font_;
  font_ = CreateUiFont(dpi_, false);
  SendMessageW(wnd_, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
  for (auto& kv : ctl_) SendMessageW(kv.second, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
  if (old) DeleteObject(old);
}

void TFMain::CreateControls() {
  HINSTANCE inst = GetModuleHandleW(nullptr);
  for (int p = 0; p < kPages; ++p) {
    pages_[p] =
        CreateWindowExW(WS_EX_CONTROLPARENT, kPageClass, L"", WS_CHILD | WS_CLIPSIBLINGS, 0, 0, 10, 10, wnd_,
                        reinterpret_cast<HMENU>(static_cast<INT_PTR>(idPage0 + p)), inst, nullptr);
  }
  for (const RSpec& s : specs_) {
    const wchar_t* cls = L"STATIC";
    DWORD style = WS_CHILD | WS_VISIBLE, ex = 0;
    switch (s.kind) {
      case kLabel:
        style |= SS_LEFT | SS_NOPREFIX;
        break;
      case kWrapLabel:
        style |= SS_LEFT | SS_NOPREFIX;
        break;
      case kCentreLabel:
        style |= SS_CENTER | SS_NOPREFIX;
        break;
      case kButton:
        cls = L"BUTTON";
        style |= BS_PUSHBUTTON | WS_TABSTOP;
        break;
      case kEdit:
        cls = L"EDIT";
        style |= ES_AUTOHSCROLL | WS_TABSTOP;
        ex = WS_EX_CLIENTEDGE;
        break;
      case kLangList:
        cls = L"COMBOBOX";
        style |= CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP;
        break;
      case kColourList:
        cls = L"COMBOBOX";
        style |= CBS_DROPDOWN | CBS_AUTOHSCROLL | WS_VSCROLL | WS_TABSTOP | WS_DISABLED;
        break;
      case kGroup:
        cls = L"BUTTON";
        // Ends the choices' group, so the arrow keys go round the four choices only.
        style |= BS_GROUPBOX | WS_GROUP;
        break;
      case kRadio:
        cls = L"BUTTON";
        // The tab stop sits on the selected choice (SyncChoiceTabStop).
        style |= BS_AUTORADIOBUTTON | (s.id == idRGItem0 ? WS_GROUP : 0);
        break;
      case kCheck:
        cls = L"BUTTON";
        // Never enabled: only the run ticks a row.
        style |= BS_CHECKBOX | WS_DISABLED;
        break;
      case kOption:
        cls = L"BUTTON";
        style |= BS_AUTOCHECKBOX | WS_TABSTOP;
        break;
      case kStatus:
        style = (style & ~WS_VISIBLE) | SS_CENTER | SS_CENTERIMAGE | SS_NOPREFIX;
        break;
      case kColourPanel:
        style |= SS_NOTIFY | SS_SUNKEN | WS_DISABLED;
        break;
      case kTree:
        cls = WC_TREEVIEWW;
        style |= TVS_HASLINES | TVS_HASBUTTONS | TVS_LINESATROOT | TVS_SHOWSELALWAYS | WS_TABSTOP;
        ex = WS_EX_CLIENTEDGE;
        break;
      case kLine:
        style |= SS_OWNERDRAW;
        break;
    }
    if (s.page == pgColor && (s.kind == kLabel || s.kind == kButton)) style |= WS_DISABLED;
    // Siblings that overlap (a status panel over the choices or the tree)
    // must not paint over each other.
    style |= WS_CLIPSIBLINGS;
    HWND parent = s.page == kBar ? wnd_ : pages_[s.page];
    HWND c = CreateWindowExW(ex, cls, L"", style, 0, 0, 10, 10, parent,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(s.id)), inst, nullptr);
    ctl_[s.id] = c;
    SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
    if (s.kind == kButton || s.kind == kEdit || s.kind == kLangList || s.kind == kRadio || s.kind == kTree ||
        s.kind == kOption)
      SetWindowSubclass(c, FocusSubclass, 2, 0);
  }

  // Every combo box pastes through the colour filter; the colour boxes'
  // edit fields also filter keys and take Enter.
  SendMessageW(C(idCBChLang), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(L"Русский"));
  SendMessageW(C(idCBChLang), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(L"English"));
  SetWindowSubclass(C(idCBChLang), ComboSubclass, 1, 0);
  for (int r = 0; r < 6; ++r) {
    HWND combo = C(idEColor1 + r);
    for (const char* item : kColourRows[r].items)
      if (item) SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(W(item).c_str()));
    SetWindowTextW(combo, W(kColourRows[r].colour).c_str());
    SetWindowSubclass(combo, ComboSubclass, 1, 0);
    COMBOBOXINFO info = {};
    info.cbSize = sizeof info;
    if (GetComboBoxInfo(combo, &info) && info.hwndItem) {
      SetWindowSubclass(info.hwndItem, ColourEditSubclass, 1, static_cast<DWORD_PTR>(r));
      SetWindowSubclass(info.hwndItem, FocusSubclass, 2, 0);
    }
    rowColours_[r] = ColourOfText(W(kColourRows[r].colour));
    rowBrushes_[r] = CreateSolidBrush(ToColorRef(rowColours_[r]));
  }
  SetWindowTextW(C(idEDir), L"C:\\Games\\World_of_Tanks\\WorldOfTanks.exe");
  SendMessageW(C(idRGItem0 + 1), BM_SETCHECK, BST_CHECKED, 0);

  HWND tree = C(idTVModList);
  MakeStateImages();
  HTREEITEM group = TVI_ROOT;
  for (int n = 0; n < TModTree::kNodes; ++n) {
    TVINSERTSTRUCTW ins = {};
    ins.hParent = TModTree::IsGroup(n) ? TVI_ROOT : group;
    ins.hInsertAfter = TVI_LAST;
    ins.item.mask = TVIF_TEXT | TVIF_PARAM | TVIF_STATE;
    ins.item.pszText = const_cast<wchar_t*>(L"");
    ins.item.lParam = n;
    ins.item.stateMask = TVIS_STATEIMAGEMASK;
    ins.item.state = INDEXTOSTATEIMAGEMASK(csUnchecked);
    nodes_[n] =
        reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&ins)));
    if (TModTree::IsGroup(n)) group = nodes_[n];
  }
  SetWindowSubclass(tree, TreeSubclass, 1, 0);
}

// Check images drawn here, at the size of the current DPI: 1 unchecked,
// 2 checked, 3 partly checked (index 0 stays empty, as state images count from 1).
void TFMain::MakeStateImages() {
  const int size = ScaleToDpi(16, dpi_);
  HIMAGELIST list = ImageList_Create(size, size, ILC_COLOR32, 4, 0);
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  for (int i = 0; i < 4; ++i) {
    HBITMAP bmp = CreateCompatibleBitmap(screen, size, size);
    HGDIOBJ old = SelectObject(dc, bmp);
    RECT r = {0, 0, size, size};
    FillRect(dc, &r, GetSysColorBrush(COLOR_WINDOW));
    if (i > 0) {
      const int m = ScaleToDpi(2, dpi_);
      RECT box = {m, m, size - m, size - m};
      DrawFrameControl(dc, &box, DFC_BUTTON,
                       DFCS_BUTTONCHECK | DFCS_FLAT | (i == csChecked ? DFCS_CHECKED : 0));
      if (i == csPartly) {
        const int k = ScaleToDpi(5, dpi_);
        RECT fill = {k, k, size - k, size - k};
        FillRect(dc, &fill, GetSysColorBrush(COLOR_GRAYTEXT));
      }
    }
    SelectObject(dc, old);
    ImageList_Add(list, bmp, nullptr);
    DeleteObject(bmp);
  }
  DeleteDC(dc);
  ReleaseDC(nullptr, screen);
  SendMessageW(C(idTVModList), TVM_SETIMAGELIST, TVSIL_STATE, reinterpret_cast<LPARAM>(list));
  if (stateImages_) ImageList_Destroy(stateImages_);
  stateImages_ = list;
}

void TFMain::FitLabel(int id) {
  HWND c = C(id);
  HDC dc = GetDC(c);
  HGDIOBJ old = SelectObject(dc, font_);
  const std::wstring text = TextOf(c);
  SIZE sz = {};
  GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &sz);
  SelectObject(dc, old);
  ReleaseDC(c, dc);
  const int h = std::max<int>(ScaleToDpi(16, dpi_), sz.cy);
  SetWindowPos(c, nullptr, 0, 0, sz.cx + 1, h, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void TFMain::Layout() {
  auto S = [this](int v) { return ScaleToDpi(v, dpi_); };
  for (HWND p : pages_) SetWindowPos(p, nullptr, 0, 0, S(kClientW), S(kPageH), SWP_NOZORDER | SWP_NOACTIVATE);
  for (const RSpec& s : specs_) {
    const int y = s.page == kBar ? s.y + kPageH : s.y;
    int h = S(s.h);
    if (s.kind == kLangList || s.kind == kColourList) h += S(160);  // the drop-down part
    SetWindowPos(C(s.id), nullptr, S(s.x), S(y), S(s.w), h, SWP_NOZORDER | SWP_NOACTIVATE);
    if (s.kind == kLabel) FitLabel(s.id);
  }
  const int combos[] = {idCBChLang,    idEColor1,     idEColor1 + 1, idEColor1 + 2,
                        idEColor1 + 3, idEColor1 + 4, idEColor1 + 5};
  for (int id : combos) {
    // The closed box keeps the 24-pixel height of its place.
    SendMessageW(C(id), CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), S(24) - 6);
  }
  SendMessageW(C(idTVModList), TVM_SETINDENT, static_cast<WPARAM>(S(22)), 0);
  MakeStateImages();
  SyncTree();
}

void TFMain::ApplyLanguage(uint16_t lang) {
  auto set = [this, lang](int id, TTextEntry e) { SetWindowTextW(C(id), W(Txt(e, lang)).c_str()); };
  SetWindowTextW(C(idLCopy), W(Txt(txtVersion, lang) + " " + GetFileVersionText(ProgramFile()) + "  " +
                               Txt(txtNotice, lang))
                                 .c_str());
  set(idBBack, txtBack);
  set(idBNext, txtNext);
  set(idBCancel, txtExit);
  set(idLChLang, txtSelectLanguage);
  set(idLChDir, txtSpecifyPath);
  set(idBChDir, txtSelectFile);
  set(idLFileFound, txtModelFoldersFound);
  static const TTextEntry kItems[kSelectionItems] = {txtDeleteAll, txtOverwrite, txtIgnore,
                                                     txtSkipExtraction};
  for (int i = 0; i < kSelectionItems; ++i) {
    set(idRGItem0 + i, kItems[i]);
    SendMessageW(C(idRGItem0 + i), BM_SETCHECK, i == scOverwrite ? BST_CHECKED : BST_UNCHECKED, 0);
  }
  SyncChoiceTabStop();
  set(idLComment1, txtSelectionComment);
  set(idPDelete, txtDeleting);
  set(idLCheckMods, txtSelectMods);
  set(idCBWotmod, txtWotmodChoice);
  static const TTextEntry kNodeTexts[TModTree::kNodes] = {
      txtCrashTanks, txtDPT, txtITS, txtCT, txtMapTanks, txtMEM, txtTrains, txtWCT, txtDCT};
  HWND tree = C(idTVModList);
  for (int n = 0; n < TModTree::kNodes; ++n) {
    const std::wstring text = W(Txt(kNodeTexts[n], lang));
    TVITEMW item = {};
    item.mask = TVIF_TEXT;
    item.hItem = nodes_[n];
    item.pszText = const_cast<wchar_t*>(text.c_str());
    SendMessageW(tree, TVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&item));
  }
  for (int n = 0; n < TModTree::kNodes; ++n)
    if (TModTree::IsGroup(n)) SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(nodes_[n]));
  for (int n = 0; n < TModTree::kNodes; ++n)
    if (TModTree::IsGroup(n) && tree_.State(n) != csChecked) tree_.SetChecked(n, true);
  SyncTree();
  set(idLComment2, txtModListComment);
  set(idPCreate, txtCreatingVisual);
  static const TTextEntry kRowTexts[6] = {txtDPT, txtITS, txtCT, txtMEM, txtWCT, txtDCT};
  for (int r = 0; r < 6; ++r) set(idLColor1 + r, kRowTexts[r]);
  for (int r = 0; r < 6; ++r) set(idBColor1 + r, txtSelectColour);
  set(idLComplete, txtSetupComplete);
  for (const RSpec& s : specs_)
    if (s.kind == kLabel) FitLabel(s.id);
}

void TFMain::SyncTree() {
  HWND tree = C(idTVModList);
  for (int n = 0; n < TModTree::kNodes; ++n) {
    TVITEMW item = {};
    item.mask = TVIF_STATE;
    item.hItem = nodes_[n];
    item.stateMask = TVIS_STATEIMAGEMASK;
    item.state = INDEXTOSTATEIMAGEMASK(tree_.State(n));
    SendMessageW(tree, TVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&item));
  }
}

void TFMain::ShowPage(TWizardPage page) {
  for (int p = 0; p < kPages; ++p) ShowWindow(pages_[p], p == page ? SW_SHOWNA : SW_HIDE);
}

void TFMain::SyncNav() {
  const bool pageShown = shownPage_ != nav_.Page();
  ShowPage(nav_.Page());
  shownPage_ = nav_.Page();
  ShowWindow(C(idBBack), nav_.BackVisible() ? SW_SHOWNA : SW_HIDE);
  ShowWindow(C(idBNext), nav_.NextVisible() ? SW_SHOWNA : SW_HIDE);
  PlaceFocus(pageShown);
  SyncDefaultButton();
}

int TFMain::SelectedChoice() const {
  for (int i = 0; i < kSelectionItems; ++i)
    if (SendMessageW(C(idRGItem0 + i), BM_GETCHECK, 0, 0) == BST_CHECKED) return i;
  return scOverwrite;
}

// Tab enters the choices at the selected one, as in every dialog.
void TFMain::SyncChoiceTabStop() {
  const int selected = SelectedChoice();
  for (int i = 0; i < kSelectionItems; ++i) {
    HWND item = C(idRGItem0 + i);
    const LONG_PTR style = GetWindowLongPtrW(item, GWL_STYLE);
    const LONG_PTR want = i == selected ? (style | WS_TABSTOP) : (style & ~static_cast<LONG_PTR>(WS_TABSTOP));
    if (want != style) SetWindowLongPtrW(item, GWL_STYLE, want);
  }
}

// A control that can take the keyboard: one of ours, shown (its page too)
// and enabled (its combo box too). The window itself may still be hidden.
bool TFMain::Usable(HWND w) const {
  if (!w || !IsWindow(w) || !IsChild(wnd_, w)) return false;
  for (HWND p = w; p && p != wnd_; p = GetParent(p)) {
    const LONG_PTR style = GetWindowLongPtrW(p, GWL_STYLE);
    if (!(style & WS_VISIBLE) || (style & WS_DISABLED)) return false;
  }
  return true;
}

HWND TFMain::FirstControl() const {
  RFocusState state;
  state.choice = static_cast<TSelectionChoice>(SelectedChoice());
  for (int r = 0; r < 6; ++r) state.rowEnabled[r] = IsWindowEnabled(C(idEColor1 + r)) != FALSE;
  HWND w = C(FirstControlOf(nav_, state));
  // While a step runs, the page's controls are disabled: Exit stays.
  return Usable(w) ? w : C(idBCancel);
}

// After a page change, or when the control with the focus was hidden or
// disabled, the focus goes to the page's first control. While the window is
// not active the control is only noted: it gets the focus on activation, and
// the window never takes the activation from another program.
void TFMain::PlaceFocus(bool pageShown) {
  const bool active = GetActiveWindow() == wnd_;
  HWND current = active ? GetFocus() : lastFocus_;
  if (!pageShown && Usable(current)) return;
  HWND target = FirstControl();
  if (!active) {
    lastFocus_ = target;
    return;
  }
  SetFocus(target);
  // A path shown anew is selected whole, so typing replaces it.
  if (target == C(idEDir)) SendMessageW(target, EM_SETSEL, 0, -1);
}

void TFMain::RestoreFocus() {
  SetFocus(Usable(lastFocus_) ? lastFocus_ : FirstControl());
}

void TFMain::FocusChanged(HWND w, bool gained) {
  if (gained) lastFocus_ = w;
  if (!syncPosted_ && PostMessageW(wnd_, kSyncDefaultButton, 0, 0)) syncPosted_ = true;
}

// The focused push button while it has the focus; otherwise Next, or Exit on
// the last page, as the window's default. None while a step runs: an Enter
// that started the step (or its key repeat) must not press Exit, which then
// has the focus; Esc and the space bar still do.
int TFMain::CurrentDefaultButton() const {
  if (busy_) return 0;
  HWND focus = GetFocus();
  if (Usable(focus) && IsPushButton(GetDlgCtrlID(focus))) return GetDlgCtrlID(focus);
  return DefaultButtonOf(nav_);
}

void TFMain::SyncDefaultButton() {
  const int def = CurrentDefaultButton();
  for (int id : kPushButtons) {
    HWND b = C(id);
    const LONG_PTR type = GetWindowLongPtrW(b, GWL_STYLE) & BS_TYPEMASK;
    const LONG_PTR want = id == def ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON;
    if (type != want) SendMessageW(b, BM_SETSTYLE, static_cast<WPARAM>(want), TRUE);
  }
}

void TFMain::ShowMessage(TTextEntry id) {
  ShowAppMessage(Txt(id));
}

// What the platform does with an error that escapes an event handler: show
// its message and go on.
void TFMain::Guarded(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    ShowAppMessage(e.what());
  }
}

void TFMain::TickRow(int row) {
  SendMessageW(C(idCBColor1 + row), BM_SETCHECK, BST_CHECKED, 0);
  CBColorClick(row);
}

void TFMain::CBColorClick(int row) {
  const BOOL on = SendMessageW(C(idCBColor1 + row), BM_GETCHECK, 0, 0) == BST_CHECKED;
  for (int base : {idLColor1, idPColor1, idEColor1, idBColor1}) EnableWindow(C(base + row), on);
}

void TFMain::SetRowColour(int row, RColor colour) {
  rowColours_[row] = colour;
  HBRUSH old = rowBrushes_[row];
  rowBrushes_[row] = CreateSolidBrush(ToColorRef(colour));
  if (old) DeleteObject(old);
  InvalidateRect(C(idPColor1 + row), nullptr, TRUE);
}

void TFMain::ColourEntered(int row) {
  HWND combo = C(idEColor1 + row);
  const std::wstring text = NormalizeEnteredColour(TextOf(combo));
  SetWindowTextW(combo, text.c_str());
  SetRowColour(row, ColourOfText(text));
}

void TFMain::ColourPicked(int row) {
  HWND combo = C(idEColor1 + row);
  const LRESULT sel = SendMessageW(combo, CB_GETCURSEL, 0, 0);
  if (sel == CB_ERR) return;
  const LRESULT len = SendMessageW(combo, CB_GETLBTEXTLEN, static_cast<WPARAM>(sel), 0);
  std::wstring item(static_cast<size_t>(len > 0 ? len : 0) + 1, L'\0');
  SendMessageW(combo, CB_GETLBTEXT, static_cast<WPARAM>(sel), reinterpret_cast<LPARAM>(&item[0]));
  item.resize(static_cast<size_t>(len > 0 ? len : 0));
  const std::wstring text = NormalizePickedColour(item);
  SetWindowTextW(combo, text.c_str());
  SetRowColour(row, ColourOfText(text));
}

void TFMain::PasteInto(HWND edit) {
  if (!edit || !OpenClipboard(edit)) return;
  std::wstring clip;
  if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
    if (const wchar_t* p = static_cast<const wchar_t*>(GlobalLock(h))) {
      // Another program put the block there: it need not end with a NUL.
      clip = ClipboardBlockText(p, GlobalSize(h));
      GlobalUnlock(h);
    }
  }
  CloseClipboard();
  const std::wstring text = FilterPastedColour(clip);
  SendMessageW(edit, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(text.c_str()));
}

void TFMain::BColorClick(int row) {
  static COLORREF custom[16] = {};
  CHOOSECOLORW cc = {};
  cc.lStructSize = sizeof cc;
  cc.hwndOwner = wnd_;
  cc.rgbResult = ToColorRef(rowColours_[row]);
  cc.lpCustColors = custom;
  cc.Flags = CC_FULLOPEN | CC_ANYCOLOR | CC_RGBINIT;
  if (!ChooseColorW(&cc)) return;
  SetRowColour(row, FromColorRef(cc.rgbResult));
  SetWindowTextW(C(idEColor1 + row), W(ColourToText(rowColours_[row])).c_str());
}

void TFMain::BChDirClick() {
  std::wstring file = TextOf(C(idEDir));
  file.resize(std::max<size_t>(file.size() + 1, 4096), L'\0');
  OPENFILENAMEW ofn = {};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = wnd_;
  ofn.lpstrFilter = L"WorldOfTanks.exe\0WorldOfTanks.exe\0";
  ofn.lpstrFile = &file[0];
  ofn.nMaxFile = static_cast<DWORD>(file.size());
  ofn.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST | OFN_NONETWORKBUTTON |
              OFN_ENABLESIZING;
  if (!GetOpenFileNameW(&ofn)) return;
  file.resize(wcslen(file.c_str()));
  if (FileExists(WideToUtf8(file))) SetWindowTextW(C(idEDir), file.c_str());
}

void TFMain::ToggleNode(int node) {
  tree_.Toggle(node);
  SyncTree();
}

void TFMain::BNextClick() {
  if (busy_) return;
  switch (nav_.Page()) {
    case pgLang: {
      RWOTInfo info;
      GetWOTInfo("", info);
      ClientInfo = info;
      if (!ClientInfo.ExePath.empty()) SetWindowTextW(C(idEDir), W(ClientInfo.ExePath).c_str());
      nav_.LanguageDone();
      break;
    }
    case pgPath: {
      const std::wstring typed = TextOf(C(idEDir));
      const std::wstring path = CleanPathText(typed);
      const std::string exe = WideToUtf8(path);
      if (!FileExists(exe)) {
        ShowMessage(txtExeNotFound);
        return;
      }
      if (path != typed) SetWindowTextW(C(idEDir), path.c_str());
      OverwriteExisting = true;
      RWOTInfo info;
      GetWOTInfo(ExtractFilePath(exe), info);
      ClientInfo = info;
      LogClient(ExtractFilePath(exe), ClientInfo);
      // Without an override folder every path of the run would be relative
      // to the current folder, and a removal would delete model files there.
      if (ClientInfo.Failed || ClientInfo.ResModsDir.empty()) {
        ShowMessage(txtClientInfoFailed);
        return;
      }
      const std::string& mods = ClientInfo.ResModsDir;
      // What the wizard writes and removes there goes into the folder's record.
      OpenInstallRecord(mods);
      RunLogLine("target: " + PathForMessage(mods));
      nav_.PathDone(DirectoryExists(mods + "content") || DirectoryExists(mods + "vehicles"));
      break;
    }
    case pgSelection: {
      const int choice = SelectedChoice();
      const std::string& mods = ClientInfo.ResModsDir;
      if (choice == scSkipExtraction) {
        for (size_t i = 0; i < ModItems.size(); ++i)
          if (FileExists(mods + ModItems[i].texture.FileName)) TickRow(static_cast<int>(i));
      } else if (choice == scDeleteAll) {
        busy_ = true;
        HWND panel = C(idPDelete);
        for (int i = 0; i <= kSelectionItems; ++i)
          EnableWindow(C(i == 0 ? idRGSelection : idRGItem0 + i - 1), FALSE);
        PlaceFocus(false);  // the choices are disabled: Exit takes the keyboard
        SetWindowPos(panel, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
        UpdateWindow(panel);
        PumpMessages();
        struct Restore {
          TFMain* f;
          HWND panel;
          ~Restore() {
            ShowWindow(panel, SW_HIDE);
            for (int i = 0; i <= kSelectionItems; ++i)
              EnableWindow(f->C(i == 0 ? idRGSelection : idRGItem0 + i - 1), TRUE);
            f->busy_ = false;
            f->SyncDefaultButton();
          }
        } restore{this, panel};
        TPanelSink sink(panel);
        ProcessedFiles = 0;
        RemoveEarlierModelFiles(mods + "content\\", &sink);
        RemoveEarlierModelFiles(mods + "vehicles\\", &sink);
        RemoveOwnPackagesFrom(ClientInfo.WotmodDir);
      } else if (choice == scIgnore) {
        OverwriteExisting = false;
      }
      if (closeRequested_) return;
      nav_.SelectionDone(static_cast<TSelectionChoice>(choice));
      break;
    }
    case pgModList: {
      if (!tree_.AnyGroupChosen()) return;
      for (size_t i = 0; i < ModItems.size(); ++i)
        *ModItems[i].flag = tree_.State(kItemNodes[i]) == csChecked;
      // One form at a time (as the command line's --wotmod).
      if (SendMessageW(C(idCBWotmod), BM_GETCHECK, 0, 0) == BST_CHECKED) {
        std::string error;
        CloseInstallRecord();
        const bool takenOut = TakeLooseFilesOut(ClientInfo.ResModsDir, &error);
        OpenInstallRecord(ClientInfo.ResModsDir);
        if (!takenOut) {
          ShowAppMessage(error);
          return;
        }
        try {
          package_ = BeginPackageRun(ClientInfo.ClientDir, ClientInfo.WotmodDir, ProgramVersionText());
        } catch (const Exception& e) {
          ShowAppMessage(e.what());
          return;
        }
      } else {
        RemoveOwnPackagesFrom(ClientInfo.WotmodDir);
      }
      EnableWindow(C(idCBWotmod), FALSE);
      // Busy before the first message is processed: an Exit in there must
      // find the step under way and leave the closing to it.
      busy_ = true;
      struct Leave {
        TFMain* f;
        ~Leave() {
          f->busy_ = false;
          f->SyncDefaultButton();
        }
      } leave{this};
      nav_.ModelStepBegins();
      EnableWindow(C(idTVModList), FALSE);
      SyncNav();
      HWND panel = C(idPCreate);
      SetWindowPos(panel, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
      UpdateWindow(panel);
      PumpMessages();
      TPanelSink sink(panel);
      for (const TModificationInfo& mod : Modifications) {
        if (!mod.runs()) continue;
        if (RunModification(mod, ClientInfo.ResModsDir, ClientInfo.ClientDir, true, true, false, &sink) ==
            TRunResult::Stopped)
          return;
        for (size_t i = 0; i < ModItems.size(); ++i)
          if (ModItems[i].modification == mod.modification && *ModItems[i].flag) TickRow(static_cast<int>(i));
        sink.SetText(Txt(txtCreatingVisual));
        PumpMessages();
      }
      if (closeRequested_) return;
      nav_.ModelStepDone();
      SyncNav();
      ShowWindow(panel, SW_HIDE);
      PumpMessages();
      return;
    }
    case pgColor:
      for (int r = 0; r < 6; ++r) {
        if (SendMessageW(C(idCBColor1 + r), BM_GETCHECK, 0, 0) == BST_CHECKED) {
          const std::string texture = ClientInfo.ResModsDir + ModItems[static_cast<size_t>(r)].texture.FileName;
          const auto bytes = DDSFileBytes(rowColours_[r]);
          RunOutput().SaveTexture(bytes.data(), bytes.size(), ClientInfo.ResModsDir, texture);
          RunLogLine("texture written: " + PathForMessage(texture) + " " + ColourToText(rowColours_[r]));
        }
      }
      CheckpointInstallRecord();
      nav_.ColoursDone();
      break;
    case pgComplete:
      return;
  }
  SyncNav();
}

void TFMain::BBackClick() {
  if (busy_) return;
  nav_.Back();
  SyncNav();
}

void TFMain::BCancelClick() {
  // Exit on the last page completes the package (the colour page may have
  // been passed more than once: its last colours are the ones written).
  if (!busy_ && package_ && nav_.Page() == pgComplete) {
    std::string error;
    if (!FinishPackageRun(package_, ClientInfo.WotmodDir, &error)) ShowAppMessage(error);
    if (!PackageConflicts.empty()) ShowAppMessage(PackageConflictsText());
  }
  StopRequested = true;
  // A step that processes messages itself is still on the stack: it sees the
  // request at its next poll, and the window closes once it has left.
  if (busy_)
    closeRequested_ = true;
  else
    DestroyWindow(wnd_);
}

void TFMain::OnCommand(int id, int code, HWND) {
  // Esc, through the dialog manager: exactly what Exit does.
  if (id == IDCANCEL && code == 0) return BCancelClick();
  if (code == BN_CLICKED) {
    if (id == idBNext) {
      Guarded([this] { BNextClick(); });
      // Exit during a step: the step has seen the request and left.
      if (closeRequested_ && !busy_) DestroyWindow(wnd_);
      return;
    }
    if (id == idBBack) return Guarded([this] { BBackClick(); });
    if (id == idBCancel) return BCancelClick();
    if (id == idBChDir) return Guarded([this] { BChDirClick(); });
    if (id >= idBColor1 && id < idBColor1 + 6) return BColorClick(id - idBColor1);
    if (id >= idRGItem0 && id < idRGItem0 + kSelectionItems) return SyncChoiceTabStop();
  }
  if (code == STN_CLICKED && id >= idPColor1 && id < idPColor1 + 6) {
    if (IsWindowEnabled(C(id))) BColorClick(id - idPColor1);
    return;
  }
  if (code == CBN_SELCHANGE) {
    if (id == idCBChLang) {
      const LRESULT sel = SendMessageW(C(idCBChLang), CB_GETCURSEL, 0, 0);
      if (sel == 0 || sel == 1) {
        LangIndex = static_cast<uint16_t>(sel);
        ApplyLanguage(LangIndex);
      }
      return;
    }
    if (id >= idEColor1 && id < idEColor1 + 6) return ColourPicked(id - idEColor1);
  }
}

LRESULT TFMain::OnMessage(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_COMMAND:
      OnCommand(LOWORD(wp), HIWORD(wp), reinterpret_cast<HWND>(lp));
      return 0;
    case WM_CTLCOLORSTATIC: {
      HWND c = reinterpret_cast<HWND>(lp);
      const int id = GetDlgCtrlID(c);
      HDC dc = reinterpret_cast<HDC>(wp);
      if (id == idPDelete || id == idPCreate) {
        SetBkColor(dc, id == idPDelete ? kDeleteColour : kCreateColour);
        return reinterpret_cast<LRESULT>(id == idPDelete ? deleteBrush_ : createBrush_);
      }
      if (id >= idPColor1 && id < idPColor1 + 6) {
        SetBkColor(dc, ToColorRef(rowColours_[id - idPColor1]));
        return reinterpret_cast<LRESULT>(rowBrushes_[id - idPColor1]);
      }
      break;
    }
    case WM_DRAWITEM: {
      const DRAWITEMSTRUCT* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lp);
      if (item->CtlID == static_cast<UINT>(idSep1) || item->CtlID == static_cast<UINT>(idSep2)) {
        RECT r = item->rcItem;
        FillRect(item->hDC, &r, GetSysColorBrush(COLOR_BTNFACE));
        DrawEdge(item->hDC, &r, EDGE_ETCHED, BF_TOP);
        return TRUE;
      }
      break;
    }
    case WM_DPICHANGED: {
      dpi_ = HIWORD(wp);
      MakeFonts();
      Layout();
      const RECT* r = reinterpret_cast<const RECT*>(lp);
      SetWindowPos(wnd_, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_CLOSE:
      // The close box ends the program as Exit does, a running step included.
      BCancelClick();
      return 0;
    case DM_GETDEFID: {
      // Asked by the dialog manager when Enter comes from a control that
      // does not take it itself.
      const int def = CurrentDefaultButton();
      return def ? MAKELRESULT(def, DC_HASDEFID) : 0;
    }
    case kSyncDefaultButton:
      syncPosted_ = false;
      SyncDefaultButton();
      return 0;
    case WM_ACTIVATE:
      if (LOWORD(wp) == WA_INACTIVE) {
        HWND f = GetFocus();
        if (f && IsChild(wnd_, f)) lastFocus_ = f;
      } else if (!HIWORD(wp)) {  // not while minimized
        RestoreFocus();
      }
      return 0;
    case WM_SETFOCUS:
      // The window itself got the focus (its focused control was hidden):
      // pass it on to a control.
      RestoreFocus();
      return 0;
    case WM_SYSCOLORCHANGE:
    case WM_THEMECHANGED:
      // The check images are drawn in the system's colours and look. Only
      // top-level windows hear of new system colours: the tree is told.
      if (msg == WM_SYSCOLORCHANGE) SendMessageW(C(idTVModList), msg, wp, lp);
      MakeStateImages();
      SyncTree();
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(wnd_, msg, wp, lp);
}

LRESULT CALLBACK TFMain::WndProc(HWND wnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* self = static_cast<TFMain*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
    self->wnd_ = wnd;
    SetWindowLongPtrW(wnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<TFMain*>(GetWindowLongPtrW(wnd, GWLP_USERDATA));
  if (!self || self->wnd_ != wnd) return DefWindowProcW(wnd, msg, wp, lp);
  return self->OnMessage(msg, wp, lp);
}

// Pages pass their controls' notifications to the window, where the handlers are.
LRESULT CALLBACK TFMain::PageProc(HWND wnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_COMMAND:
    case WM_NOTIFY:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_DRAWITEM:
      return SendMessageW(GetParent(wnd), msg, wp, lp);
  }
  return DefWindowProcW(wnd, msg, wp, lp);
}

// TCombobox: a paste inserts the filtered clipboard text instead.
LRESULT CALLBACK TFMain::ComboSubclass(HWND wnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR) {
  if (msg == WM_PASTE) {
    COMBOBOXINFO info = {};
    info.cbSize = sizeof info;
    if (TheWindowPtr() && GetComboBoxInfo(wnd, &info) && info.hwndItem)
      TheWindowPtr()->PasteInto(info.hwndItem);
    return 0;
  }
  return DefSubclassProc(wnd, msg, wp, lp);
}

LRESULT CALLBACK TFMain::ColourEditSubclass(HWND wnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR,
                                            DWORD_PTR row) {
  TFMain* self = TheWindowPtr();
  switch (msg) {
    case WM_GETDLGCODE: {
      // Enter belongs to the box, not to the window's default button; Tab,
      // Esc and the rest stay with the dialog manager.
      LRESULT code = DefSubclassProc(wnd, msg, wp, lp);
      const MSG* m = reinterpret_cast<const MSG*>(lp);
      if (m && (m->message == WM_KEYDOWN || m->message == WM_CHAR) && m->wParam == VK_RETURN)
        code |= DLGC_WANTMESSAGE;
      return code;
    }
    case WM_CHAR: {
      const wchar_t c = FilterColourKey(static_cast<wchar_t>(wp));
      if (!c) return 0;
      if (c == 13) return 0;  // handled on the key's release; a single-line edit would only beep
      return DefSubclassProc(wnd, msg, c, lp);
    }
    case WM_PASTE:
      if (self) self->PasteInto(wnd);
      return 0;
    case WM_KEYUP:
      if (wp == VK_RETURN && self) {
        self->ColourEntered(static_cast<int>(row));
        return 0;
      }
      break;
  }
  return DefSubclassProc(wnd, msg, wp, lp);
}

// Every control that takes the keyboard reports its focus, so the window
// knows where to give it back and which button is the default.
LRESULT CALLBACK TFMain::FocusSubclass(HWND wnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR) {
  if (msg == WM_SETFOCUS || msg == WM_KILLFOCUS) {
    const LRESULT r = DefSubclassProc(wnd, msg, wp, lp);
    if (TFMain* self = TheWindowPtr()) self->FocusChanged(wnd, msg == WM_SETFOCUS);
    return r;
  }
  if (msg == WM_NCDESTROY) RemoveWindowSubclass(wnd, FocusSubclass, 2);
  return DefSubclassProc(wnd, msg, wp, lp);
}

// The tree is read-only: a click on a check image or the space bar toggles
// the node, and nothing else changes a state.
LRESULT CALLBACK TFMain::TreeSubclass(HWND wnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR) {
  TFMain* self = TheWindowPtr();
  if (self && IsWindowEnabled(wnd)) {
    if (msg == WM_LBUTTONDOWN || msg == WM_LBUTTONDBLCLK) {
      TVHITTESTINFO hit = {};
      hit.pt.x = static_cast<short>(LOWORD(lp));
      hit.pt.y = static_cast<short>(HIWORD(lp));
      SendMessageW(wnd, TVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit));
      if (hit.hItem && (hit.flags & TVHT_ONITEMSTATEICON)) {
        for (int n = 0; n < TModTree::kNodes; ++n)
          if (self->nodes_[n] == hit.hItem) self->ToggleNode(n);
        SetFocus(wnd);
        SendMessageW(wnd, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(hit.hItem));
        return 0;
      }
    }
    if (msg == WM_KEYDOWN && wp == VK_SPACE) {
      const HTREEITEM sel = reinterpret_cast<HTREEITEM>(SendMessageW(wnd, TVM_GETNEXTITEM, TVGN_CARET, 0));
      for (int n = 0; n < TModTree::kNodes; ++n)
        if (sel && self->nodes_[n] == sel) self->ToggleNode(n);
      return 0;
    }
    if (msg == WM_CHAR && wp == L' ') return 0;  // not an incremental search
  }
  if (msg == WM_NCDESTROY) RemoveWindowSubclass(wnd, TreeSubclass, 1);
  return DefSubclassProc(wnd, msg, wp, lp);
}

}  // namespace

void RunWizard() {
  TFMain form;
  if (!form.Handle()) throw std::runtime_error("The wizard window cannot be created.");
  TheWindow = &form;
  // Every message of the wizard, the run and the workers belongs to the
  // window and is modal to it.
  TMessageOwner owner(form.Handle());
  ShowWindow(form.Handle(), SW_SHOWNORMAL);
  UpdateWindow(form.Handle());
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (IsDialogMessageW(form.Handle(), &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  TheWindow = nullptr;
}

}  // namespace ashveil
