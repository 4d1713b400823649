#include "UProgramStart.h"

#include <cctype>
#include <exception>
#include <memory>

#include "SevenZip.h"
#include "UCMDLine.h"
#include "UConsoleProgress.h"
#include "UErrors.h"
#include "UFileUtils.h"
#include "UInstallRecord.h"
#include "UMain.h"
#include "UMakeListsRun.h"
#include "URun.h"
#include "URunLog.h"
#include "URunSettings.h"
#include "URunState.h"
#include "UTexts.h"
#include "UUninstall.h"
#include "UWOTInfo.h"

namespace ashveil {

bool SevenZipDllExtracted = false;

#ifdef _WIN32
std::string SystemSevenZipLibrary() {
  return std::string();
}

std::string SevenZipCopyFolder() {
  return TempDir();
}

std::string ProgramVersionText() {
  return GetAppVersionText(ProgramFile());
}
#endif

TSevenZipChoice ChooseSevenZipLibrary() {
  TSevenZipChoice c;
  const std::string system = SystemSevenZipLibrary();
  if (!system.empty()) {
    c.path = system;
    c.origin = "the system's library";
    return c;
  }
  const std::string beside = ProgramDir() + kSevenZipLibraryName;
  if (FileExists(beside)) {
    c.path = beside;
    c.origin = "the library beside the program";
    return c;
  }
  c.path = SevenZipCopyFolder() + NewGuidText() + "\\" + kSevenZipLibraryName;
  c.copy = true;
  c.origin = "the program's own copy, written while it runs";
  return c;
}

void PlaceSevenZipLibrary() {
  const TSevenZipChoice c = ChooseSevenZipLibrary();
  SevenZipDllPath = c.path;
  // Loaded once, now: the workers take their handlers from this one library
  // instead of loading the file again, each at its own time.
  const auto load = [] {
    try {
      SharedSevenZipLibrary(SevenZipDllPath);
    } catch (...) {
      // Each worker reports it.
    }
  };
  if (!c.copy) {
    load();
    return;
  }
  SevenZipDllExtracted = true;  // whether or not the writing succeeds
  // Whatever stands where the copy could not be written is not ours: it is never loaded.
  if (!ExtractSevenZipLibrary("EXEFILE", "S7ZDLL", SevenZipDllPath, load))
    RefuseSharedSevenZipLibrary(SevenZipDllPath);
}

void RemoveSevenZipLibraryCopy() {
  // Windows deletes no file of a loaded library.
  ReleaseSharedSevenZipLibrary();
  if (!SevenZipDllExtracted || !FileExists(SevenZipDllPath)) return;
  DeleteFileUtf8(SevenZipDllPath);
  RemoveEmptyDirectory(ExtractFilePath(SevenZipDllPath));
}

void DeclareOptions(TCommandLineReader& reader) {
  reader.AddFlagOption("no-progress", "", false);
  reader.AddFlagOption("no-error", "", false);
  reader.AddFlagOption("remove-mods", "", false);
  reader.AddFileOption("wot-path", "", "");
  reader.AddFileOption("mods-path", "", "");
  reader.AddIntegerOption("operational-mode", "", 1);
  for (const TModItem& item : ModItems) reader.AddStringOption(item.texture.Option, "", "");
  reader.AddFlagOption(kMakeListsOption, "", false);
  reader.AddFlagOption("uninstall", "", false);
  reader.AddStringOption("log", "", "");
  reader.AddFlagOption("wotmod", "", false);
}

namespace {
std::string CopyLineText() {
  return Txt(txtVersion) + " " + ProgramVersionText() + "  " + Txt(txtNotice);
}
}  // namespace

void LogClient(const std::string& folder, const RWOTInfo& info) {
  if (info.Failed) {
    RunLogLine("client: not located in " + PathForMessage(folder) +
               (info.FailReason.empty() ? std::string() : " (" + info.FailReason + ")"));
    return;
  }
  RunLogLine("client: " + PathForMessage(info.ClientDir.empty() ? folder : info.ClientDir) + ", version " +
             (info.ClientVersion.empty() ? std::string("unknown") : info.ClientVersion) +
             (info.FileVersion.empty() ? std::string() : " (WorldOfTanks.exe " + info.FileVersion + ")"));
}

void UseLogOption(TCommandLineReader& reader) {
  const std::string path = reader.GetStringValue("log");
  std::string error;
  if (UseRunLogFile(path, &error) || path.empty()) return;
  const std::string text = (LangIndex == 0 ? "Не удалось записать журнал в " : "The log cannot be written to ") +
                           PathForMessage(path) + ": " + error;
  if (!reader.GetFlagValue("no-error")) ShowAppMessage(text);
}

int ConsoleRun(TCommandLineReader& reader, const std::string& clientFolder) {
  if (reader.GetFlagValue(kMakeListsOption)) return MakeListsRun(reader, clientFolder);
  const bool noError = reader.GetFlagValue("no-error");
  const bool noProgress = reader.GetFlagValue("no-progress");
  auto message = [noError](const std::string& text) {
    if (!noError)
      ShowAppMessage(text);
    else
      RunLogMessage(text, false);
  };

  InstallConsoleStopSignals();
  TFConsoleProgress progress(CopyLineText());
  progress.SetText(Txt(txtInit));
  if (!noProgress) progress.Show();
  progress.ProcessMessages();
  struct HideOnExit {
    TFConsoleProgress& p;
    ~HideOnExit() { p.Hide(); }
  } hideOnExit{progress};

  const std::string& wotPath = clientFolder;
  if (wotPath.empty()) {
    RunLogLine("client: no client folder given");
    message(Txt(txtClientInfoFailed));
    return ecClientNotFound;
  }
  GetWOTInfo(wotPath, ClientInfo);
  LogClient(wotPath, ClientInfo);
  if (ClientInfo.Failed) {
    // The reason names the client file at fault (paths.xml, version.xml).
    message(Txt(txtClientInfoFailed) +
            (ClientInfo.FailReason.empty() ? std::string() : "\r\n\r\n" + ClientInfo.FailReason));
    return ecClientNotFound;
  }
  if (!FileExists(ClientInfo.ExePath)) {
    message(Txt(txtExeNotFound));
    return ecClientNotFound;
  }

  TConsoleRunInput in;
  const std::string modsPath = reader.GetStringValue("mods-path");
  in.modsFolder = modsPath.empty() ? ClientInfo.ResModsDir : IncludeTrailingBackslash(modsPath);
  if (in.modsFolder.empty()) {
    // No override folder in the client's paths.xml: every path would be taken
    // relative to the current folder, and a removal would delete model files
    // wherever the program was started. That is a client we cannot serve.
    message(Txt(txtClientInfoFailed));
    return ecClientNotFound;
  }
  RunLogLine("target: " + PathForMessage(in.modsFolder));
  in.wotmodFolder = ClientInfo.WotmodDir;
  if (reader.GetFlagValue("uninstall")) return RunUninstall(in.modsFolder, noError, &progress, in.wotmodFolder);
  in.clientDir = ClientInfo.ClientDir;
  in.operationalMode = reader.GetIntegerValue("operational-mode");
  in.removeMods = reader.GetFlagValue("remove-mods");
  in.wotmod = reader.GetFlagValue("wotmod");
  in.programVersion = ProgramVersionText();
  if (in.wotmod && in.wotmodFolder.empty()) {
    message(Txt(txtClientInfoFailed));
    return ecClientNotFound;
  }
  in.noError = noError;
  in.noProgress = noProgress;
  for (size_t i = 0; i < ModItems.size(); ++i)
    in.colours[i] = reader.GetStringValue(ModItems[i].texture.Option);

  RunProblems = TRunProblems();
  switch (RunConsoleSequence(in, &progress)) {
    case TConsoleOutcome::Stopped:
      return ecStopped;
    case TConsoleOutcome::RemovedOnly:
      return RunProblems.Any() ? ecProblems : ecOk;
    case TConsoleOutcome::Complete:
      break;
  }
  return RunProblems.Any() ? ecProblems : ecOk;
}

void ProgramStartSteps() {
  SetMainThread();
  ApplicationTitle = "Ashveil";
  SetLangIndexFromSystem();
  ShowPkgErrorReport = [](const std::string& errorText) {
    std::string text = Txt(txtPkgError);
    if (!errorText.empty()) text += "\r\n\r\n" + errorText;
    ShowAppMessage(text);
  };
  ShowRunMessage = ShowAppMessage;
  PlaceSevenZipLibrary();
}

int ProgramExitStep(int code) {
  // The wizard's record is still open: what its run wrote is listed now.
  try {
    CloseInstallRecord();
  } catch (const std::exception& e) {
    ShowAppMessage(e.what());
    if (code == ecOk) code = ecProblems;
  }
  EndRunLog(code);
  RemoveSevenZipLibraryCopy();
  // Workers of a stopped run may still be inside the library or waiting for
  // the main thread: end the process now rather than run the exit
  // code of the runtime under their feet.
  if (!AbandonedWorkers().empty()) ExitProcessNow(code);
  return code;
}

int RunShowingErrors(const std::function<int()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    ShowAppMessage(e.what());
  } catch (...) {
    ShowAppMessage("Unknown error");
  }
  return ecUnhandled;
}

