/*
 * Turns the argument words of the native Linux program into an exit code. Help and version
 * requests are answered at once, before the start steps and the run log; other words are parsed as
 * options, the client folder comes from --wot-path or a search of Wine prefixes, and ConsoleRun
 * does the work with it. Text printed here is filtered for the terminal, and complaints go to the
 * run log as well. A parse error takes a detour: the reader's callback stores it in g_parseError,
 * and RunWithOptions prints it after parsing has failed.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "UCMDLine.h"
#include "UFileUtils.h"
#include "UMakeLists.h"
#include "UMakeListsRun.h"
#include "UNativeMain.h"
#include "UProgramStart.h"
#include "UInstallRecord.h"
#include "URun.h"
#include "URunLog.h"
#include "UWOTInfo.h"
#include "UWineClients.h"

namespace ashveil {

namespace {

const char kHelpHint[] = "Run 'ashveil --help' for the options.";

// One line of the option table. Nothing ties the rows to DeclareOptions, so an option added there
// needs its row added by hand; "(below)" points to a paragraph that NativeHelpText puts under the
// table.
struct THelpRow {
  const char* option;
  const char* kind;
  const char* defaultValue;
  const char* meaning;
};

// The README's option table, in the order the options are declared.
const THelpRow kHelpRows[] = {
    {"--no-progress", "flag", "off", "no progress line and no counts during the run"},
    {"--no-error", "flag", "off", "no message of the run at all (option errors are still shown)"},
    {"--remove-mods", "flag", "off",
     "if the target holds content or vehicles: remove earlier textures and model files, then stop"},
    {"--wot-path=DIR", "folder", "-", "the client folder (the one with WorldOfTanks.exe)"},
    {"--mods-path=DIR", "folder", "res_mods/<ver>", "where models and textures go (default: the client's)"},
    {"--operational-mode=N", "integer", "1",
     "0: remove earlier model files first; 2: keep existing; other: replace"},
    {"--DPT-mod=COLOUR", "colour", "-", "destroyed players' tanks"},
    {"--ITS-mod=COLOUR", "colour", "-", "inside surface of tanks"},
    {"--CT-mod=COLOUR", "colour", "-", "crashed tracks"},
    {"--MEM-mod=COLOUR", "colour", "-", "military equipment on maps"},
    {"--WCT-mod=COLOUR", "colour", "-", "whole carriages and trains"},
    {"--DCT-mod=COLOUR", "colour", "-", "destroyed carriages and trains"},
    {"--make-lists", "flag", "off",
     "write the three package lists and lists-report.txt from the client's packages (below); installs "
     "nothing"},
    {"--uninstall", "flag", "off",
     "take out what the install record lists, put back the files it replaced (below)"},
    {"--log=FILE", "file", "(below)", "write the run log to FILE instead of the usual place"},
    {"--wotmod", "flag", "off",
     "write everything into one package mods/<ver>/ashveil.colours_<version>.wotmod instead of res_mods"},
    {"--find", "flag", "off", "look for the client in the Wine prefixes instead of --wot-path (below)"},
    {"-h, --help", "", "", "show this text"},
    {"--version", "", "", "show the version and the archive library in use"},
};

// Fills up to width, counted in bytes, which equals columns for the ASCII cells used here.
// "--operational-mode=N" has 20 characters, so width 24 adds four blanks. A cell that is too long
// still gets one blank, which shifts the rest of its row but keeps the columns apart.
std::string Pad(const std::string& s, size_t width) {
  return s.size() >= width ? s + " " : s + std::string(width - s.size(), ' ');
}

bool IsWord(const std::string& arg, const char* name) {
  return SameTextAZ(arg, name);
}

// Everything the program prints goes through TextForTerminal: listings and
// messages carry texts from Wine prefixes and client files, which must not
// reach the terminal as control sequences.
void Out(const std::string& text) {
  const std::string shown = TextForTerminal(text);
  // Written by length, so a zero byte in the text does not cut it short as it would with %s.
  std::fwrite(shown.data(), 1, shown.size(), stdout);
  std::fflush(stdout);
}

// The log receives the text as it is and the terminal its filtered form. The flag passed to
// RunLogMessage is true here, where the message is shown, and false where ErrUnless holds it back.
void Err(const std::string& text) {
  RunLogMessage(text, true);
  const std::string shown = TextForTerminal(text);
  std::fwrite(shown.data(), 1, shown.size(), stderr);
  std::fflush(stderr);
}

// A message that --no-error keeps off the terminal still goes to the log.
void ErrUnless(bool noError, const std::string& text) {
  if (noError)
    RunLogMessage(text, false);
  else
    Err(text);
}

// The argument words as a shell would take them back.
std::string WordsText(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    if (!out.empty()) out += ' ';
    // An empty word is not plain: it comes out as '' instead of vanishing between two blanks.
    const bool plain = !a.empty() && a.find_first_of(" \t\n'\"\\$`") == std::string::npos;
    if (plain) {
      out += a;
      continue;
    }
    out += '\'';
    for (char c : a) {
      // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped
      // quote added and the quoting reopened: it's becomes 'it'\''s'.
      if (c == '\'')
        out += "'\\''";
      else
        out += c;
    }
    out += '\'';
  }
  return out;
}

// The parse error text of the reader, kept until the program prints it with
// its hint (on standard error, where a console program's complaints go), with
// the terminal's line ends.
std::string g_parseError;
// A later message replaces an earlier one. Only a \r directly before \n is dropped, so "a\r\nb"
// becomes "a\nb" and a lone \r stays.
void KeepParseError(const std::string& text) {
  g_parseError.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    g_parseError += text[i];
  }
}

// Reads the client into a local record and leaves the shared ClientInfo alone, because several
// clients may be listed before one is chosen. The result has the form "  DIR  (version V; Wine
// prefix P, SOURCE)".
std::string ClientLine(const RWineClient& c) {
  RWOTInfo info;
  GetWOTInfo(c.ClientDir, info);
  // Each piece escaped whole: a line break in a folder name or version text
  // would make a line of its own.
  std::string line = "  " + EscapeControlCharacters(c.ClientDir);
  // A client whose version could not be determined is still listed. Both branches open the
  // parenthesis that the next step closes.
  line += info.ClientVersion.empty() ? "  (version unknown"
                                     : "  (version " + EscapeControlCharacters(info.ClientVersion);
  line +=
      "; Wine prefix " + EscapeControlCharacters(c.Prefix) + ", " + EscapeControlCharacters(c.Source) + ")\n";
  return line;
}

// An item counts as selected as soon as its option has a non-empty value, whatever that value is.
bool AnyItemSelected(TCommandLineReader& reader) {
  for (const TModItem& item : ModItems) {
    if (!reader.GetStringValue(item.texture.Option).empty()) return true;
  }
  return false;
}

// --find: the one client found, or an exit code after saying what is wrong.
// An empty folder with code ecOk means: nothing to install, the list is all.
int FindClient(TCommandLineReader& reader, bool noError, std::string& folder) {
  std::vector<std::string> searched;
  const std::vector<RWineClient> found = FindWineClients(&searched);
  if (found.empty()) {
    // Names the prefixes that were searched, so the user can see whether the expected one was
    // among them.
    std::string text = "No World of Tanks client found in the Wine prefixes searched:\n";
    for (const std::string& p : searched) text += "  " + EscapeControlCharacters(p) + "\n";
    if (searched.empty()) text += "  (none: no Wine prefix found)\n";
    text += "Give the client folder with --wot-path.\n";
    ErrUnless(noError, text);
    return ecClientNotFound;
  }
  std::string list = found.size() == 1 ? "World of Tanks client found:\n" : "World of Tanks clients found:\n";
  for (const RWineClient& c : found) list += ClientLine(c);
  // Printed even with --no-error, since the list is the result asked for and not a complaint. It
  // comes before the check for several clients, which asks the user to choose from it.
  Out(list);
  RunLogLine(list);
  // No choice is made among several clients; the run ends with the same code as when none is
  // found.
  if (found.size() > 1) {
    ErrUnless(noError, "Several clients found: choose one with --wot-path.\n");
    return ecClientNotFound;
  }
  // Only a colour option, --remove-mods, --make-lists or --uninstall counts as work. With --find
  // --wotmod, for example, the client is listed and nothing else happens.
  if (!AnyItemSelected(reader) && !reader.GetFlagValue("remove-mods") &&
      !reader.GetFlagValue(kMakeListsOption) && !reader.GetFlagValue("uninstall"))
    return ecOk;
  folder = found[0].ClientDir;
  return ecOk;
}

// The reader must be fully set up before ParseWords: options declared, its own error display off
// and the callback in place. After that the order is log option, then the choice between --find
// and --wot-path, then ConsoleRun.
int RunWithOptions(const std::vector<std::string>& args) {
  TCommandLineReader reader;
  DeclareOptions(reader);
  // Added on top of the options from DeclareOptions, as the search in Wine prefixes belongs to
  // this program.
  reader.AddFlagOption("find", "", false);
  reader.ShowErrors = false;
  reader.OnParseError = KeepParseError;
  g_parseError.clear();
  if (!reader.ParseWords(args)) {
    // The fallback sentence covers a failed parse for which the callback left no text. --no-error
    // is not consulted, because the options it belongs to were not read.
    Err((g_parseError.empty() ? std::string("The options could not be read.") : g_parseError) + "\n" +
        kHelpHint + "\n");
    return ecNoWizard;
  }
  // Possible only after parsing, because the path is an option value. A parse error reported above
  // is therefore logged before --log takes effect.
  UseLogOption(reader);
  const bool noError = reader.GetFlagValue("no-error");
  const std::string wotPath = reader.GetStringValue("wot-path");
  if (reader.GetFlagValue("find")) {
    // Shown despite --no-error, like the other option errors.
    if (!wotPath.empty()) {
      Err(std::string("--find and --wot-path exclude each other: give one of them.\n") + kHelpHint + "\n");
      return ecNoWizard;
    }
    std::string folder;
    const int code = FindClient(reader, noError, folder);
    // Two endings share this line: a failure with its own code, and ecOk with an empty folder,
    // where listing the client was all there was to do.
    if (code != ecOk || folder.empty()) return code;
    return ConsoleRun(reader, folder);
  }
  // An empty --wot-path skips this test and goes on to ConsoleRun as an empty folder. A folder
  // that was given is checked here, so the message can repeat the path as typed.
  if (!wotPath.empty() && !DirectoryExists(wotPath)) {
    if (!noError)
      ShowAppMessage("Client folder not found: " + wotPath);
    else
      RunLogMessage("Client folder not found: " + wotPath, false);
    return ecClientNotFound;
  }
  return ConsoleRun(reader, wotPath);
}

}  // namespace

std::string NativeUsageText() {
  return "Usage: ashveil --wot-path=DIR [--DPT-mod=COLOUR ...] [OPTION]...\n"
         "       ashveil --find [--DPT-mod=COLOUR ...] [OPTION]...\n"
         "       ashveil --find --make-lists      (or --wot-path=DIR --make-lists)\n" +
         std::string(kHelpHint) + "\n";
}

std::string NativeHelpText() {
  // Cuts the usage text where the hint to --help begins, as the hint is of no use within the help
  // itself. This relies on NativeUsageText ending with kHelpHint; if the hint were not found,
  // substr would keep the whole text.
  std::string t = NativeUsageText().substr(0, NativeUsageText().find(kHelpHint)) + "\n";
  t += "Installs the Ashveil visual modification into a World of Tanks client that runs\n"
       "under Wine or Proton: destroyed tanks, tank insides, knocked-off tracks, map\n"
       "vehicles and trains in flat colours.\n\n"
       "Options:\n";
  // The widths 24, 9 and 16 must match those of the rows below, or the headings no longer stand
  // above their columns.
  t += "  " + Pad("option", 24) + Pad("value", 9) + Pad("default", 16) + "meaning\n";
  for (const THelpRow& r : kHelpRows)
    t += "  " + Pad(r.option, 24) + Pad(r.kind, 9) + Pad(r.defaultValue, 16) + r.meaning + "\n";
  // Rolling stock words, record name, backup folder and program folder are inserted from their
  // sources and follow changes there. The rest, including the table of exit codes, is fixed text
  // that has to be kept in step by hand.
  t += "\nA value follows \"=\" or comes as the next word; each word is taken as the shell\n"
       "passed it. Option names ignore letter case; flags also take --enable-NAME and\n"
       "--disable-NAME. A colour selects its item; its value is read as # and the first\n"
       "six hexadecimal digits in it (fewer than six give white).\n\n"
       "--find looks for clients in Wine prefixes: $WINEPREFIX, ~/.wine, ~/Games/*,\n"
       "the prefixes of Lutris' games, and Steam's steamapps/compatdata/*/pfx. In each it\n"
       "reads the client's uninstall entry and the .wotreplay association from the\n"
       "prefix's registry (user.reg, system.reg) and checks for WorldOfTanks.exe there;\n"
       "then the uninstall entries of every realm and of today's launcher, the\n"
       "launcher's files below drive_c/ProgramData/Wargaming.net/GameCenter/, and a\n"
       "Steam for Windows in the prefix. Last it looks in Steam for Linux's libraries:\n"
       "steamapps/common/World of Tanks/ and its realm folders (such as eu/).\n"
       "It prints what it found; with one client and something to do it installs there,\n"
       "with several it asks for --wot-path.\n\n"
       "--make-lists reads the directory of every .pkg package below the client's\n"
       "res/packages/ (nothing is extracted) and writes, in the program's folder,\n"
       "CrashTanks.cfg (the packages with models of destroyed tanks), MapTanks.cfg\n"
       "(those with map vehicles below content/MilitaryEnvironment/), Trains.cfg\n"
       "(those with rolling stock below content/Railway/: object folders whose names\n"
       "hold " + RollingStockWordsText() + ") and\n"
       "lists-report.txt (the railway folders left out, what else the packages hold,\n"
       "the packages that could not be read). A list that this program did not make\n"
       "is kept; the new one is then written beside it with .new.\n\n"
       "A run whose list is missing, or was made by this program for another client\n"
       "folder or version, makes the lists on its way first; where the program's\n"
       "folder cannot be written they go to $XDG_DATA_HOME/ashveil/lists/<client>/\n"
       "(~/.local/share/... without XDG_DATA_HOME) and are read from there.\n\n"
       "Every run that writes into the target folder lists its files (path, size,\n"
       "SHA-256) in " + std::string(kInstallRecordName) + " there, and copies a file it did not write\n"
       "to " + kBackupFolderName + "/ before replacing it. --uninstall (with --wot-path or --find)\n"
       "removes the listed files that are unchanged, puts the copies back and removes\n"
       "the folders it made; changed files are kept and named (exit 3).\n\n"
       "Each run appends what it did to the run log $XDG_STATE_HOME/ashveil/ashveil.log\n"
       "(~/.local/state/ashveil/ashveil.log without XDG_STATE_HOME; --version names the\n"
       "file; --log=FILE writes it elsewhere). Past 1 MiB its older half goes.\n\n"
       "Exit codes:\n"
       "  0  done (also: --help, --version, --find that only lists, --remove-mods)\n"
       "  1  an error that nothing handled (--make-lists: the files cannot be written)\n"
       "  2  no client: folder not found, no WorldOfTanks.exe, unreadable client files,\n"
       "     --find found none or several\n"
       "  3  the run completed but reported problems (missing list, unreadable package,\n"
       "     files or folders of a removal that could not be removed or read;\n"
       "     --make-lists: some packages could not be read, the list holds the others),\n"
       "     or --uninstall kept files that changed since the installation\n"
       "  4  stopped by the user (Ctrl+C)\n"
       "  5  no options, or options that do not parse\n\n"
       "Package lists CrashTanks.cfg, MapTanks.cfg and Trains.cfg are read from the\n"
       "program's folder: " +
       NativePath(ProgramDir()) + "\n(else from the user's folder of made lists, above)\n";
  return t;
}

