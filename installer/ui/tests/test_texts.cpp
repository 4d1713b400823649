/*
 * Tests the installer's text table and the choice of its language against expectations written out
 * here. A small UTF-8 decoder turns table strings into code points so their alphabet can be
 * judged, and a list of entries paired with their own names pins the table's order. Language index
 * 0 is Russian and 1 is English throughout. One table of locale cases serves two tests: first
 * passed as arguments, then through the process environment. LangIndex is global state, so the
 * tests that set it save it first and put it back at the end.
 */
#ifdef _WIN32
#include <windows.h>

#endif
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "URunSettings.h"
#include "UTexts.h"

namespace ashveil {
namespace {

// Decodes UTF-8 strictly; false for a torn or overlong sequence.
bool DecodeUtf8(const std::string& s, std::u32string& out) {
  out.clear();
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length: 0xD0 >> 5 is 6, so two bytes. A stray
    // continuation byte (0x80 to 0xBF) or anything from 0xF8 up matches no pattern and gets 0.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // Checking the whole length here lets the loop below read s[i + k] without a bounds test of
    // its own.
    if (len == 0 || i + len > s.size()) return false;
    // The mask strips the length bits: 0x1F, 0x0F or 0x07 for two, three or four bytes. For D0 A1,
    // 0xD0 leaves 0x10, and (0x10 << 6) | 0x21 gives U+0421.
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Each length has a smallest value that needs it. C0 80 would decode to 0 in two bytes and is
    // refused here.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    out += cp;
    i += len;
  }
  return true;
}

// The whole block U+0400 to U+04FF, so that yo (U+0451), which lies outside the run from A to ya,
// counts too.
bool IsCyrillic(char32_t c) {
  return c >= 0x0400 && c <= 0x04FF;
}

// Makes value and string from one token, so an entry and its expected name cannot drift apart.
#define ENTRY(name) \
  { name, #name }
// Must stay in the order of the enum: the test below compares each position with the entry's
// value.
const struct {
  TTextEntry entry;
  const char* name;
} kEntries[] = {
    ENTRY(txtInit),
    ENTRY(txtDeleting),
    ENTRY(txtCreatingDds),
    ENTRY(txtCreatingVisual),
    ENTRY(txtCompletion),
    ENTRY(txtVersion),
    ENTRY(txtNotice),
    ENTRY(txtBack),
    ENTRY(txtNext),
    ENTRY(txtExit),
    ENTRY(txtSelectLanguage),
    ENTRY(txtSpecifyPath),
    ENTRY(txtSelectFile),
    ENTRY(txtExeNotFound),
    ENTRY(txtClientInfoFailed),
    ENTRY(txtModelFoldersFound),
    ENTRY(txtDeleteAll),
    ENTRY(txtOverwrite),
    ENTRY(txtIgnore),
    ENTRY(txtSkipExtraction),
    ENTRY(txtSelectionComment),
    ENTRY(txtSelectMods),
    ENTRY(txtCrashTanks),
    ENTRY(txtDPT),
    ENTRY(txtITS),
    ENTRY(txtCT),
    ENTRY(txtMapTanks),
    ENTRY(txtMEM),
    ENTRY(txtTrains),
    ENTRY(txtWCT),
    ENTRY(txtDCT),
    ENTRY(txtModListComment),
    ENTRY(txtFileNotFound),
    ENTRY(txtPkgError),
    ENTRY(txtSelectColour),
    ENTRY(txtSetupComplete),
    ENTRY(txtWotmodChoice),
};
#undef ENTRY

TEST(Texts, EveryEntryHasBothLanguagesInTableOrder) {
  // Both counts are fatal checks because the loop indexes kEntries up to TextEntryCount; a shorter
  // list would be read past its end. A new text needs a new number here and an ENTRY line above.
  ASSERT_EQ(TextEntryCount, 37u);
  ASSERT_EQ(sizeof kEntries / sizeof kEntries[0], TextEntryCount);
  for (size_t i = 0; i < TextEntryCount; ++i) {
    SCOPED_TRACE(kEntries[i].name);
    EXPECT_EQ(static_cast<size_t>(kEntries[i].entry), i);
    EXPECT_STREQ(TextTable[i].Name, kEntries[i].name);
    std::u32string ru, en;
    // Must come before the decoding, which builds a std::string from each pointer; a null one is
    // not allowed there.
    ASSERT_TRUE(TextTable[i].Text[0] && TextTable[i].Text[1]);
    ASSERT_TRUE(DecodeUtf8(TextTable[i].Text[0], ru));
    ASSERT_TRUE(DecodeUtf8(TextTable[i].Text[1], en));
    EXPECT_FALSE(ru.empty());
    EXPECT_FALSE(en.empty());
    const std::string name = kEntries[i].name;
    const bool sameInBoth =
        name == "txtCrashTanks" || name == "txtMapTanks" || name == "txtTrains" || name == "txtNotice";
    // These texts are equal in both languages, so the alphabet checks below are skipped for them.
    if (sameInBoth) {
      EXPECT_EQ(ru, en);
      continue;
    }
    // One Cyrillic letter is enough; Latin parts may stand beside it.
    bool ruHasCyrillic = false;
    for (char32_t c : ru) ruHasCyrillic |= IsCyrillic(c);
    EXPECT_TRUE(ruHasCyrillic);
    // English is plain ASCII, but for one letter (below)
    for (size_t k = 0; k < en.size(); ++k) {
      // The index counts code points, not bytes, so skipping 0 passes over the whole two-byte
      // letter.
      if (name == "txtCompletion" && k == 0) continue;
      EXPECT_LT(en[k], 0x80u) << "at " << k;
    }
  }
}

TEST(Texts, ExactBytes) {
  const struct {
    TTextEntry entry;
    uint16_t lang;
    const char* bytes;
  } cases[] = {
      // Cyrillic capital Es (U+0421), not a Latin C
      {txtCompletion, 1, "\xD0\xA1ompletion..."},
      {txtCompletion, 0,
       "\xD0\x97\xD0\xB0\xD0\xB2\xD0\xB5\xD1\x80\xD1\x88\xD0\xB5\xD0\xBD\xD0\xB8\xD0\xB5..."},
      {txtInit, 0,
       "\xD0\x98\xD0\xBD\xD0\xB8\xD1\x86\xD0\xB8\xD0\xB0\xD0\xBB\xD0\xB8\xD0\xB7\xD0\xB0\xD1\x86\xD0\xB8\xD1"
       "\x8F..."},
      {txtInit, 1, "Initialization..."},
      {txtExit, 0, "\xD0\x92\xD1\x8B\xD0\xB9\xD1\x82\xD0\xB8"},
      {txtBack, 1, "< Back"},
      {txtNext, 1, "Next >"},
      {txtCreatingDds, 1, "Creating a dds-file..."},
      {txtModelFoldersFound, 1,
       "In the directory \"...\\res_mods\\\" found model subfolders (\"content\", \"vehicles\"...):"},
      {txtModListComment, 1,
       "        In accordance with the chosen modifications in the directory \"...\\res_mods\" will be "
       "created "
       "modified visual-files of the tanks models."},
      {txtPkgError, 1,
       "When using one of the pkg-archive error occurred. Working with them it will be terminated."},
      {txtClientInfoFailed, 1,
       "Unable to get information about the client files! Perhaps part of the files is missing or its format "
       "is "
       "unknown."},
      {txtSetupComplete, 1, "Setup is complete!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(TextTable[c.entry].Name);
    EXPECT_EQ(Txt(c.entry, c.lang), c.bytes);
  }
  // "имён": the Russian texts keep the letter yo.
  EXPECT_NE(Txt(txtOverwrite, 0).find("\xD0\xB8\xD0\xBC\xD1\x91\xD0\xBD"), std::string::npos);
  EXPECT_NE(Txt(txtIgnore, 0).find("\xD0\xB8\xD0\xBC\xD1\x91\xD0\xBD"), std::string::npos);
  // Word-wrapped comments are indented by eight blanks in both languages.
  for (TTextEntry e : {txtSelectionComment, txtModListComment}) {
    for (uint16_t lang : {0, 1}) {
      const std::string t = Txt(e, lang);
      EXPECT_EQ(t.substr(0, 8), std::string(8, ' '));
      // Rules out a ninth blank, which the prefix check alone would let through.
      EXPECT_NE(t[8], ' ');
    }
  }
  // Same words, separate entries.
  EXPECT_EQ(Txt(txtSelectFile, 0), Txt(txtSelectColour, 0));
  EXPECT_EQ(Txt(txtSelectFile, 1), "Select...");
  EXPECT_EQ(Txt(txtSelectColour, 1), "Select...");
}

TEST(Texts, LookupFollowsLangIndex) {
  const uint16_t saved = LangIndex;
  LangIndex = 0;
  EXPECT_EQ(Txt(txtExit), Txt(txtExit, 0));
  EXPECT_EQ(Txt(txtFileNotFound),
            "\xD0\xA4\xD0\xB0\xD0\xB9\xD0\xBB \xD0\xBD\xD0\xB5 \xD0\xBD\xD0\xB0\xD0\xB9"
            "\xD0\xB4\xD0\xB5\xD0\xBD");
  LangIndex = 1;
  EXPECT_EQ(Txt(txtExit), "Exit");
  EXPECT_EQ(Txt(txtFileNotFound), "File not found");
  LangIndex = saved;
  // An index above 1 has to give the English text.
  EXPECT_EQ(Txt(txtExit, 7), "Exit");  // no index past the pair
}

// The whole identifier decides, not just its primary language: 1049 is 0x0419, and 0x0819 shares
// its low part 0x19 yet must give English.
TEST(Language, WindowsLanguageIdentifiers) {
  const struct {
    uint16_t id;
    uint16_t lang;
  } cases[] = {
      {1049, 0},    // Russian (Russia)
      {1033, 1},    // English (United States)
      {1058, 1},    // Ukrainian
      {1059, 1},    // Belarusian
      {0x0819, 1},  // Russian (Moldova): not Russia
      {0x0019, 1},  // neutral Russian
      {0, 1},       // no answer
  };
  for (const auto& c : cases) EXPECT_EQ(LangIndexFromLangId(c.id), c.lang) << c.id;
}

// A null pointer stands for a variable that is not set. The fields are in order of precedence, and
// the first one with a non-empty value decides alone: "C" in lcAll gives 1 even with a Russian
// lcMessages.
struct LocaleCase {
  const char* lcAll;
  const char* lcMessages;
  const char* lang;
  uint16_t expected;
};
// The language code must be exactly "ru", ended by the end of the string, '_', '.' or '@'. The
// territory does not matter, so ru_UA gives 0, unlike the Windows rule above.
const LocaleCase kLocaleCases[] = {
    {nullptr, nullptr, nullptr, 1},
    {"", "", "", 1},
    {nullptr, nullptr, "ru_RU.UTF-8", 0},
    {nullptr, nullptr, "ru", 0},
    {nullptr, nullptr, "ru_UA.KOI8-U", 0},
    {nullptr, nullptr, "ru.UTF-8", 0},
    {nullptr, nullptr, "ru@latin", 0},
    {nullptr, nullptr, "uk_UA.UTF-8", 1},
    {nullptr, nullptr, "be_BY.UTF-8", 1},
    {nullptr, nullptr, "rue_UA", 1},  // Rusyn, another language
    {nullptr, nullptr, "C.UTF-8", 1},
    {nullptr, nullptr, "POSIX", 1},
    {nullptr, "ru_RU.UTF-8", "en_US.UTF-8", 0},  // LC_MESSAGES before LANG
    {nullptr, "en_GB.UTF-8", "ru_RU.UTF-8", 1},
    {"en_US.UTF-8", "ru_RU.UTF-8", "ru_RU.UTF-8", 1},  // LC_ALL first
    {"ru_RU.UTF-8", "en_US.UTF-8", nullptr, 0},
    {"", "", "ru_RU.UTF-8", 0},  // empty means not set
    {"C", "ru_RU.UTF-8", nullptr, 1},
};

TEST(Language, LocaleVariables) {
  for (const LocaleCase& c : kLocaleCases) {
    // Nulls are replaced by "-" because a std::string cannot be made from a null pointer.
    SCOPED_TRACE(std::string(c.lcAll ? c.lcAll : "-") + " / " + (c.lcMessages ? c.lcMessages : "-") + " / " +
                 (c.lang ? c.lang : "-"));
    EXPECT_EQ(LangIndexFromLocale(c.lcAll, c.lcMessages, c.lang), c.expected);
  }
}

#ifndef _WIN32
// The same table through the process environment, as the program reads it.
TEST(Language, LinuxProgramReadsTheEnvironment) {
  // Same order as values[] below; the two arrays are paired by index.
  const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::string saved[3];
  // Kept apart from the saved text so that a variable that was set but empty is not restored as
  // unset.
  bool had[3];
  for (int i = 0; i < 3; ++i) {
    const char* v = std::getenv(names[i]);
    had[i] = v != nullptr;
    saved[i] = v ? v : "";
  }
  const uint16_t savedIndex = LangIndex;
  for (const LocaleCase& c : kLocaleCases) {
    const char* values[] = {c.lcAll, c.lcMessages, c.lang};
    for (int i = 0; i < 3; ++i) {
      // Null has to remove the variable; otherwise the value of an earlier case would stay and
      // decide this one.
      if (values[i])
        setenv(names[i], values[i], 1);
      else
        unsetenv(names[i]);
    }
    // 7 is neither language, so a call that leaves LangIndex untouched fails whichever result is
    // expected.
    LangIndex = 7;
    SetLangIndexFromSystem();
    EXPECT_EQ(LangIndex, c.expected) << (c.lang ? c.lang : "-");
  }
  // SystemLanguageOfThisRun reads the real locale later in the same process, so the environment
  // must be as it was.
  for (int i = 0; i < 3; ++i) {
    if (had[i])
      setenv(names[i], saved[i].c_str(), 1);
    else
      unsetenv(names[i]);
  }
  LangIndex = savedIndex;
}
#endif

// ctest runs this once with an English and once with a Russian locale and
// says which index to expect; under wine64 the locale becomes the system
// default language identifier.
TEST(Language, SystemLanguageOfThisRun) {
  const char* expected = std::getenv("ASHVEIL_EXPECT_LANG");
  if (!expected) GTEST_SKIP() << "ASHVEIL_EXPECT_LANG not set";
  const uint16_t saved = LangIndex;
  LangIndex = 7;
  SetLangIndexFromSystem();
  // atoi gives 0 for text that is not a number, so a mistyped variable would expect Russian.
  EXPECT_EQ(LangIndex, std::atoi(expected));
  EXPECT_EQ(SystemLangIndex(), LangIndex);
#ifdef _WIN32
  // Compares two truth values, so it checks both directions: 1049 must give index 0, and any other
  // identifier must not.
  EXPECT_EQ(GetSystemDefaultLangID() == 1049, LangIndex == 0) << GetSystemDefaultLangID();
#endif
  LangIndex = saved;
}

}  // namespace
}  // namespace ashveil
