// Named options on the process command line.
//
// A caller declares every option it accepts (kind, default), then asks for
// values by name; the first request parses the process command line unless a
// parse already succeeded. Accepted forms: "--name" or "/name" (long
// options), the value after "=" or a blank, values in double or single
// quotes, "--enable-flag" / "--disable-flag", and clusters of one-letter flags
// after a single "-". A text that does not parse is reported with the
// offending place and the list of declared options.
//
// Texts are UTF-8; positions handed around are byte offsets into the text
// being parsed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "UErrors.h"

namespace ashveil {

enum TOptionKind {
  okString,   // a text value
  okFile,     // a path: an unquoted value grows over the following words until it names something on disk
  okInteger,  // a 32-bit signed integer, kept as text and as number
  okFlag      // a boolean
};

struct TProperty {
  std::string Name;         // lower case (A-Z only are lowered)
  std::string Description;  // shown after the name in the option list
  std::string Value;        // default until the command line gives one; flags leave it empty
  TOptionKind Kind = okString;
  bool FlagValue = false;
  bool FlagDefault = false;
  char Abbreviation = '\0';  // one-letter form of a flag; '\0' means none
  int32_t IntValue = 0;
};

using TStringArray = std::vector<std::string>;

// Raised by the value look-ups; parsing itself never raises.
class ECommandLineParseException : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const override { return "ECommandLineParseException"; }
};

using TParseErrorProc = void (*)(const std::string& text);

class TCommandLineReader {
 public:
  TCommandLineReader();

  bool Parsed = false;
  std::vector<TProperty> Options;  // declaration order; a search takes the first match
  TStringArray FreeArguments;      // words that are neither option nor value; reset by every parse
  TParseErrorProc OnParseError = nullptr;
  bool ShowErrors;  // true in a program, false when this code runs inside a shared library
  // "/name" starts a long option as "--name" does. Off in the Linux program,
  // where "/" begins every absolute path.
  bool AllowSlashPrefix = true;
  // A long option whose whole text stands in double quotes ("--name=value"),
  // as Windows programs quote an argument that holds blanks (the
  // CommandLineToArgvW convention), reads as that option. On in the Windows
  // program; only declared names are taken, anything else stays a free word.
#ifdef _WIN32
  bool AcceptQuotedOptions = true;
#else
  bool AcceptQuotedOptions = false;
#endif

  // Each returns (a copy of) the declared option.
  TProperty AddFlagOption(const std::string& name, const std::string& description, bool defaultValue,
                          char abbreviation = '\0');
  void AddStringOption(const std::string& name, const std::string& description,
                       const std::string& defaultValue);
  void AddFileOption(const std::string& name, const std::string& description,
                     const std::string& defaultValue);
  void AddIntegerOption(const std::string& name, const std::string& description, int32_t defaultValue);

  // True when the whole text parsed. Never raises.
  bool ParseText(const std::string& text);
  // Parses the process's command line without the program name (on Linux its
  // argument words, through ParseWords).
  bool ParseProcessCommandLine();
  // The same for a raw command line as the OS gives it (program name first).
  bool ParseRawCommandLine(const std::string& raw);
  // Parses argument words as a POSIX program receives them (program name
  // left out). The shell has already split and unquoted them, so each word is
  // one token and no byte of one word ever becomes part of another: an option
  // word ("--name" or "--name=value"), a cluster ("-abc"), or a value. A value
  // is the whole word (or everything after the first "=" of its option word)
  // exactly as given, quote characters included, and a path value is taken
  // without the disk test, as a quoted one is in a text. Values still go
  // through their kind's rules (an integer must be decimal; a flag takes
  // none). An error report quotes the text from the offending option's word.
  bool ParseWords(const TStringArray& words);

  // Raise ECommandLineParseException for an undeclared name or the wrong kind.
  TProperty& FindOption(const std::string& name);
  std::string GetStringValue(const std::string& name);
  int32_t GetIntegerValue(const std::string& name);
  bool GetFlagValue(const std::string& name);

  std::string OptionsHelpText() const;
  // Builds the error text for the text being parsed at byte offset `position`
  // and hands it to OnParseError and, with ShowErrors, to the user.
  void ReportParseError(size_t position);

 private:
  bool DoParse(const std::string& text);
  bool DoParseWords(const TStringArray& words);
  TProperty* FindLongOption(const std::string& name);
  bool SetEnableDisableFlag(const std::string& name);
  bool ExtendFileValue(TProperty& option, size_t start, size_t& p);
  // A quoted word that may be a whole option: 1 taken, 0 no option (a free
  // word as before), -1 an option whose value does not convert (the parse fails).
  int TakeQuotedOption(const std::string& word);

  std::string text_;  // the text of the current (or last) parse; for words, how they read joined
  std::vector<size_t> wordStarts_;  // word parse: where each word begins in text_
};

// --- platform boundary -------------------------------------------------------

#ifdef _WIN32
// Source of the raw process command line (program name first): GetCommandLineW
// as UTF-8. Tests replace it.
using TCommandLineSource = std::string (*)();
extern TCommandLineSource ProcessCommandLineSource;
std::string SystemProcessCommandLine();
#else
// Source of the process's argument words (program name first): the words of
// /proc/self/cmdline. Tests replace it.
using TArgumentsSource = TStringArray (*)();
extern TArgumentsSource ProcessArgumentsSource;
TStringArray SystemProcessArguments();
#endif

// True when the reader's code runs inside a shared library rather than in
// the program itself (decides the default of ShowErrors).
bool CodeRunsInSharedLibrary();

// Shows a parse error text to the user: standard output plus a line end in
// the Linux console program; a modal message box titled with the application
// title, one OK button and no icon, on Windows.
void ShowCommandLineError(const std::string& text);

#ifdef _WIN32
// Seam in front of MessageBoxW (text, caption, MB_* flags) so tests can
// capture the message instead of waiting for a window.
using TMessageBoxProc = int (*)(const std::wstring& text, const std::wstring& caption, unsigned flags);
extern TMessageBoxProc MessageBoxProc;

// The window that the program's message boxes belong to while an object of
// this class lives (the wizard; the progress window of the unattended run):
// a box then has no taskbar button of its own, stays above that window and
// gives the activation back to it when it closes. The previous owner comes
// back when the object goes.
class TMessageOwner {
 public:
  explicit TMessageOwner(void* window);
  ~TMessageOwner();
  TMessageOwner(const TMessageOwner&) = delete;
  TMessageOwner& operator=(const TMessageOwner&) = delete;

 private:
  void* window_;
  void* previous_;
};
// The owner for a box shown now: the registered window while it exists, is
// visible and belongs to the calling thread; null otherwise (a box of its own,
// which the user can still find on the taskbar).
void* MessageBoxOwner();
// The application title, or the program file's name without extension.
std::string EffectiveApplicationTitle();
#endif

}  // namespace ashveil
