// The wizard window (TFMain): the parts of its behaviour that do not need a
// window, so they run and are tested on every platform. The window itself is
// UMain_win.cpp.
#pragma once

#include <array>
#include <string>

#include "UDDSCreate.h"

namespace ashveil {

// ---------------------------------------------------------------------------
// Modification tree: three groups with their items, each node with a
// three-state check image. The values are the image indexes the tree shows.
enum TCheckState : int { csUnchecked = 1, csChecked = 2, csPartly = 3 };

class TModTree {
 public:
  static constexpr int kNodes = 9;

  TModTree();  // every node unchecked

  TCheckState State(int node) const { return states_[node]; }
  // Index of the node's group, -1 for a group node.
  static int Parent(int node);
  static bool IsGroup(int node) { return Parent(node) < 0; }

  // The node takes the state, every node below it the same; every node above
  // is recomputed from its children.
  void SetChecked(int node, bool checked);
  // A click on the check image or the space bar: checked becomes unchecked,
  // anything else checked.
  void Toggle(int node);
  // At least one group checked or partly checked: the page may be left.
  bool AnyGroupChosen() const;

 private:
  void Recompute(int group);
  std::array<TCheckState, kNodes> states_;
};

// Tree nodes of the six items, in item order (SelDPT ... SelDCT).
extern const std::array<int, 6> kItemNodes;

// ---------------------------------------------------------------------------
// Colour text boxes. Texts are handled as UTF-16/32 characters, as the edit
// control holds them, so a position is a character and not a byte.

// The key filter of a colour box: the character to pass on (letters raised),
// or 0 when the key is dropped.
wchar_t FilterColourKey(wchar_t c);
// What a paste inserts instead of the clipboard text: its first seven
// characters, "#", 1-9 and A-F kept (raised), everything else turned into 0.
std::wstring FilterPastedColour(const std::wstring& clipboard);
// Enter in a colour box: "#" and characters 2 to 7, each kept when it is a
// hexadecimal digit and 0 otherwise or when the text is shorter.
std::wstring NormalizeEnteredColour(const std::wstring& text);
// An item picked from a colour list: "#" and characters 2 to 7 as they are
// (0 where the text is shorter).
std::wstring NormalizePickedColour(const std::wstring& text);
// The colour of a normalised text: hexadecimal pairs at 2-3, 4-5 and 6-7
// (a character that is no hexadecimal digit counts as 0).
RColor ColourOfText(const std::wstring& text);
// "#RRGGBB", upper-case digits.
std::string ColourToText(RColor colour);

// Initial colour and list items of each colour row, in row order.
struct TColourRowDefaults {
  const char* colour;
  std::array<const char*, 7> items;  // ends at the first null
};
extern const std::array<TColourRowDefaults, 6> kColourRows;

// ---------------------------------------------------------------------------
// Pages and the visibility of Back and Next.
enum TWizardPage : int { pgLang, pgPath, pgSelection, pgModList, pgColor, pgComplete };

// Choices of the earlier-files page (RGSelection items).
enum TSelectionChoice : int { scDeleteAll, scOverwrite, scIgnore, scSkipExtraction };

class TWizardNav {
 public:
  TWizardPage Page() const { return page_; }
  bool BackVisible() const { return back_; }
  bool NextVisible() const { return next_; }

  // Forward steps, once the page's own work has succeeded.
  void LanguageDone();                     // 0 -> 1
  void PathDone(bool modelFoldersExist);   // 1 -> 2 or 3
  void SelectionDone(TSelectionChoice c);  // 2 -> 3, or 4 for the skip
  void ModelStepBegins();                  // on 3: Back and Next hidden
  void ModelStepDone();                    // 3 -> 4
  void ColoursDone();                      // 4 -> 5
  // The backward step of the current page (nothing where there is none).
  void Back();

 private:
  TWizardPage page_ = pgLang;
  bool back_ = false;  // hidden on creation
  bool next_ = true;
};

// ---------------------------------------------------------------------------
// Keyboard and focus.

// The path box's text as the path it names: blanks around it and one pair of
// double quotes around it go (Explorer's "Copy as path" puts the path in quotes).
std::wstring CleanPathText(const std::wstring& text);

// The text of a clipboard block of `bytes` bytes: up to its first NUL, and
// never past the block's end when it holds none.
std::wstring ClipboardBlockText(const wchar_t* block, size_t bytes);

// ---------------------------------------------------------------------------
// Control identifiers of the window, so tools and tests find every control.
enum TMainControlId : int {
  idLCopy = 100,
  idBBack,
  idBNext,
  idBCancel,
  idPage0 = 110,  // the six page containers, 110 to 115
  idLChLang = 120,
  idCBChLang,
  idLChDir,
  idEDir,
  idBChDir,
  idLFileFound,
  idRGSelection,
  idRGItem0,  // the four choices, 127 to 130
  idLComment1 = idRGItem0 + 4,
  idPDelete,
  idLCheckMods,
  idTVModList,
  idLComment2,
  idPCreate,
  idLComplete,
  idSep1,
  idSep2,
  idCBWotmod,        // the package form's choice, below the tree
  idCBColor1 = 150,  // rows 1 to 6 of each kind: base + row - 1
  idLColor1 = 160,
  idPColor1 = 170,
  idEColor1 = 180,
  idBColor1 = 190,
};

// The button that Enter presses while the focus is on no button: Next
// wherever it shows, Exit on the last page, none during the model step.
int DefaultButtonOf(const TWizardNav& nav);

// What decides where the focus goes besides the page.
struct RFocusState {
  TSelectionChoice choice = scOverwrite;  // the selected earlier-files choice
  std::array<bool, 6> rowEnabled = {};    // colour rows whose box is enabled
};
// The page's first control, which takes the focus when the page is shown or
// when the control that had it is hidden or disabled: the language list, the
// path box, the selected choice, the tree (Exit while the model step runs),
// the first enabled colour box (Next when there is none), Exit on the last page.
int FirstControlOf(const TWizardNav& nav, const RFocusState& state);

// Window class names: the window and its combo boxes (found by tests).
extern const wchar_t* const kMainClassName;

// Windows: creates the wizard window as the main window and runs the message
// loop until it closes.
void RunWizard();

}  // namespace ashveil
