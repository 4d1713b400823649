#include "URun.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "UDDSCreate.h"
#include "UErrors.h"
#include "UFileUtils.h"
#include "URunState.h"
#include "UTexts.h"
#include "UThreads.h"

namespace ashveil {

namespace {
bool CrashTanksRuns() {
  return SelDPT || SelITS || SelCT;
}
bool MapTanksRuns() {
  return SelMEM;
}
bool TrainsRuns() {
  return SelWCT || SelDCT;
}

void ShowCount(TProgressSink* sink, TTextEntry id) {
  if (!sink) return;
  sink->SetText(Txt(id) + " " + std::to_string(ProcessedFiles));
  sink->ProcessMessages();
}

void ShowStep(TProgressSink* sink, TTextEntry id) {
  if (!sink) return;
  sink->SetText(Txt(id));
  sink->ProcessMessages();
}

}  // namespace

uint32_t TickCount() {
  using namespace std::chrono;
  return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void ShowWaitCount(TProgressSink* sink) {
  ShowCount(sink, txtCreatingVisual);
}

std::string PackageListFolder;

const std::array<TModItem, 6> ModItems = {{
    {kTextureFiles[0], &SelDPT, TModification::CrashTanks},
    {kTextureFiles[1], &SelITS, TModification::CrashTanks},
    {kTextureFiles[2], &SelCT, TModification::CrashTanks},
    {kTextureFiles[3], &SelMEM, TModification::MapTanks},
    {kTextureFiles[4], &SelWCT, TModification::Trains},
    {kTextureFiles[5], &SelDCT, TModification::Trains},
}};

const std::array<TModificationInfo, 3> Modifications = {{
    {TModification::CrashTanks, "CrashTanks.cfg", CrashTanksRuns},
    {TModification::MapTanks, "MapTanks.cfg", MapTanksRuns},
    {TModification::Trains, "Trains.cfg", TrainsRuns},
}};

TRunProblems RunProblems;

std::function<void(const std::string&)> ShowRunMessage = [](const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
};

std::string NormalizeColourText(const std::string& value) {
  std::string digits;
  for (char c : value) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      digits += c;
      if (digits.size() == 6) return "#" + digits;
    }
  }
  return "#FFFFFF";
}

void RemoveEarlierModelFiles(const std::string& folder, TProgressSink* sink) {
  const std::string dir = IncludeTrailingBackslash(folder);
  for (const TDirEntry& e : ListDirectory(dir)) {
    if (e.isDirectory) {
      if (e.name == "." || e.name == "..") continue;
      RemoveEarlierModelFiles(dir + e.name, sink);
      ShowCount(sink, txtDeleting);
    } else {
      const std::string ext = LowerAZ(ExtractFileExt(e.name));
      if (ext == ".visual" || ext == ".visual_processed") {
        DeleteFileUtf8(dir + e.name);  // a failed deletion still counts
        ++ProcessedFiles;
      }
    }
  }
  RemoveEmptyDirectory(dir);
}

TRunResult RunModification(const TModificationInfo& mod, const std::string& targetDir,
                           const std::string& clientDir, bool showWorkerErrors, bool showCounts,
                           bool suppressMessages, TProgressSink* sink) {
  const std::string listPath = (PackageListFolder.empty() ? ProgramDir() : PackageListFolder) + mod.listFile;
  if (!FileExists(listPath)) {
    ++RunProblems.missingLists;
    if (!suppressMessages) ShowRunMessage(Txt(txtFileNotFound) + " " + listPath);
    return TRunResult::Completed;
  }
  TPkgArray entries;
  LoadPkgList(listPath, clientDir, entries);
  ProcessedFiles = 0;
  std::vector<std::unique_ptr<ThVUnpackPkg>> workers;
  workers.reserve(entries.size());
  for (const RPkgFiles& entry : entries) {
    workers.push_back(StartPkgWorker(mod.modification, entry, targetDir, showWorkerErrors));
  }
  const TRunResult result = WaitForWorkers(workers, showCounts, sink);
  if (result == TRunResult::Stopped) {
    for (auto& w : workers) {
      if (w) AbandonedWorkers().push_back(std::move(w));
    }
  }
  return result;
}

std::vector<std::unique_ptr<ThVUnpackPkg>>& AbandonedWorkers() {
  static std::vector<std::unique_ptr<ThVUnpackPkg>> workers;
  return workers;
}

void FinishAbandonedWorkers() {
  auto& workers = AbandonedWorkers();
  for (;;) {
    const uint64_t events = ThreadEventCount();
    bool busy = false;
    for (auto& w : workers) busy = busy || !w->Finished();
    CheckSynchronize();
    if (!busy) break;
    WaitForThreadEvent(events, std::chrono::milliseconds(20));
  }
  workers.clear();
}

TConsoleOutcome RunConsoleSequence(const TConsoleRunInput& in, TProgressSink* sink) {
  const bool overwrite = in.operationalMode != 2;
  if (DirectoryExists(in.modsFolder + "content") || DirectoryExists(in.modsFolder + "vehicles")) {
    if (in.operationalMode == 0 || in.removeMods) {
      ShowStep(sink, txtInit);
      ProcessedFiles = 0;
      for (const TModItem& item : ModItems) {
        const std::string texture = in.modsFolder + item.texture.FileName;
        if (FileExists(texture)) DeleteFileUtf8(texture);
      }
      RemoveEarlierModelFiles(in.modsFolder + "content\\", sink);
      RemoveEarlierModelFiles(in.modsFolder + "vehicles\\", sink);
      if (in.removeMods) return TConsoleOutcome::RemovedOnly;
    } else {
      OverwriteExisting = overwrite;
    }
  } else {
    OverwriteExisting = overwrite;
  }

  ShowStep(sink, txtCreatingDds);
  for (size_t i = 0; i < ModItems.size(); ++i) {
    const TModItem& item = ModItems[i];
    *item.flag = !in.colours[i].empty();
    if (*item.flag)
      CreateDDSFromText(in.modsFolder + item.texture.FileName, NormalizeColourText(in.colours[i]));
  }

  ShowStep(sink, txtCreatingVisual);
  for (const TModificationInfo& mod : Modifications) {
    if (!mod.runs()) continue;
    if (RunModification(mod, in.modsFolder, in.clientDir, !in.noError, !in.noProgress, in.noError, sink) ==
        TRunResult::Stopped)
      return TConsoleOutcome::Stopped;
  }
  ShowStep(sink, txtCompletion);
  return TConsoleOutcome::Complete;
}

}  // namespace ashveil