#ifdef _WIN32
namespace {
// The command line without the program's name, as the reader takes it.
std::string ArgumentsOf(const std::string& commandLine) {
  size_t start = 0;
  if (!commandLine.empty() && commandLine[0] == '"') {
    const size_t close = commandLine.find('"', 1);
    start = close == std::string::npos ? commandLine.size() : close + 1;
  } else {
    const size_t blank = commandLine.find(' ');
    start = blank == std::string::npos ? commandLine.size() : blank + 1;
  }
  return TrimText(commandLine.substr(start));
}
}  // namespace

int ProgramMain(bool hasArguments, const std::string& commandLine) {
  ProgramStartSteps();
  BeginRunLog(ExtractFileName(ProgramFile()), ProgramVersionText() + (sizeof(void*) == 8 ? " (64-bit)" : " (32-bit)"),
              hasArguments ? ArgumentsOf(commandLine) : "(none: the wizard)");
  const int code = RunShowingErrors([&] {
    std::unique_ptr<TCommandLineReader> reader;
    bool console = false;
    if (hasArguments) {
      reader.reset(new TCommandLineReader());
      DeclareOptions(*reader);
      // The reader shows its error text itself; the log keeps it too.
      reader->OnParseError = [](const std::string& text) { RunLogMessage(text, true); };
      console = reader->ParseRawCommandLine(commandLine);
    }
    if (console) {
      UseLogOption(*reader);
      return ConsoleRun(*reader, reader->GetStringValue("wot-path"));
    }
    UseRunLogFile("");
    reader.reset();
    RunLogLine("the wizard");
    RunWizard();
    return static_cast<int>(ecOk);
  });
  return ProgramExitStep(code);
}
#endif

}  // namespace ashveil
