/*
 * Makes package lists from the directories of a client's .pkg files, either as a console run of
 * its own that closes with a summary, or as a step within another run that gets back a result and
 * a reason. Both ways find the packages, read their directories under a progress count, turn them
 * into one text per list with a common header, plan the target files and write them with the
 * report. The lookup reads that header back to judge whether a list on disk still fits the client.
 * A stop request travels through StopRequested, and interface texts follow LangIndex.
 */
#include "UMakeListsRun.h"

#include <array>
#include <cstdio>
#include <exception>
#include <vector>

#include "UCMDLine.h"
#include "UConsoleProgress.h"
#include "UConst.h"
#include "UErrors.h"
#include "UFileUtils.h"
#include "UMakeLists.h"
#include "UProgramStart.h"
#include "URun.h"
#include "URunLog.h"
#include "URunSettings.h"
#include "URunState.h"
#include "UTexts.h"
#include "UWOTInfo.h"

namespace ashveil {

// Without the leading dashes, the form in which GetFlagValue takes option names.
const char* const kMakeListsOption = "make-lists";

std::function<void(const std::string&)> ShowListsSummary = [](const std::string& text) {
#ifdef _WIN32
  ShowAppMessage(text);
#else
  // The result of a successful run: standard output, where the client list
  // of --find goes too; complaints go to standard error.
  std::fprintf(stdout, "%s\n", text.c_str());
  // Flushed at once, so the summary keeps its place before later output when standard output is a
  // pipe and fully buffered.
  std::fflush(stdout);
#endif
};

namespace {

// Texts of this run in both languages: [0] Russian, [1] English.
struct TListsText {
  const char* Text[2];
};

const TListsText kReading = {{"Чтение пакетов:", "Reading packages:"}};
const TListsText kOf = {{"из", "of"}};
#ifdef _WIN32
const TListsText kNoClient = {
    {"Клиент World of Tanks на этом компьютере не найден. Укажите его папку:\r\n"
     "Ashveil.exe --make-lists --wot-path=\"C:\\Games\\World_of_Tanks\"",
     "No World of Tanks client was found on this computer. Give its folder:\r\n"
     "Ashveil.exe --make-lists --wot-path=\"C:\\Games\\World_of_Tanks\""}};
#else
const TListsText kNoClient = {
    {"Клиент не указан: укажите его папку (--wot-path=ПАПКА) или найдите его (--find).",
     "No client given: name its folder with --wot-path=DIR, or let --find look for it."}};
#endif

const TListsText kNoPackages = {{"Списки пакетов не составлены: нет ни одного пакета .pkg в папке ",
                                 "The package lists could not be made: no .pkg package was found in "}};
const TListsText kCannotWrite = {{"Списки пакетов не записаны: ", "The package lists could not be written: "}};

// Any LangIndex other than 0 gives the English text, so the array index stays within its two
// entries.
std::string L(const TListsText& t) {
  return t.Text[LangIndex == 0 ? 0 : 1];
}

std::string CopyLineText() {
  return Txt(txtVersion) + " " + ProgramVersionText() + "  " + Txt(txtNotice);
}

std::string ReadingText(size_t done, size_t total) {
  return L(kReading) + " " + std::to_string(done) + " " + L(kOf) + " " + std::to_string(total);
}

// Lists, counts and kMadeListNames share one index order. With listed[i] = 4 and total = 120, a
// list's English line ends in "4 of 120 packages listed." Line breaks are built as \r\n throughout
// and reduced in one place at the end.
std::string SummaryText(const RListFiles& files, const std::array<size_t, kMadeListCount>& listed, size_t total,
                        size_t unreadable, const std::string& packagesFolder) {
  const bool ru = LangIndex == 0;
  const std::string of = std::to_string(total);
  std::string t;
  for (size_t i = 0; i < kMadeListCount; ++i) {
    const RListFile& l = files.Lists[i];
    const std::string n = std::to_string(listed[i]);
    const std::string listName = ExtractFileName(l.Path);
    if (i > 0) t += "\r\n";
    // A KeptPath means a list of another origin holds the usual name. The line then needs two
    // names: the fixed one for the kept file, and the one taken from l.Path for the file just
    // written.
    if (!l.KeptPath.empty()) {
      t += ru ? std::string(kMadeListNames[i]) +
                    " составлен не этой программой и оставлен как есть. Новый список записан в " + listName +
                    ": пакетов в нём " + n + " из " + of + "."
              : std::string(kMadeListNames[i]) + " was not made by this program and is kept. The new list is " +
                    listName + ": " + n + " of " + of + " packages listed.";
    } else {
      t += ru ? "Список пакетов " + listName + " записан: пакетов в нём " + n + " из " + of + "."
              : "The package list " + listName + " is written: " + n + " of " + of + " packages listed.";
    }
  }
  t += "\r\n" + PathForMessage(files.Folder);
  t += ru ? std::string("\r\n\r\nКакие папки железной дороги не вошли в Trains.cfg и что ещё содержат пакеты, "
                        "показывает ") +
                kListsReportFile + " рядом с ними."
          : std::string("\r\n\r\n") + kListsReportFile +
                " beside them names the railway folders left out of Trains.cfg and what else the packages hold.";
  // Without packages there are no unreadable ones either, so at most one of these two notes
  // appears.
  if (total == 0) {
    t += ru ? "\r\n\r\nВ папке " + PathForMessage(packagesFolder) + " нет ни одного пакета .pkg."
            : "\r\n\r\nNo .pkg package was found in " + PathForMessage(packagesFolder) + ".";
  } else if (unreadable > 0) {
    const std::string u = std::to_string(unreadable);
    t += ru ? "\r\n\r\nНе удалось прочитать пакетов: " + u + " (их называет " + kListsReportFile + ")."
            : "\r\n\r\n" + u + (unreadable == 1 ? " package" : " packages") + " could not be read (" +
                  kListsReportFile + " names " + (unreadable == 1 ? "it" : "them") + ").";
  }
#ifndef _WIN32
  // The terminal's own line ends.
  std::string lf;
  // Drops a \r only when \n follows it directly; a lone \r stays in the text. The bound check
  // keeps t[i + 1] inside the string at the last character.
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n') continue;
    lf += t[i];
  }
  t = lf;
#endif
  return t;
}


// Reads the packages' directories, showing the count on the sink about every
// 100 ms; false when a stop was asked for meanwhile.
bool ReadClientPackages(std::vector<RPkgDirectory>& pkgs, TProgressSink* sink) {
  // The count starts at 0 before the first directory is read, so the sink does not keep showing
  // its previous text. A null sink is allowed: the reading then runs silently but can still be
  // stopped.
  if (sink) {
    sink->SetText(ReadingText(0, pkgs.size()));
    sink->ProcessMessages();
  }
  size_t shown = 0;
  uint32_t lastUpdate = TickCount();
  const bool complete = ReadPkgDirectories(pkgs, PkgDirectoryReaders(pkgs.size()), [&](size_t done) {
    // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to
    // 0x00000060 it is 0x70, that is 112 ms, and the text is renewed.
    if (sink && done != shown && static_cast<uint32_t>(TickCount() - lastUpdate) >= 100) {
      sink->SetText(ReadingText(done, pkgs.size()));
      shown = done;
      lastUpdate = TickCount();
    }
    if (sink) sink->ProcessMessages();
    // A console signal and a StopRequested set elsewhere meet here, and the returned value says
    // whether to go on. The flag is not reset afterwards.
    if (ConsoleStopSignalled()) StopRequested = true;
    return !StopRequested;
  });
  if (!complete) return false;
  // The 100 ms limit can swallow the last count: with 120 packages and 117 shown last, this brings
  // the text to 120. With no packages, both sides are 0 and nothing is repeated.
  if (sink && shown != pkgs.size()) {
    sink->SetText(ReadingText(pkgs.size(), pkgs.size()));
    sink->ProcessMessages();
  }
  return true;
}

// One header serves the lists and the report of a run, so they agree on the time. The client
// folder and version stored here are what ListState later holds against the client at hand.
RListsHeader HeaderFor(const std::string& clientDir, const std::string& clientVersion) {
  RListsHeader header;
  header.ProgramVersion = ProgramVersionText();
  header.ClientVersion = clientVersion;
  header.ClientDir = clientDir;
  header.Made = ListsTimeText();
  return header;
}

// Reads the Write flags, so call it once they are final; MakeListsOnTheWay changes them after
// planning. The names go into the report.
std::array<std::string, kMadeListCount> WrittenNames(const RListFiles& files) {
  std::array<std::string, kMadeListCount> names;
  for (size_t i = 0; i < kMadeListCount; ++i)
    names[i] = files.Lists[i].Write ? ExtractFileName(files.Lists[i].Path)
                                    : std::string(kMadeListNames[i]) + " (written by hand, left as it is)";
  return names;
}

// For the run log, hence English whatever LangIndex says. With 120 packages and one unread, the
// text ends in "of 120 packages (1 not read)".
std::string CountsText(const std::array<size_t, kMadeListCount>& listed, size_t total, size_t unreadable) {
  std::string t;
  for (size_t i = 0; i < kMadeListCount; ++i)
    t += std::string(i ? ", " : "") + kMadeListNames[i] + " " + std::to_string(listed[i]);
  t += " of " + std::to_string(total) + " packages";
  if (unreadable > 0) t += " (" + std::to_string(unreadable) + " not read)";
  return t;
}

// Usable also covers lists that cannot be judged; Stale needs a readable header that names another
// client folder or version.
enum class TListState { Missing, Usable, Stale };

TListState ListState(const std::string& path, const std::string& clientDir, const std::string& clientVersion) {
  // A folder of that name, or a file that cannot be read, is the list
  // reader's to report.
  if (DirectoryExists(path)) return TListState::Usable;
  if (!FileExists(path)) return TListState::Missing;
  std::string content;
  try {
    content = ReadMadeListStart(path);
  } catch (const std::exception&) {
    return TListState::Usable;
  }
  RListsHeader header;
  // Without a header there is nothing to compare, so the list is taken for whichever client is
  // asked about.
  if (!ReadMadeListHeader(content, header)) return TListState::Usable;
  return HeaderFitsClient(header, clientDir, clientVersion) ? TListState::Usable : TListState::Stale;
}

}  // namespace

