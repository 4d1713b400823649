// The wizard's behaviour that needs no window: the modification tree, the
// colour boxes' filters and normalisation, and the page walk with Back and Next.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "UMain.h"

namespace ashveil {
namespace {

std::string States(const TModTree& t) {
  std::string s;
  for (int n = 0; n < TModTree::kNodes; ++n) s += static_cast<char>('0' + t.State(n));
  return s;
}

// Each case: a starting point (all checked, as the window shows the tree, or
// all unchecked), the nodes toggled in order, and the nine states after
// (1 unchecked, 2 checked, 3 partly checked).
TEST(ModTree, ToggleCascadesDownAndRecomputesUp) {
  const struct {
    bool allChecked;
    std::vector<int> toggles;
    const char* states;
  } cases[] = {
      {false, {}, "111111111"},          {true, {}, "222222222"},
      {true, {2}, "321222222"},           // one item off: its group partly checked
      {true, {1, 2, 3}, "111122222"},     // all items off: group unchecked
      {true, {2, 0}, "222222222"},        // a partly checked group becomes checked
      {true, {0}, "111122222"},           // a checked group unchecks its items
      {false, {8}, "111111312"},          // one of two: partly
      {false, {7, 8}, "111111222"},       // both: checked
      {true, {5}, "222211222"},           // the single item of MapTanks takes its group along
      {false, {4}, "111122111"},          // and the group its item
      {true, {7, 7}, "222222222"},        // twice is no change
      {true, {0, 1, 4, 6}, "321111111"},  // groups are independent
  };
  for (const auto& c : cases) {
    TModTree t;
    if (c.allChecked)
      for (int g : {0, 4, 6}) t.SetChecked(g, true);
    for (int n : c.toggles) t.Toggle(n);
    EXPECT_EQ(States(t), c.states) << "toggles: " << ::testing::PrintToString(c.toggles);
  }
}

TEST(ModTree, NextNeedsAGroupCheckedOrPartlyChecked) {
  TModTree t;
  EXPECT_FALSE(t.AnyGroupChosen());
  t.Toggle(8);
  EXPECT_TRUE(t.AnyGroupChosen()) << "a partly checked group counts";
  t.Toggle(8);
  EXPECT_FALSE(t.AnyGroupChosen());
  t.SetChecked(4, true);
  EXPECT_TRUE(t.AnyGroupChosen());
  EXPECT_EQ(kItemNodes, (std::array<int, 6>{1, 2, 3, 5, 7, 8}));
}

TEST(ColourBox, KeyFilter) {
  const std::wstring passed = L"0123456789ABCDEF#.";
  for (wchar_t c : std::wstring(L"0123456789ABCDEFabcdef#.")) {
    const wchar_t want = (c >= L'a' && c <= L'f') ? static_cast<wchar_t>(c - 32) : c;
    EXPECT_EQ(FilterColourKey(c), want) << static_cast<int>(c);
  }
  for (wchar_t c : {3, 8, 13, 22})
    EXPECT_EQ(FilterColourKey(c), c) << "control character " << static_cast<int>(c);
  for (wchar_t c : std::wstring(L"gGzZ -+,xX/:@`\t\x01\x1b\x7f\x0430\x0410\xFF10\xFF21"))
    EXPECT_EQ(FilterColourKey(c), 0) << "code " << static_cast<int>(c);
}

TEST(ColourBox, PasteFilter) {
  const struct {
    const wchar_t* clipboard;
    const wchar_t* inserted;
  } cases[] = {
      {L"abc-12x", L"ABC0120"},      // letters raised, the hyphen and the x turned into 0
      {L"#12345678AB", L"#123456"},  // only the first seven characters
      {L"", L""},
      {L"#0f", L"#0F"},                     // a 0 stays a 0 (it becomes one)
      {L"\x0430\x0431\x0432 9", L"00009"},  // Cyrillic letters and a blank
      {L"GHIJKLM", L"0000000"},
      {L"\r\n#FFF", L"00#FFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(FilterPastedColour(c.clipboard), c.inserted) << c.clipboard;
}

TEST(ColourBox, EnterAndPickNormalise) {
  const struct {
    const wchar_t* text;
    const wchar_t* entered;
    const wchar_t* picked;
    RColor colour;  // of the entered text
  } cases[] = {
      {L"12345", L"#234500", L"#234500", {0x23, 0x45, 0x00}},  // position 1 becomes the hash sign
      {L"#FF8000", L"#FF8000", L"#FF8000", {0xFF, 0x80, 0x00}},
      {L"#ff8000", L"#ff8000", L"#ff8000", {0xFF, 0x80, 0x00}},     // letter case kept
      {L"#12.456", L"#120456", L"#12.456", {0x12, 0x04, 0x56}},     // a full stop becomes 0 on Enter
      {L"#123456789", L"#123456", L"#123456", {0x12, 0x34, 0x56}},  // the rest dropped
      {L"", L"#000000", L"#000000", {0, 0, 0}},
      {L"#", L"#000000", L"#000000", {0, 0, 0}},
      {L"X#ABCDEF", L"#0ABCDE", L"##ABCDE", {0x0A, 0xBC, 0xDE}},
      {L"#\x0430"
       L"BCDEF",
       L"#0BCDEF",
       L"#\x0430"
       L"BCDEF",
       {0x0B, 0xCD, 0xEF}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeEnteredColour(c.text), c.entered) << c.text;
    EXPECT_EQ(NormalizePickedColour(c.text), c.picked) << c.text;
    const RColor got = ColourOfText(NormalizeEnteredColour(c.text));
    EXPECT_EQ(ColourToText(got), ColourToText(c.colour)) << c.text;
  }
}

TEST(ColourBox, ColourToText) {
  const struct {
    RColor colour;
    const char* text;
  } cases[] = {
      {{0, 0, 0}, "#000000"},
      {{0xFF, 0xFF, 0xFF}, "#FFFFFF"},
      {{0x36, 0x7E, 0xFF}, "#367EFF"},  // red first, upper-case digits
      {{0x0A, 0xB0, 0x01}, "#0AB001"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ColourToText(c.colour), c.text);
    const RColor back = ColourOfText(std::wstring(c.text, c.text + 7));
    EXPECT_EQ(ColourToText(back), c.text) << "round trip";
  }
}

TEST(ColourBox, RowDefaults) {
  const char* const kColours[6] = {"#FFFFFF", "#B0B0B0", "#367EFF", "#FFFFFF", "#DD7744", "#FFFFFF"};
  for (size_t r = 0; r < 6; ++r) {
    EXPECT_STREQ(kColourRows[r].colour, kColours[r]);
    std::vector<std::string> items;
    for (const char* i : kColourRows[r].items)
      if (i) items.push_back(i);
    if (r == 2)
      EXPECT_EQ(items, (std::vector<std::string>{"#FFFFFF", "#DD7744", "#B0B0B0", "#FFE200", "#2EB300",
                                                 "#367EFF", "#DD1DFF"}));
    else
      EXPECT_EQ(items, (std::vector<std::string>{"#FFFFFF", "#DD7744", "#B0B0B0"}));
  }
}

// The page walk as a state table: each step, then the page and whether Back
// and Next show.
enum TStep { Lang, PathToSel, PathToMods, Sel0, Sel1, Sel2, Sel3, ModelBegin, ModelDone, Colours, Back };

struct RView {
  TWizardPage page;
  bool back, next;
};

void Step(TWizardNav& nav, TStep step) {
  switch (step) {
    case Lang:
      nav.LanguageDone();
      break;
    case PathToSel:
      nav.PathDone(true);
      break;
    case PathToMods:
      nav.PathDone(false);
      break;
    case Sel0:
      nav.SelectionDone(scDeleteAll);
      break;
    case Sel1:
      nav.SelectionDone(scOverwrite);
      break;
    case Sel2:
      nav.SelectionDone(scIgnore);
      break;
    case Sel3:
      nav.SelectionDone(scSkipExtraction);
      break;
    case ModelBegin:
      nav.ModelStepBegins();
      break;
    case ModelDone:
      nav.ModelStepDone();
      break;
    case Colours:
      nav.ColoursDone();
      break;
    case Back:
      nav.Back();
      break;
  }
}

void Walk(const std::vector<std::pair<TStep, RView>>& steps, const char* name) {
  TWizardNav nav;
  EXPECT_EQ(nav.Page(), pgLang);
  EXPECT_FALSE(nav.BackVisible()) << "Back is hidden on creation";
  EXPECT_TRUE(nav.NextVisible());
  int i = 0;
  for (const auto& s : steps) {
    Step(nav, s.first);
    EXPECT_EQ(nav.Page(), s.second.page) << name << ", step " << i;
    EXPECT_EQ(nav.BackVisible(), s.second.back) << name << ", step " << i;
    EXPECT_EQ(nav.NextVisible(), s.second.next) << name << ", step " << i;
    ++i;
  }
}

TEST(WizardNav, PagesBackAndNext) {
  Walk({{Lang, {pgPath, true, true}},
        {PathToSel, {pgSelection, true, true}},
        {Sel1, {pgModList, true, true}},
        {ModelBegin, {pgModList, false, false}},
        {ModelDone, {pgColor, false, true}},
        {Back, {pgColor, false, true}},  // no way back from the colours
        {Colours, {pgComplete, true, false}},
        {Back, {pgColor, false, true}},
        {Colours, {pgComplete, true, false}},
        {Lang, {pgComplete, true, false}}},  // a step of another page changes nothing
       "full walk");
  Walk({{Back, {pgLang, false, true}},
        {Lang, {pgPath, true, true}},
        {Back, {pgLang, false, true}},
        {Lang, {pgPath, true, true}},
        {PathToMods, {pgModList, true, true}},
        {Back, {pgPath, true, true}},
        {PathToSel, {pgSelection, true, true}},
        {Back, {pgPath, true, true}},
        {PathToSel, {pgSelection, true, true}},
        {Sel3, {pgColor, false, true}},
        {ModelBegin, {pgColor, false, true}},
        {Colours, {pgComplete, true, false}}},
       "back and forth, then the skip");
  for (TStep choice : {Sel0, Sel2})
    Walk({{Lang, {pgPath, true, true}},
          {PathToSel, {pgSelection, true, true}},
          {choice, {pgModList, true, true}}},
         "choices 0 and 2");
}

TEST(PathBox, QuotesAndBlanksAroundThePathGo) {
  const struct {
    const wchar_t* typed;
    const wchar_t* path;
  } cases[] = {
      {L"\"C:\\Games\\World_of_Tanks\\WorldOfTanks.exe\"", L"C:\\Games\\World_of_Tanks\\WorldOfTanks.exe"},
      {L"  \"D:\\WoT\\WorldOfTanks.exe\"\t ", L"D:\\WoT\\WorldOfTanks.exe"},  // blanks outside
      {L"\" D:\\WoT\\WorldOfTanks.exe \"", L"D:\\WoT\\WorldOfTanks.exe"},     // and inside
      {L"  D:\\WoT\\WorldOfTanks.exe ", L"D:\\WoT\\WorldOfTanks.exe"},        // no quotes
      {L"D:\\WoT\\WorldOfTanks.exe", L"D:\\WoT\\WorldOfTanks.exe"},
      {L"\"\"D:\\WoT\\WorldOfTanks.exe\"\"", L"\"D:\\WoT\\WorldOfTanks.exe\""},  // one pair only
      {L"\"D:\\WoT\\WorldOfTanks.exe", L"\"D:\\WoT\\WorldOfTanks.exe"},          // no pair: kept
      {L"D:\\WoT\\WorldOfTanks.exe\"", L"D:\\WoT\\WorldOfTanks.exe\""},
      {L"D:\\a \"b\" c\\WorldOfTanks.exe", L"D:\\a \"b\" c\\WorldOfTanks.exe"},  // quotes inside stay
      {L"\"\"", L""},
      {L"\"", L"\""},
      {L"   ", L""},
      {L"", L""},
      {L"\"\x0418\x0433\x0440\x044B\\WorldOfTanks.exe\"", L"\x0418\x0433\x0440\x044B\\WorldOfTanks.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPathText(c.typed), c.path) << c.typed;
}

TEST(ColourBox, ClipboardBlockEndsAtItsNulOrItsSize) {
  const wchar_t withNul[] = {L'a', L'b', L'c', 0, L'd', L'e', 0};
  const wchar_t noNul[] = {L'#', L'1', L'2', L'3'};
  const struct {
    const wchar_t* block;
    size_t bytes;
    const wchar_t* text;
  } cases[] = {
      {withNul, sizeof withNul, L"abc"},
      {noNul, sizeof noNul, L"#123"},       // no NUL: the block's size ends it
      {noNul, sizeof noNul - 1, L"#12"},    // an odd size: the half character goes
      {noNul, 2 * sizeof(wchar_t), L"#1"},  // a block smaller than its text
      {noNul, 0, L""},
      {nullptr, 64, L""},
  };
  for (const auto& c : cases) EXPECT_EQ(ClipboardBlockText(c.block, c.bytes), c.text) << c.bytes << " bytes";
}

// Where the focus goes and which button Enter presses, page by page: each
// row is reached by a walk of the wizard and names the page's first control.
TEST(WizardFocus, FirstControlAndDefaultButtonPerPage) {
  auto rows = [](std::initializer_list<int> enabled) {
    RFocusState s;
    for (int r : enabled) s.rowEnabled[static_cast<size_t>(r)] = true;
    return s;
  };
  RFocusState plain;
  const struct {
    const char* name;
    std::vector<TStep> walk;
    RFocusState state;
    int focus;
    int def;
  } cases[] = {
      {"page 0", {}, plain, idCBChLang, idBNext},
      {"page 1", {Lang}, plain, idEDir, idBNext},
      {"back on page 0", {Lang, Back}, plain, idCBChLang, idBNext},
      {"page 2, choice 1", {Lang, PathToSel}, plain, idRGItem0 + scOverwrite, idBNext},
      {"page 2, choice 0", {Lang, PathToSel}, {scDeleteAll, {}}, idRGItem0, idBNext},
      {"page 2, choice 3", {Lang, PathToSel}, {scSkipExtraction, {}}, idRGItem0 + 3, idBNext},
      {"page 3", {Lang, PathToMods}, plain, idTVModList, idBNext},
      {"model step", {Lang, PathToMods, ModelBegin}, plain, idBCancel, 0},
      {"page 4, all rows",
       {Lang, PathToMods, ModelBegin, ModelDone},
       rows({0, 1, 2, 3, 4, 5}),
       idEColor1,
       idBNext},
      {"page 4, trains only",
       {Lang, PathToMods, ModelBegin, ModelDone},
       rows({4, 5}),
       idEColor1 + 4,
       idBNext},
      {"page 4 after the skip, one texture", {Lang, PathToSel, Sel3}, rows({3}), idEColor1 + 3, idBNext},
      {"page 4 after the skip, no texture", {Lang, PathToSel, Sel3}, plain, idBNext, idBNext},
      {"page 5", {Lang, PathToMods, ModelBegin, ModelDone, Colours}, plain, idBCancel, idBCancel},
      {"back on page 4",
       {Lang, PathToMods, ModelBegin, ModelDone, Colours, Back},
       rows({2}),
       idEColor1 + 2,
       idBNext},
  };
  for (const auto& c : cases) {
    TWizardNav nav;
    for (TStep s : c.walk) Step(nav, s);
    EXPECT_EQ(FirstControlOf(nav, c.state), c.focus) << c.name;
    EXPECT_EQ(DefaultButtonOf(nav), c.def) << c.name;
    // Never a button that is hidden at that moment.
    const int f = FirstControlOf(nav, c.state);
    EXPECT_TRUE(f != idBBack || nav.BackVisible()) << c.name;
    EXPECT_TRUE(f != idBNext || nav.NextVisible()) << c.name;
    EXPECT_TRUE(c.def != idBNext || nav.NextVisible()) << c.name;
  }
}

}  // namespace
}  // namespace ashveil
