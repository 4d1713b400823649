/*
 * Finds a World of Tanks client, reads the directories of its packages and writes a package list
 * plus a report about them. MakeListsRun drives it all: it settles the client folder, fills the
 * shared ClientInfo, reads with a progress display that can be stopped, counts the results and
 * writes both files. The text helpers above it build the progress and summary lines in the
 * language LangIndex selects. The summary goes out through ShowListsSummary, and the outcome is
 * returned as an exit code.
 */
#include "UMakeListsRun.h"

#include <cstdio>
#include <vector>

#include "UCMDLine.h"
#include "UConsoleProgress.h"
#include "UConst.h"
#include "UFileUtils.h"
#include "UMakeLists.h"
#include "UProgramStart.h"
#include "URun.h"
#include "URunSettings.h"
#include "URunState.h"
#include "UTexts.h"
#include "UWOTInfo.h"

namespace ashveil {

const char* const kMakeListsOption = "make-lists";

// Replaceable, but it must always hold a callable: invoking an empty std::function throws.
std::function<void(const std::string&)> ShowListsSummary = [](const std::string& text) {
#ifdef _WIN32
  ShowAppMessage(text);
#else
  // The result of a successful run: standard output, where the client list
  // of --find goes too; complaints go to standard error.
  std::fprintf(stdout, "%s\n", text.c_str());
  // Redirected output is buffered, so the flush hands the text over at once instead of at process
  // exit.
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

// Any LangIndex other than 0 gives English, so the index stays within the two texts.
std::string L(const TListsText& t) {
  return t.Text[LangIndex == 0 ? 0 : 1];
}

std::string CopyLineText() {
  return Txt(txtVersion) + " " + ProgramVersionText() + "  " + Txt(txtNotice);
}

std::string ReadingText(size_t done, size_t total) {
  return L(kReading) + " " + std::to_string(done) + " " + L(kOf) + " " + std::to_string(total);
}

// Builds the closing message with \r\n line ends throughout; outside Windows they are converted at
// the end. With listed 3 and total 5 the English text says "3 of 5 packages listed".
std::string SummaryText(const RListFiles& files, size_t listed, size_t total, size_t unreadable,
                        const std::string& packagesFolder) {
  const bool ru = LangIndex == 0;
  const std::string n = std::to_string(listed), of = std::to_string(total);
  const std::string listName = ExtractFileName(files.ListPath);
  std::string t;
  if (!files.KeptPath.empty()) {
    t = ru ? std::string(kCrashTanksList) +
                 " составлен не этой программой и оставлен как есть. Новый список записан в " + listName +
                 ": пакетов в нём " + n + " из " + of + "."
           : std::string(kCrashTanksList) + " was not made by this program and is kept. The new list is " +
                 listName + ": " + n + " of " + of + " packages listed.";
  } else {
    t = ru ? "Список пакетов " + listName + " записан: пакетов в нём " + n + " из " + of + "."
           : "The package list " + listName + " is written: " + n + " of " + of + " packages listed.";
  }
  t += "\r\n" + PathForMessage(files.Folder);
  t += ru ? std::string("\r\n\r\nЧто пакеты содержат для MapTanks.cfg и Trains.cfg, показывает ") +
                kListsReportFile + " рядом с ним."
          : std::string("\r\n\r\n") + kListsReportFile +
                " beside it shows what the packages hold for MapTanks.cfg and Trains.cfg.";
  // Tested before unreadable, since with no packages at all the useful hint is the folder that was
  // searched.
  if (total == 0) {
    t += ru ? "\r\n\r\nВ папке " + PathForMessage(packagesFolder) + " нет ни одного пакета .pkg."
            : "\r\n\r\nNo .pkg package was found in " + PathForMessage(packagesFolder) + ".";
  } else if (unreadable > 0) {
    const std::string u = std::to_string(unreadable);
    // The Russian wording puts the number after the noun and so fits any count; the English one
    // needs separate forms for 1.
    t += ru ? "\r\n\r\nНе удалось прочитать пакетов: " + u + " (их называет " + kListsReportFile + ")."
            : "\r\n\r\n" + u + (unreadable == 1 ? " package" : " packages") + " could not be read (" +
                  kListsReportFile + " names " + (unreadable == 1 ? "it" : "them") + ").";
  }
#ifndef _WIN32
  // The terminal's own line ends.
  std::string lf;
  // Drops a \r only when \n follows: "a\r\nb" becomes "a\nb", while a lone or final \r stays.
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n') continue;
    lf += t[i];
  }
  t = lf;
#endif
  return t;
}

}  // namespace