// The first usable list wins, the program's folder before the user's. With a stale list beside the
// program and a fitting one in the user's set, both fields come back filled, so callers should
// test path first.
TListLookup LookUpPackageList(const std::string& listFile, const std::string& clientDir,
                              const std::string& clientVersion) {
  TListLookup out;
  const std::string user = UserListsFolder(clientDir);
  for (const std::string& folder : {ProgramListFolder(), user}) {
    // An empty folder would leave the bare file name, which would be looked up in the current
    // directory.
    if (folder.empty()) continue;
    const std::string path = folder + listFile;
    switch (ListState(path, clientDir, clientVersion)) {
      case TListState::Usable:
        out.path = path;
        return out;
      case TListState::Stale:
        if (out.stalePath.empty()) out.stalePath = path;
        break;
      case TListState::Missing:
        break;
    }
  }
  return out;
}

// The texts are made once, and the same texts are then tried in each folder until one takes them.
// The reason is cleared at the start and filled only on Failed.
TListsMade MakeListsOnTheWay(const std::string& clientDir, const std::string& clientVersion, TProgressSink* sink,
                             std::string& reason) {
  reason.clear();
  RunLogLine("package lists: making them from the client's packages");
  std::vector<RPkgDirectory> pkgs = FindClientPackages(clientDir);
  // Ends before anything is written, whereas MakeListsRun goes on with an empty set.
  if (pkgs.empty()) {
    reason = L(kNoPackages) + PathForMessage(ClientPackagesFolder(clientDir));
    RunLogLine("package lists not made: no .pkg package in " + PathForMessage(ClientPackagesFolder(clientDir)));
    return TListsMade::Failed;
  }
  if (!ReadClientPackages(pkgs, sink)) {
    RunLogLine("package lists not made: stopped while the packages were read");
    return TListsMade::Stopped;
  }
  size_t unreadable = 0;
  for (const RPkgDirectory& p : pkgs) unreadable += p.Read ? 0 : 1;
  std::array<size_t, kMadeListCount> listed{};
  std::array<std::string, kMadeListCount> texts;
  const RListsHeader header = HeaderFor(clientDir, clientVersion);
  for (size_t i = 0; i < kMadeListCount; ++i) {
    listed[i] = ListedPackages(static_cast<TMadeList>(i), pkgs);
    texts[i] = MadeListText(static_cast<TMadeList>(i), header, pkgs);
  }
  std::string errors;
  const std::string user = UserListsFolder(clientDir);
  for (const std::string& folder : {ProgramListFolder(), user}) {
    if (folder.empty()) continue;
    try {
      // Thrown inside the try block on purpose: a folder that cannot be made counts as a failed
      // write, and the loop moves on to the next one.
      if (!DirectoryExists(folder) && !ForceDirectories(folder))
        throw EInOutError("The package lists cannot be written in the folder " + PathForMessage(folder) +
                          ": it cannot be made.");
      RListFiles files = PlanListFiles(folder);
      // On the way, a hand-written list is the player's and stays alone: no
      // .new beside it.
      for (RListFile& l : files.Lists) l.Write = l.KeptPath.empty();
      WriteListFiles(files, texts, ListsReportText(header, pkgs, WrittenNames(files)));
      RunLogLine("package lists made in " + PathForMessage(files.Folder) + ": " +
                 CountsText(listed, pkgs.size(), unreadable));
      // Leaving at the first success means the user's folder is reached only when the program's
      // was empty or failed.
      return TListsMade::Made;
    } catch (const std::exception& e) {
      RunLogLine(std::string("package lists not written: ") + e.what());
      // Collected for the reason in case no folder works, as "first; second". If a later folder
      // succeeds, the earlier error remains in the log alone.
      errors += (errors.empty() ? "" : "; ") + std::string(e.what());
    }
  }
  reason = L(kCannotWrite) + (errors.empty() ? std::string("no folder to write them in") : errors);
  return TListsMade::Failed;
}

