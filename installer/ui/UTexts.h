// Interface texts in Russian and English.
//
// Every text the program shows that depends on the language is one entry of
// this table; LangIndex (URunSettings.h) picks the form at the moment the
// text is shown, so a language change affects everything shown after it.
// Texts are UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ashveil {

// Entries in table order.
enum TTextEntry {
  txtInit,
  txtDeleting,
  txtCreatingDds,
  txtCreatingVisual,
  txtCompletion,
  txtVersion,
  txtNotice,
  txtBack,
  txtNext,
  txtExit,
  txtSelectLanguage,
  txtSpecifyPath,
  txtSelectFile,
  txtExeNotFound,
  txtClientInfoFailed,
  txtModelFoldersFound,
  txtDeleteAll,
  txtOverwrite,
  txtIgnore,
  txtSkipExtraction,
  txtSelectionComment,
  txtSelectMods,
  txtCrashTanks,
  txtDPT,
  txtITS,
  txtCT,
  txtMapTanks,
  txtMEM,
  txtTrains,
  txtWCT,
  txtDCT,
  txtModListComment,
  txtFileNotFound,
  txtPkgError,
  txtSelectColour,
  txtSetupComplete,
  txtWotmodChoice,
};
constexpr size_t TextEntryCount = static_cast<size_t>(txtWotmodChoice) + 1;

struct TTextPair {
  const char* Name;     // the entry's name, as in code
  const char* Text[2];  // [0] Russian, [1] English
};
extern const TTextPair TextTable[TextEntryCount];

// The entry's text in the current language (LangIndex).
std::string Txt(TTextEntry entry);
// The entry's text in the given language; any index but 0 gives English.
std::string Txt(TTextEntry entry, uint16_t lang);

// The language rule. Windows: the system default language identifier (the
// system-wide one, not the user's), Russian only for 1049 (Russian as spoken in
// Russia). Linux: the first non-empty of LC_ALL, LC_MESSAGES and LANG, Russian
// when it names the language "ru". Anything else, and no answer, is English.
uint16_t LangIndexFromLangId(uint16_t langId);
uint16_t LangIndexFromLocale(const char* lcAll, const char* lcMessages, const char* lang);
uint16_t SystemLangIndex();
// Sets LangIndex by the rule; run once at program start.
void SetLangIndexFromSystem();

}  // namespace ashveil