// Runs before any option is parsed, so the log named is the default one even when --log stands
// among the words.
std::string NativeVersionText() {
  const TSevenZipChoice c = ChooseSevenZipLibrary();
  std::string where = NativePath(c.path);
  // When c.copy is set, the path shown lies in the copy folder. "{GUID}" is printed literally, in
  // place of a folder name.
  if (c.copy) where = NativePath(SevenZipCopyFolder()) + "{GUID}/" + kSevenZipLibraryName;
  const std::string log = DefaultRunLogPath();
  return "ashveil " + ProgramVersionText() + "\n7-Zip archive library: " + where + " (" + c.origin + ")\n" +
         "Run log: " + (log.empty() ? std::string("none (no home folder)") : NativePath(log)) + "\n";
}

// Without words the usage goes to standard error with the code for missing options, while a
// request for help goes to standard output with ecOk.
int NativeProgramMain(const std::vector<std::string>& args) {
  if (args.empty()) {
    Err(NativeUsageText());
    return ecNoWizard;
  }
  // Looks through the words before any parsing, so help is given even beside options that would
  // not parse. The first match decides: "--version --help" prints the version. "-h" is compared
  // exactly, so "-H" is not taken for it.
  for (const std::string& a : args) {
    if (IsWord(a, "--help") || a == "-h") {
      Out(NativeHelpText());
      return ecOk;
    }
    if (IsWord(a, "--version")) {
      Out(NativeVersionText());
      return ecOk;
    }
  }
  ProgramStartSteps();
  // The log is begun before the options are read, so it holds the words as given even when they do
  // not parse.
  BeginRunLog("ashveil", ProgramVersionText() + " (native)", WordsText(args));
  // RunWithOptions catches nothing itself: exceptions pass to RunShowingErrors, whose result goes
  // through ProgramExitStep as the last step before the exit code is returned.
  return ProgramExitStep(RunShowingErrors([&] { return RunWithOptions(args); }));
}

}  // namespace ashveil