// Errors from planning or writing are not caught here; they leave through hideOnExit to the
// caller.
int MakeListsRun(TCommandLineReader& reader, const std::string& clientFolder) {
  const bool noError = reader.GetFlagValue("no-error");
  const bool noProgress = reader.GetFlagValue("no-progress");
  const auto message = [noError](const std::string& text) {
    if (!noError) ShowAppMessage(text);
  };

  // Comes before the reading, whose callback polls ConsoleStopSignalled.
  InstallConsoleStopSignals();
  TFConsoleProgress progress(CopyLineText());
  progress.SetText(Txt(txtInit));
  if (!noProgress) progress.Show();
  progress.ProcessMessages();
  // Covers the early returns and exceptions below. It is declared after progress and so destroyed
  // before it, which keeps the reference valid. On the normal path Hide runs twice.
  struct HideOnExit {
    TFConsoleProgress& p;
    ~HideOnExit() { p.Hide(); }
  } hideOnExit{progress};

  // The client as an installation finds it: the folder given, else the one
  // registered on this computer (as the wizard finds it).
  std::string folder = clientFolder;
  if (folder.empty()) {
    RWOTInfo registered;
    GetWOTInfo(std::string(), registered);
    if (!registered.ExePath.empty()) folder = ExtractFilePath(registered.ExePath);
  }
  if (folder.empty()) {
    message(L(kNoClient));
    return ecClientNotFound;
  }
  // Fills the shared ClientInfo; from here on folder and version are taken from there and no
  // longer from the local folder.
  GetWOTInfo(folder, ClientInfo);
  if (ClientInfo.Failed) {
    message(Txt(txtClientInfoFailed) +
            (ClientInfo.FailReason.empty() ? std::string() : "\r\n\r\n" + ClientInfo.FailReason));
    return ecClientNotFound;
  }
  if (!FileExists(ClientInfo.ExePath)) {
    message(Txt(txtExeNotFound));
    return ecClientNotFound;
  }

  std::vector<RPkgDirectory> pkgs = FindClientPackages(ClientInfo.ClientDir);
  if (!ReadClientPackages(pkgs, &progress)) return ecStopped;

  size_t unreadable = 0;
  for (const RPkgDirectory& p : pkgs) unreadable += p.Read ? 0 : 1;
  std::array<size_t, kMadeListCount> listed{};
  std::array<std::string, kMadeListCount> texts;
  const RListsHeader header = HeaderFor(ClientInfo.ClientDir, ClientInfo.ClientVersion);
  for (size_t i = 0; i < kMadeListCount; ++i) {
    listed[i] = ListedPackages(static_cast<TMadeList>(i), pkgs);
    texts[i] = MadeListText(static_cast<TMadeList>(i), header, pkgs);
  }
  // Planned for the program's folder alone, with no second try in the user's. The Write flags stay
  // as planned, so a new list can be written next to a kept one.
  const RListFiles files = PlanListFiles(ProgramListFolder());
  WriteListFiles(files, texts, ListsReportText(header, pkgs, WrittenNames(files)));
  RunLogLine("package lists made in " + PathForMessage(files.Folder) + ": " + CountsText(listed, pkgs.size(), unreadable));

  progress.SetText(Txt(txtCompletion));
  progress.ProcessMessages();
  // Hidden before the summary, so that the progress display and the text do not mix.
  progress.Hide();
  if (!noError)
    ShowListsSummary(
        SummaryText(files, listed, pkgs.size(), unreadable, ClientPackagesFolder(ClientInfo.ClientDir)));
  // The comparison and the || bind before the ?:, so either condition gives ecProblems: one unread
  // package of 120 is enough, and so is a client without packages, although the lists were
  // written.
  return unreadable > 0 || pkgs.empty() ? ecProblems : ecOk;
}

}  // namespace ashveil
