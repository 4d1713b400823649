/*
 * Takes a recorded installation out of a folder and reports the outcome in a closing message, in
 * the run log and as an exit code. RunUninstall leaves the file work to UninstallRecorded, then
 * has RemoveOwnPackagesFrom clear the remaining packages, and builds its reports from the issues
 * in the result. The message groups them by kind in the interface language; the log gets one
 * English line per issue. The shared RunProblems is reset at the start and read after the package
 * step, so nothing else may use it meanwhile.
 */
#include "UUninstall.h"

#include <algorithm>
#include <array>
#include <exception>

#include "UErrors.h"
#include "UFileUtils.h"
#include "UProgramStart.h"
#include "URun.h"
#include "URunLog.h"
#include "URunSettings.h"

namespace ashveil {

namespace {

// How many paths of one kind the message names; the log names them all
// (of damaged record lines, the first few and their count).
constexpr size_t kPathsShown = 10;

// Hands back one of the caller's pointers without copying, so both arguments must outlive the use
// of the result; string literals do.
const char* Text(const char* russian, const char* english) {
  return LangIndex == 0 ? russian : english;
}

// A new kind needs a case here and in IssueWord, and a place in kKinds. The fallback is an empty
// string rather than null because callers append the result to a std::string.
const char* IssueHeading(RUninstallIssue::TKind kind) {
  switch (kind) {
    case RUninstallIssue::ChangedSinceInstall:
      return Text("Изменены после установки и оставлены на месте:", "Changed since the installation, kept:");
    case RUninstallIssue::NotRemoved:
      return Text("Не удалось удалить:", "Could not be removed:");
    case RUninstallIssue::BackupNotRestored:
      return Text("Не восстановлены: на их месте другие файлы (копии остались в папке копий):",
                  "Not put back, their places hold other files (the copies stay in the backup folder):");
    case RUninstallIssue::BackupDamaged:
      return Text("Копии изменены или не читаются, оставлены в папке копий:",
                  "Copies changed or unreadable, kept in the backup folder:");
    case RUninstallIssue::BackupMissing:
      return Text("Копии пропали, файлы не восстановлены:", "Copies missing, not put back:");
    case RUninstallIssue::DamagedLine:
      return Text("Нечитаемые строки записи об установке (оставлены в ней):",
                  "Lines of the install record that cannot be read (kept in it):");
    case RUninstallIssue::UnlistedCopy:
      return Text("Копии, которых нет в записи об установке (оставлены на месте):",
                  "Copies the install record does not name (they stay where they are):");
  }
  return "";
}

// Wording for the log, which stays English whatever LangIndex says.
const char* IssueWord(RUninstallIssue::TKind kind) {
  switch (kind) {
    case RUninstallIssue::ChangedSinceInstall:
      return "kept, changed since the installation";
    case RUninstallIssue::NotRemoved:
      return "could not be removed";
    case RUninstallIssue::BackupNotRestored:
      return "copy not put back, its place holds another file";
    case RUninstallIssue::BackupDamaged:
      return "copy changed or unreadable";
    case RUninstallIssue::BackupMissing:
      return "copy missing";
    case RUninstallIssue::DamagedLine:
      return "record line cannot be read";
    case RUninstallIssue::UnlistedCopy:
      return "copy the record does not name, left in place";
  }
  return "";
}

// Sets the order of the sections in the closing message. A kind left out here would still reach
// the log and the exit code but not the message. Keep the size in step with the list: with too few
// initialisers the array still compiles, its tail filled with the kind of value zero.
constexpr std::array<RUninstallIssue::TKind, 7> kKinds = {
    RUninstallIssue::ChangedSinceInstall, RUninstallIssue::NotRemoved,    RUninstallIssue::BackupNotRestored,
    RUninstallIssue::BackupDamaged,       RUninstallIssue::BackupMissing, RUninstallIssue::DamagedLine,
    RUninstallIssue::UnlistedCopy};

}  // namespace

// RunUninstall cuts this text apart, so its shape matters: the first line is a complete summary,
// and a blank line ("\r\n\r\n") comes before each further section. Without a record the summary is
// the whole text.
std::string UninstallClosingText(const TUninstallResult& result, const std::string& folder) {
  const std::string where = PathForMessage(folder);
  if (result.noRecord)
    return Text("Удалять нечего: в папке ", "Nothing to uninstall: there is no install record in ") + where +
           Text(" нет записи об установке.", ".");
  std::string t = LangIndex == 0 ? "Удаление из папки " + where + " завершено: удалено файлов: " +
                                       std::to_string(result.removed) +
                                       ", восстановлено файлов: " + std::to_string(result.restored) +
                                       ", удалено папок: " + std::to_string(result.foldersRemoved) + "."
                                 : "Uninstalled from " + where + ": files removed: " + std::to_string(result.removed) +
                                       ", files put back: " + std::to_string(result.restored) +
                                       ", folders removed: " + std::to_string(result.foldersRemoved) + ".";
  // Walks the whole issue list once per kind, which groups the issues while keeping their order
  // within a kind. The heading is added at the first match, so a kind without issues leaves no
  // trace.
  for (RUninstallIssue::TKind kind : kKinds) {
    size_t count = 0;
    for (const RUninstallIssue& i : result.issues) {
      if (i.kind != kind) continue;
      if (count == 0) t += std::string("\r\n\r\n") + IssueHeading(kind);
      // For a damaged line the path field is shown as it stands, not formatted as a path.
      if (count < kPathsShown) t += "\r\n" + (kind == RUninstallIssue::DamagedLine ? i.path : PathForMessage(i.path));
      ++count;
    }
    // Damaged lines are counted, only the first few named.
    if (kind == RUninstallIssue::DamagedLine) count = std::max(count, result.damagedLines);
    // Twelve paths of one kind give ten lines and "... and 2 more"; exactly ten give no such line.
    // With ten damaged lines listed and damagedLines at 25, the count has been raised to 25 and
    // the line says 15.
    if (count > kPathsShown)
      t += "\r\n" + std::string(Text("... и ещё ", "... and ")) + std::to_string(count - kPathsShown) +
           Text("", " more");
  }
  // The record's name is appended directly, so the folder must end with a separator.
  if (!result.recordRemoved)
    t += std::string("\r\n\r\n") +
         Text("Запись об установке хранит то, что осталось: ", "The install record keeps what is left: ") +
         PathForMessage(folder + kInstallRecordName);
  return t;
}

// The order is fixed: recorded files first, since their issues decide which packages the second
// step must spare, then the reports, which need the results of both. The sink may be null.
int RunUninstall(const std::string& modsFolder, bool noError, TProgressSink* sink,
                 const std::string& wotmodFolder) {
  // With noError the text goes to the run log instead of a window, so a silent run still leaves
  // its outcome behind.
  const auto message = [noError](const std::string& text) {
    if (!noError)
      ShowAppMessage(text);
    else
      RunLogMessage(text, false);
  };
  if (sink) {
    sink->SetText(Text("Удаление модификации...", "Uninstalling..."));
    sink->ProcessMessages();
  }
  // Without the reset, a package failure counted by an earlier run in this process would make
  // packageLeft true below.
  RunProblems = TRunProblems();
  TUninstallResult result;
  try {
    result = UninstallRecorded(modsFolder);
  } catch (const Exception& e) {
    // Ends the run before the package step: when the recorded uninstall throws an Exception,
    // RemoveOwnPackagesFrom is not called.
    message(e.what());
    return ecProblems;
  }
  // The program's packages go with the loose files: those the record lists
  // went above (one changed since the run stays), any other of its id here.
  std::vector<std::string> changed;
  // Collects the packages the first step reported as changed or not removable, to be passed as the
  // ones to keep. Otherwise the sweep by id would delete a package that was deliberately left
  // because it had changed. The folders are compared as text, so wotmodFolder must be written in
  // the form ExtractFilePath returns.
  for (const RUninstallIssue& i : result.issues) {
    if (i.kind != RUninstallIssue::NotRemoved && i.kind != RUninstallIssue::ChangedSinceInstall) continue;
    if (SameTextAZ(ExtractFilePath(i.path), wotmodFolder)) changed.push_back(ExtractFileName(i.path));
  }
  const int packages = result.packagesRemoved + RemoveOwnPackagesFrom(wotmodFolder, changed);
  // The return value above counts only removals; a package that stayed behind shows up in this
  // counter alone.
  const bool packageLeft = RunProblems.packageFailures > 0;
  RunLogLine("uninstall: " + std::to_string(result.removed) + " files removed, " + std::to_string(result.restored) +
             " put back, " + std::to_string(result.foldersRemoved) + " folders removed" +
             (result.noRecord ? " (no install record)" : ""));
  // Logs every issue without the limit of ten that the message applies.
  for (const RUninstallIssue& i : result.issues)
    RunLogLine(std::string(IssueWord(i.kind)) + ": " +
               (i.kind == RUninstallIssue::DamagedLine ? i.path : PathForMessage(i.path)));
  if (result.damagedLines > kPathsShown)
    RunLogLine("record lines that cannot be read: " + std::to_string(result.damagedLines) + " in all");
  std::string closing = UninstallClosingText(result, modsFolder);
  if (packages > 0 || packageLeft) {
    closing += std::string("\r\n\r\n") +
               (packageLeft ? Text("Пакет программы не удалось удалить из ", "The program's package could not be removed from ")
                            : Text("Пакет программы удалён из ", "The program's package was removed from ")) +
               PathForMessage(wotmodFolder);
    // With no record but a package removed, "Nothing to uninstall" would contradict the sentence
    // just added, so everything through the first blank line is dropped; 4 is the length of
    // "\r\n\r\n". If a package was left behind, both sentences stay.
    if (result.noRecord && !packageLeft) closing = closing.substr(closing.find("\r\n\r\n") + 4);
  }
  if (sink) {
    // The progress display gets the first line only. For a one-line text, find returns npos and
    // substr takes it whole.
    sink->SetText(closing.substr(0, closing.find('\r')));
    sink->ProcessMessages();
  }
  message(closing);
  // An issue of any kind is enough for ecProblems, even a copy that was merely left in place. A
  // missing record does not count against the result by itself.
  return result.issues.empty() && result.damagedLines == 0 && !packageLeft ? ecOk : ecProblems;
}

}  // namespace ashveil
