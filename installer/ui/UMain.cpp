/*
 * Makes the wizard's decisions: which tree nodes are checked, how colour and path texts are
 * cleaned, which page follows and where the focus goes. The tree and the page steps change only
 * their own members, so the caller must bring the controls into line after each change. Colour
 * text is filtered or normalised to seven characters first and then read as a colour. The focus
 * functions read the page state and change nothing.
 */
#include "UMain.h"

namespace ashveil {

namespace {

// Groups are nodes 0, 4 and 6, each placed before its items; the window relies on this order when
// it inserts items below the latest group.
constexpr int kParents[TModTree::kNodes] = {-1, 0, 0, 0, -1, 4, -1, 6, 6};

bool IsHexDigit(wchar_t c) {
  return (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F') || (c >= L'a' && c <= L'f');
}

wchar_t Raise(wchar_t c) {
  return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c;
}

int HexValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  return 0;
}

// "#" and characters 2 to 7 (1-based), each through keep(); 0 where missing.
template <class Keep>
std::wstring NormalizeColour(const std::wstring& text, Keep keep) {
  std::wstring out = L"#";
  // The first character is skipped whatever it is: with the digit test, "#1g" gives "#100000" and
  // "FF0000" gives "#F00000".
  for (size_t i = 1; i <= 6; ++i) out += (i < text.size() && keep(text[i])) ? text[i] : L'0';
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

const std::array<int, 6> kItemNodes = {1, 2, 3, 5, 7, 8};

TModTree::TModTree() {
  states_.fill(csUnchecked);
}

int TModTree::Parent(int node) {
  return kParents[node];
}

void TModTree::SetChecked(int node, bool checked) {
  const TCheckState s = checked ? csChecked : csUnchecked;
  states_[node] = s;
  // Reaches direct children only, which is enough for a tree of two levels.
  for (int n = 0; n < kNodes; ++n)
    if (Parent(n) == node) states_[n] = s;
  if (Parent(node) >= 0) Recompute(Parent(node));
}

void TModTree::Toggle(int node) {
  // A partly checked group becomes fully checked, not unchecked.
  SetChecked(node, states_[node] != csChecked);
}

bool TModTree::AnyGroupChosen() const {
  for (int n = 0; n < kNodes; ++n)
    if (IsGroup(n) && states_[n] != csUnchecked) return true;
  return false;
}

void TModTree::Recompute(int group) {
  bool all = true, none = true, partly = false;
  for (int n = 0; n < kNodes; ++n) {
    if (Parent(n) != group) continue;
    all = all && states_[n] == csChecked;
    none = none && states_[n] == csUnchecked;
    partly = partly || states_[n] == csPartly;
  }
  // With node 1 checked and nodes 2 and 3 not, all and none are both false, so group 0 becomes
  // partly checked.
  states_[group] = partly ? csPartly : all ? csChecked : none ? csUnchecked : csPartly;
  if (Parent(group) >= 0) Recompute(Parent(group));
}

// ---------------------------------------------------------------------------

wchar_t FilterColourKey(wchar_t c) {
  // A full stop passes here although it is no digit; NormalizeEnteredColour later turns it into 0.
  if (c == 3 || c == 8 || c == 13 || c == 22 || c == L'#' || c == L'.' || IsHexDigit(c)) return Raise(c);
  return 0;
}

std::wstring FilterPastedColour(const std::wstring& clipboard) {
  std::wstring out;
  for (size_t i = 0; i < clipboard.size() && i < 7; ++i) {
    const wchar_t c = clipboard[i];
    const bool keep =
        c == L'#' || (c >= L'1' && c <= L'9') || (c >= L'A' && c <= L'F') || (c >= L'a' && c <= L'f');
    // A typed 0 needs no place in the kept range, as it comes out as 0 either way: "ff80zz12"
    // gives "FF80001".
    out += keep ? Raise(c) : L'0';
  }
  return out;
}

std::wstring NormalizeEnteredColour(const std::wstring& text) {
  return NormalizeColour(text, IsHexDigit);
}

std::wstring NormalizePickedColour(const std::wstring& text) {
  return NormalizeColour(text, [](wchar_t) { return true; });
}

RColor ColourOfText(const std::wstring& text) {
  auto pair = [&text](size_t at) {
    const int hi = at < text.size() ? HexValue(text[at]) : 0;
    const int lo = at + 1 < text.size() ? HexValue(text[at + 1]) : 0;
    // At most 15 * 16 + 15 = 255, so the cast loses nothing. In "#367EFF" the first pair gives 3 *
    // 16 + 6 = 54.
    return static_cast<uint8_t>(hi * 16 + lo);
  };
  RColor c;
  c.R = pair(1);
  c.G = pair(3);
  c.B = pair(5);
  return c;
}

std::string ColourToText(RColor colour) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out = "#";
  for (uint8_t v : {colour.R, colour.G, colour.B}) {
    out += kDigits[v >> 4];
    out += kDigits[v & 15];
  }
  return out;
}

// Shorter lists leave their remaining pointers null. The third row fills all seven places and has
// no null, so a reader must also stop at the array's end.
const std::array<TColourRowDefaults, 6> kColourRows = {{
    {"#FFFFFF", {"#FFFFFF", "#DD7744", "#B0B0B0"}},
    {"#B0B0B0", {"#FFFFFF", "#DD7744", "#B0B0B0"}},
    {"#367EFF", {"#FFFFFF", "#DD7744", "#B0B0B0", "#FFE200", "#2EB300", "#367EFF", "#DD1DFF"}},
    {"#FFFFFF", {"#FFFFFF", "#DD7744", "#B0B0B0"}},
    {"#DD7744", {"#FFFFFF", "#DD7744", "#B0B0B0"}},
    {"#FFFFFF", {"#FFFFFF", "#DD7744", "#B0B0B0"}},
}};

// ---------------------------------------------------------------------------

void TWizardNav::LanguageDone() {
  // A step called on any other page is ignored, here and in the other forward steps.
  if (page_ != pgLang) return;
  page_ = pgPath;
  back_ = true;
}

void TWizardNav::PathDone(bool modelFoldersExist) {
  if (page_ != pgPath) return;
  page_ = modelFoldersExist ? pgSelection : pgModList;
}

void TWizardNav::SelectionDone(TSelectionChoice c) {
  if (page_ != pgSelection) return;
  if (c == scSkipExtraction) {
    page_ = pgColor;
    // The colour page has no backward step, so Back is hidden on the way in.
    back_ = false;
  } else {
    page_ = pgModList;
  }
}

void TWizardNav::ModelStepBegins() {
  if (page_ != pgModList) return;
  // The page stays pgModList; the hidden Next is what tells DefaultButtonOf and FirstControlOf
  // that the step is running.
  back_ = false;
  next_ = false;
}

void TWizardNav::ModelStepDone() {
  if (page_ != pgModList) return;
  page_ = pgColor;
  next_ = true;
}

void TWizardNav::ColoursDone() {
  if (page_ != pgColor) return;
  page_ = pgComplete;
  next_ = false;
  back_ = true;
}

void TWizardNav::Back() {
  switch (page_) {
    case pgPath:
      back_ = false;
      page_ = pgLang;
      break;
    case pgSelection:
    case pgModList:
      // The modification page also returns here when the selection page came between, so PathDone
      // chooses the route afresh.
      page_ = pgPath;
      break;
    case pgComplete:
      page_ = pgColor;
      next_ = true;
      // ColoursDone had shown Back and hidden Next; both are reversed for the colour page.
      back_ = false;
      break;
    case pgLang:
    case pgColor:
      break;
  }
}

// ---------------------------------------------------------------------------

namespace {
bool IsBlank(wchar_t c) {
  return c == L' ' || c == L'\t';
}

std::wstring TrimBlanks(const std::wstring& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}
}  // namespace

std::wstring CleanPathText(const std::wstring& text) {
  std::wstring path = TrimBlanks(text);
  // The length test keeps a single quote character from counting as both the opening and the
  // closing one.
  if (path.size() >= 2 && path.front() == L'"' && path.back() == L'"')
    path = TrimBlanks(path.substr(1, path.size() - 2));
  return path;
}

std::wstring ClipboardBlockText(const wchar_t* block, size_t bytes) {
  if (!block) return std::wstring();
  // An odd last byte is dropped: with two-byte characters, 7 bytes give 3.
  const size_t chars = bytes / sizeof(wchar_t);
  size_t n = 0;
  while (n < chars && block[n] != L'\0') ++n;
  return std::wstring(block, n);
}

int DefaultButtonOf(const TWizardNav& nav) {
  if (nav.NextVisible()) return idBNext;
  if (nav.Page() == pgComplete) return idBCancel;
  return 0;
}

int FirstControlOf(const TWizardNav& nav, const RFocusState& state) {
  switch (nav.Page()) {
    case pgLang:
      return idCBChLang;
    case pgPath:
      return idEDir;
    case pgSelection:
      // The choice values count from 0 in the order of the identifiers, so scOverwrite gives
      // idRGItem0 + 1.
      return idRGItem0 + state.choice;
    case pgModList:
      // While the model step runs the tree is disabled and Next hidden: only
      // Exit is left to take the keyboard.
      return nav.NextVisible() ? idTVModList : idBCancel;
    case pgColor:
      for (int r = 0; r < 6; ++r)
        if (state.rowEnabled[r]) return idEColor1 + r;
      return nav.NextVisible() ? idBNext : idBCancel;
    case pgComplete:
      return idBCancel;
  }
  return idBCancel;
}

}  // namespace ashveil