// Returns ecClientNotFound, ecStopped, ecProblems or ecOk. The no-error flag silences the messages
// but leaves the exit code unchanged, so scripts can still rely on it.
int MakeListsRun(TCommandLineReader& reader, const std::string& clientFolder) {
  const bool noError = reader.GetFlagValue("no-error");
  const bool noProgress = reader.GetFlagValue("no-progress");
  const auto message = [noError](const std::string& text) {
    if (!noError) ShowAppMessage(text);
  };

  InstallConsoleStopSignals();
  TFConsoleProgress progress(CopyLineText());
  progress.SetText(Txt(txtInit));
  if (!noProgress) progress.Show();
  progress.ProcessMessages();
  // Hides the progress on every early return. It is declared after progress and therefore
  // destroyed first, while the reference is still valid. After a full run this is the second Hide
  // call.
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
  // Fills the global ClientInfo, which the package search, the header and the summary below all
  // read.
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
  progress.SetText(ReadingText(0, pkgs.size()));
  progress.ProcessMessages();
  size_t shown = 0;
  uint32_t lastUpdate = TickCount();
  const bool complete = ReadPkgDirectories(pkgs, PkgDirectoryReaders(pkgs.size()), [&](size_t done) {
    // Redraws only when the count has changed and at least 100 ticks have passed. The unsigned
    // 32-bit difference survives a counter wrap: from 0xFFFFFFF0 to 0x10 it gives 32.
    if (done != shown && static_cast<uint32_t>(TickCount() - lastUpdate) >= 100) {
      progress.SetText(ReadingText(done, pkgs.size()));
      shown = done;
      lastUpdate = TickCount();
    }
    // Kept outside the throttle so that a stop is noticed on each call, not just when the text
    // changes.
    progress.ProcessMessages();
    if (ConsoleStopSignalled()) StopRequested = true;
    return !StopRequested;
  });
  // Leaves before any file is planned or written, so a stopped run produces no partial list.
  if (!complete) return ecStopped;
  // The throttle may have skipped the last counts, so the final total is set here.
  progress.SetText(ReadingText(pkgs.size(), pkgs.size()));
  progress.ProcessMessages();

  size_t listed = 0, unreadable = 0;
  for (const RPkgDirectory& p : pkgs) {
    // A package that was read but has no crash tank models counts in neither group: of 5 packages,
    // 3 may be listed and 1 unreadable, leaving 1 that only shows in the total.
    if (!p.Read)
      ++unreadable;
    else if (p.CrashTankModels > 0)
      ++listed;
  }
  RListsHeader header;
  header.ProgramVersion = ProgramVersionText();
  header.ClientVersion = ClientInfo.ClientVersion;
  header.ClientDir = ClientInfo.ClientDir;
  header.Made = ListsTimeText();
  // Planned before the texts are built, because the report needs the name the list will really
  // get.
  const RListFiles files = PlanListFiles(PackageListFolder.empty() ? ProgramDir() : PackageListFolder);
  WriteListFiles(files, CrashTanksListText(header, pkgs),
                 ListsReportText(header, pkgs, ExtractFileName(files.ListPath)));

  progress.SetText(Txt(txtCompletion));
  progress.ProcessMessages();
  // Hidden before the summary is shown, as hideOnExit would act only after it.
  progress.Hide();
  if (!noError)
    ShowListsSummary(
        SummaryText(files, listed, pkgs.size(), unreadable, ClientPackagesFolder(ClientInfo.ClientDir)));
  // Both files have been written by now even when ecProblems is returned; it signals unreadable
  // packages or none found.
  return unreadable > 0 || pkgs.empty() ? ecProblems : ecOk;
}

}  // namespace ashveil
