#include "URun.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "UDDSCreate.h"
#include "UErrors.h"
#include "UFileUtils.h"
#include "UInstallRecord.h"
#include "UMakeListsRun.h"
#include "URunLog.h"
#include "URunSettings.h"
#include "URunState.h"
#include "UTexts.h"
#include "UThreads.h"
#include "UWOTInfo.h"
#include "output/UOutput.h"
#include "output/UWotmod.h"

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

std::string ProgramListFolder() {
  return PackageListFolder.empty() ? ProgramDir() : PackageListFolder;
}

namespace {
// Client folders whose lists could not be made in this process, with why.
std::vector<std::pair<std::string, std::string>>& ListMakingFailures() {
  static std::vector<std::pair<std::string, std::string>> failures;
  return failures;
}

// The version its lists were made for: the located client's, else what its
// version.xml says.
std::string ClientVersionOf(const std::string& clientDir) {
  if (!ClientInfo.ClientDir.empty() && ClientInfo.ClientDir == clientDir) return ClientInfo.ClientVersion;
  try {
    return ReadClientVersion(clientDir + "version.xml");
  } catch (const std::exception&) {
    return std::string();
  }
}
}  // namespace

void ForgetListMakingFailures() {
  ListMakingFailures().clear();
}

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
  std::fprintf(stderr, "%s\n", TextForTerminal(text).c_str());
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

namespace {
// The walk goes from folder to folder held open (natively by descriptor), by
// the names read from each: a name is never split again, so one that holds
// a backslash (possible on Linux) cannot lead the walk elsewhere, and a
// folder swapped for a link during the walk is not followed.
struct TRemovalWalk {
  TProgressSink* sink;
  std::vector<TOpenFolder::TId> inside;  // the folders the walk is in, outermost first
  bool stopped = false;
};

// Every file the removal deletes, model file or texture, goes here.
bool RemoveEarlierFile(const TOpenFolder& dir, const std::string& name) {
  if (!dir.RemoveFile(name)) return false;
  InstallRecordNativeFileDeleted(dir.NativeDir() + name);
  return true;
}

bool StopAsked() {
  if (ConsoleStopSignalled()) StopRequested = true;
  return StopRequested;
}

// A folder that cannot be opened or read may hold model files still: it
// counts like a file that could not be deleted.
void RemoveModelFilesIn(const TOpenFolder& dir, TRemovalWalk& walk) {
  std::vector<TDirEntry> entries;
  if (!dir.List(entries)) ++RunProblems.failedDeletions;
  walk.inside.push_back(dir.Id());
  for (const TDirEntry& e : entries) {
    if (e.isLink) continue;
    if (e.isDirectory) {
      if (e.name == "." || e.name == "..") continue;
      TFolderStatus status;
      TOpenFolder sub = dir.Child(e.name, false, &status);
      if (sub.Valid()) {
        // A folder the walk is already in (a loop of mounts), or one deeper
        // than any real tree, is never entered: no folder can make the walk
        // go on without end.
        const TOpenFolder::TId id = sub.Id();
        const bool loop = std::find(walk.inside.begin(), walk.inside.end(), id) != walk.inside.end();
        if (walk.inside.size() > kMaxRemovalDepth) {
          ++RunProblems.failedDeletions;
        } else if (!loop) {
          RemoveModelFilesIn(sub, walk);
          const std::string subNative = sub.NativeDir();
          sub = TOpenFolder();
          // A folder that still holds something stays.
          if (dir.RemoveEmptyChild(e.name)) InstallRecordNativeFolderRemoved(subNative);
          if (walk.stopped) break;
        }
      } else if (status == TFolderStatus::Failed) {
        ++RunProblems.failedDeletions;
      }
      // Gone meanwhile, or swapped for a link or a file: nothing of ours is in it.
      ShowCount(walk.sink, txtDeleting);
      if (StopAsked()) {
        walk.stopped = true;
        break;
      }
    } else {
      const std::string ext = LowerAZ(ExtractFileExt(e.name));
      if (ext == ".visual" || ext == ".visual_processed") {
        if (!RemoveEarlierFile(dir, e.name)) ++RunProblems.failedDeletions;
        ++ProcessedFiles;  // a failed deletion still counts
      }
    }
  }
  walk.inside.pop_back();
}

std::string FailedDeletionsText(int count) {
  const std::string n = std::to_string(count);
  return LangIndex == 0 ? "\xD0\x9D\xD0\xB5 \xD1\x83\xD0\xB4\xD0\xB0\xD0\xBB\xD0\xBE\xD1\x81\xD1\x8C "
                          "\xD1\x83\xD0\xB4\xD0\xB0\xD0\xBB\xD0\xB8\xD1\x82\xD1\x8C "
                          "\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB\xD0\xBE\xD0\xB2: " +
                              n
                        : n + (count == 1 ? " file could not be removed." : " files could not be removed.");
}

TRunResult RemoveModelFilesBelow(const std::string& folder, TProgressSink* sink) {
  // A link or junction is never walked into or deleted through: it may lead
  // outside the target folder. This holds for the top folder too.
  TFolderStatus status;
  const TOpenFolder top = TOpenFolder::Open(folder, true, &status);
  if (!top.Valid()) {
    if (status == TFolderStatus::Failed) ++RunProblems.failedDeletions;
    return StopAsked() ? TRunResult::Stopped : TRunResult::Completed;
  }
  TRemovalWalk walk{sink};
  RemoveModelFilesIn(top, walk);
  if (walk.stopped) return TRunResult::Stopped;
  // The top folder itself goes when it is empty; removing a folder never
  // follows a link that stands at its name.
  if (RemoveNativeEmptyDirectory(top.NativeDir())) InstallRecordNativeFolderRemoved(top.NativeDir());
  return TRunResult::Completed;
}
}  // namespace

TRunResult RemoveEarlierModelFiles(const std::string& folder, TProgressSink* sink) {
  const int32_t before = ProcessedFiles;
  const TRunResult result = RemoveModelFilesBelow(folder, sink);
  RunLogLine("removed below " + PathForMessage(folder) + ": " + std::to_string(ProcessedFiles - before) +
             " model files" + (result == TRunResult::Stopped ? " (stopped)" : ""));
  return result;
}

size_t MaxRunningWorkers() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::min<size_t>(kMostWorkers, cores < 1 ? 2 : std::max<size_t>(2, 2 * static_cast<size_t>(cores)));
}

namespace {
// The size of a ZIP's central directory from its end record (the ZIP64 one
// where the end record points to it); 0 when the file is no ZIP this can read.
uint64_t ZipDirectorySize(const std::string& path) {
#ifdef _WIN32
  std::FILE* f = _wfopen(Utf8ToWide(path).c_str(), L"rb");
#else
  std::FILE* f = std::fopen(NativePath(path).c_str(), "rb");
#endif
  if (!f) return 0;
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};
  // The end record (22 bytes) and a comment of at most 64 KiB, and the ZIP64
  // locator (20 bytes) before it.
  constexpr long kTail = 22 + 65535 + 20;
  if (std::fseek(f, 0, SEEK_END) != 0) return 0;
  const long size = std::ftell(f);
  if (size < 22) return 0;
  const long tail = std::min(size, kTail);
  std::vector<uint8_t> t(static_cast<size_t>(tail));
  if (std::fseek(f, size - tail, SEEK_SET) != 0 || std::fread(t.data(), 1, t.size(), f) != t.size()) return 0;
  const auto u32 = [&t](size_t at) {
    return uint32_t(t[at]) | uint32_t(t[at + 1]) << 8 | uint32_t(t[at + 2]) << 16 | uint32_t(t[at + 3]) << 24;
  };
  for (size_t at = t.size() - 22 + 1; at-- > 0;) {
    if (u32(at) != 0x06054b50u) continue;
    const uint32_t cd = u32(at + 12);
    if (cd != 0xFFFFFFFFu) return cd;
    return 0;  // larger than 4 GiB: no such package
  }
  return 0;
}
}  // namespace

uint64_t PackageWorkerCost(const std::string& pkgPath) {
  // The thread, the library's decoder and an item of a model file with its
  // copy (measured: about 1.4 MiB a worker beside the directory).
  constexpr uint64_t kItems = 2ull << 20;
  const uint64_t directory = ZipDirectorySize(pkgPath);
  // A package whose directory cannot be read here fails in the library as well, or is tiny.
  return kItems + directory + directory / 2;
}

TRunResult RunModification(const TModificationInfo& mod, const std::string& targetDir,
                           const std::string& clientDir, bool showWorkerErrors, bool showCounts,
                           bool suppressMessages, TProgressSink* sink) {
  // A stop asked for before this modification (the wizard's Exit while its
  // step was getting ready) starts nothing: workers started now would only
  // be abandoned, with the archive library still loaded.
  if (ConsoleStopSignalled()) StopRequested = true;
  if (StopRequested) return TRunResult::Stopped;
  const std::string clientVersion = ClientVersionOf(clientDir);
  TListLookup list = LookUpPackageList(mod.listFile, clientDir, clientVersion);
  std::string reason;
  if (list.path.empty()) {
    // Missing, or made for another client: made from this one first, once
    // per run (the three lists come from one reading of the packages).
    auto& failures = ListMakingFailures();
    const auto failed = std::find_if(failures.begin(), failures.end(),
                                     [&clientDir](const auto& f) { return f.first == clientDir; });
    if (failed != failures.end()) {
      reason = failed->second;
    } else {
      RunLogLine(std::string(mod.listFile) + (list.stalePath.empty() ? ": missing" : ": made for another client (" + PathForMessage(list.stalePath) + ")"));
      switch (MakeListsOnTheWay(clientDir, clientVersion, sink, reason)) {
        case TListsMade::Stopped:
          StopRequested = true;
          return TRunResult::Stopped;
        case TListsMade::Failed:
          failures.emplace_back(clientDir, reason);
          break;
        case TListsMade::Made:
          break;
      }
      if (ConsoleStopSignalled()) StopRequested = true;
      if (StopRequested) return TRunResult::Stopped;
      list = LookUpPackageList(mod.listFile, clientDir, clientVersion);
    }
    if (list.path.empty() && !list.stalePath.empty()) {
      // Lists of another client are better than none: their lines are
      // relative to the client folder.
      RunLogLine(std::string(mod.listFile) + ": not made again (" + reason + "); the one made for another client is read");
      list.path = list.stalePath;
    }
  }
  const std::string listPath = list.path.empty() ? ProgramListFolder() + mod.listFile : list.path;
  if (list.path.empty()) {
    ++RunProblems.missingLists;
    std::string text = Txt(txtFileNotFound) + " " + PathForMessage(listPath);
    if (!reason.empty()) text += "\r\n\r\n" + reason;
    if (!suppressMessages)
      ShowRunMessage(text);
    else
      RunLogMessage(text, false);
    return TRunResult::Completed;
  }
  TPkgArray entries;
  LoadPkgList(listPath, clientDir, entries);
  ProcessedFiles = 0;
  std::vector<std::unique_ptr<ThVUnpackPkg>> workers(entries.size());
  std::vector<uint64_t> costs(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) costs[i] = PackageWorkerCost(entries[i].PkgPath);
  const TRunResult result = WaitForWorkers<ThVUnpackPkg>(
      workers, showCounts, sink,
      [&](size_t i) { return StartPkgWorker(mod.modification, entries[i], targetDir, showWorkerErrors); },
      MaxRunningWorkers(), &costs, kWorkersBudget);
  if (result == TRunResult::Stopped) {
    for (auto& w : workers) {
      if (w) AbandonedWorkers().push_back(std::move(w));
    }
  }
  RunLogLine(std::string(mod.listFile, std::strlen(mod.listFile) - 4) + ": " + std::to_string(ProcessedFiles) +
             " model files saved from " + std::to_string(entries.size()) + " packages" +
             (result == TRunResult::Stopped ? " (stopped)" : ""));
  std::string recordError;
  if (!CheckpointInstallRecord(&recordError)) RunLogLine("install record not saved: " + recordError);
  return result;
}

std::vector<std::unique_ptr<ThVUnpackPkg>>& AbandonedWorkers() {
  static std::vector<std::unique_ptr<ThVUnpackPkg>> workers;
  return workers;
}

void FinishAbandonedWorkers() {
  auto& workers = AbandonedWorkers();
  ServeUntil([&workers] {
    for (auto& w : workers) {
      if (!w->Finished()) return false;
    }
    return true;
  });
  workers.clear();
}

namespace {
// The record of the target folder is open while the console run writes or
// removes there, and saved when it ends, however it ends.
class TRecordDuringRun {
 public:
  TRecordDuringRun(const std::string& folder, bool noError) : FNoError(noError) { OpenInstallRecord(folder); }
  ~TRecordDuringRun() {
    if (!FClosed) Close();
  }
  TRecordDuringRun(const TRecordDuringRun&) = delete;
  TRecordDuringRun& operator=(const TRecordDuringRun&) = delete;
  void Close() noexcept {
    FClosed = true;
    try {
      CloseInstallRecord();
    } catch (const std::exception& e) {
      ++RunProblems.recordFailures;
      if (!FNoError && !std::uncaught_exceptions())
        ShowRunMessage(e.what());
      else
        RunLogMessage(e.what(), false);
    }
  }

 private:
  bool FNoError;
  bool FClosed = false;
};
}  // namespace

const char kWotmodId[] = "ashveil.colours";

std::string WotmodNameText() {
  return LangIndex == 0 ? "Ashveil: однотонные цвета" : "Ashveil: flat colours";
}

std::string WotmodDescriptionText() {
  return LangIndex == 0
             ? "Уничтоженные танки, внутренности танков, сбитые гусеницы, техника на картах и поезда в однотонных цветах."
             : "Destroyed tanks, tank insides, knocked-off tracks, map vehicles and trains in flat colours.";
}

int RemoveOwnPackagesFrom(const std::string& folder, const std::vector<std::string>& keep) {
  if (folder.empty()) return 0;
  std::vector<std::string> removed, failed;
  RemoveOwnPackages(folder, kWotmodId, keep, removed, failed);
  for (const std::string& name : removed) RunLogLine("package removed: " + PathForMessage(folder + name));
  for (const std::string& name : failed) {
    RunLogLine("package not removed: " + PathForMessage(folder + name));
    ++RunProblems.packageFailures;
  }
  return static_cast<int>(removed.size());
}

bool TakeLooseFilesOut(const std::string& modsFolder, std::string* error) {
  try {
    // The packages the record lists stay: the package run replaces them in place.
    const TUninstallResult result = UninstallRecorded(modsFolder, false);
    if (!result.noRecord)
      RunLogLine("loose files taken out: " + std::to_string(result.removed) + " removed, " +
                 std::to_string(result.restored) + " put back, " + std::to_string(result.issues.size()) +
                 " left");
    for (const RUninstallIssue& i : result.issues) RunLogLine("left in the target: " + PathForMessage(i.path));
    if (!result.issues.empty()) ++RunProblems.failedDeletions;
    return true;
  } catch (const Exception& e) {
    ++RunProblems.recordFailures;
    if (error) *error = e.what();
    return false;
  }
}

std::vector<std::string> PackageConflicts;

namespace {
// The files of the other packages in the folder, read before the run writes:
// folded path -> package file name.
std::map<std::string, std::string> g_otherPackageFiles;

void ReadOtherPackages(const std::string& folder) {
  g_otherPackageFiles.clear();
  const TOpenFolder dir = TOpenFolder::Open(folder, true);
  if (!dir.Valid()) return;
  std::vector<TDirEntry> entries;
  dir.List(entries);
  const std::vector<std::string> own = OwnPackagesIn(folder, kWotmodId);
  for (const TDirEntry& e : entries) {
    if (e.isDirectory || e.isLink || LowerAZ(ExtractFileExt(e.name)) != ".wotmod") continue;
    if (std::find(own.begin(), own.end(), e.name) != own.end()) continue;
    try {
      for (std::string& f : WotmodPackageFiles(SevenZipDllPath, folder + e.name))
        g_otherPackageFiles.emplace(std::move(f), e.name);
    } catch (const std::exception& ex) {
      RunLogLine("package not read: " + PathForMessage(folder + e.name) + ": " + ex.what());
    }
  }
}
}  // namespace

std::string PackageConflictsText() {
  if (PackageConflicts.empty()) return std::string();
  std::string t = LangIndex == 0
                      ? "Эти файлы пакета есть и в других пакетах папки (игра не загрузит один из пакетов):"
                      : "Files of the package that other packages of its folder hold too (the game leaves one "
                        "of the packages out):";
  const size_t shown = std::min<size_t>(PackageConflicts.size(), 10);
  for (size_t i = 0; i < shown; ++i) t += "\r\n" + PackageConflicts[i];
  if (PackageConflicts.size() > shown)
    t += (LangIndex == 0 ? "\r\n... и ещё " : "\r\n... and ") + std::to_string(PackageConflicts.size() - shown) +
         (LangIndex == 0 ? "" : " more");
  return t;
}

std::shared_ptr<TWotmodOutput> BeginPackageRun(const std::string& clientDir, const std::string& wotmodFolder,
                                               const std::string& version) {
  PackageConflicts.clear();
  ReadOtherPackages(wotmodFolder);
  RWotmodSettings settings;
  settings.root = clientDir;
  settings.folder = wotmodFolder;
  settings.id = kWotmodId;
  settings.version = version;
  settings.name = WotmodNameText();
  settings.description = WotmodDescriptionText();
  auto package = std::make_shared<TWotmodOutput>(settings);
  SelectRunOutput(package);
  RunLogLine("form: one package in " + PathForMessage(wotmodFolder));
  return package;
}

bool FinishPackageRun(std::shared_ptr<TWotmodOutput>& package, const std::string& wotmodFolder,
                      std::string* error) {
  SelectRunOutput(nullptr);
  if (!package) return true;
  bool ok = true;
  try {
    std::vector<std::string> names;
    for (const RWotmodPackage& p : package->Finish()) {
      names.push_back(ExtractFileName(p.path));  // recorded by the writer as each went into place
      RunLogLine("package written: " + PathForMessage(p.path) + " (" + std::to_string(p.files) + " files, " +
                 std::to_string(p.entries) + " entries)");
    }
    if (package->Duplicates() > 0)
      RunLogLine("package: " + std::to_string(package->Duplicates()) + " files saved twice, written once");
    for (const std::string& key : package->WrittenKeys()) {
      const auto other = g_otherPackageFiles.find(key);
      if (other == g_otherPackageFiles.end()) continue;
      PackageConflicts.push_back(PathForMessage(key) + ": " + PathForMessage(other->second));
      RunLogLine("package conflict: " + PackageConflicts.back());
    }
    RunProblems.packageConflicts += static_cast<int>(PackageConflicts.size());
    // An older version's package of the same id, and further packages this
    // run no longer needs, go.
    RemoveOwnPackagesFrom(wotmodFolder, names);
  } catch (const Exception& e) {
    ++RunProblems.packageFailures;
    RunLogLine(std::string("package not written: ") + e.what());
    if (error) *error = e.what();
    ok = false;
  }
  package.reset();
  return ok;
}

namespace {
void RunMessage(const TConsoleRunInput& in, const std::string& text) {
  if (!in.noError)
    ShowRunMessage(text);
  else
    RunLogMessage(text, false);
}

}  // namespace

TConsoleOutcome RunConsoleSequence(const TConsoleRunInput& in, TProgressSink* sink) {
  if (in.wotmod && !in.removeMods) {
    std::string error;
    if (!TakeLooseFilesOut(in.modsFolder, &error)) {
      RunMessage(in, error);
      return TConsoleOutcome::Complete;
    }
  }
  TRecordDuringRun record(in.modsFolder, in.noError);
  const TConsoleOutcome outcome = RunConsoleSteps(in, sink);
  record.Close();
  return outcome;
}

TConsoleOutcome RunConsoleSteps(const TConsoleRunInput& in, TProgressSink* sink) {
  const bool overwrite = in.operationalMode != 2;
  // The removal takes the program's package out too, whatever the target holds.
  if (in.removeMods) RemoveOwnPackagesFrom(in.wotmodFolder);
  if (DirectoryExists(in.modsFolder + "content") || DirectoryExists(in.modsFolder + "vehicles")) {
    if (in.operationalMode == 0 || in.removeMods) {
      ShowStep(sink, txtInit);
      ProcessedFiles = 0;
      int textures = 0;
      for (const TModItem& item : ModItems) {
        const std::string texture = in.modsFolder + item.texture.FileName;
        // Never through a link: it would delete whatever the link points at.
        const std::shared_ptr<const TOpenFolder> dir = OpenFolderBelow(in.modsFolder, texture, false, nullptr);
        const std::string name = ExtractFileName(texture);
        if (!dir || dir->EntryKind(name) != TNativeEntry::File) continue;
        if (RemoveEarlierFile(*dir, name))
          ++textures;
        else
          ++RunProblems.failedDeletions;
      }
      RunLogLine("removed textures: " + std::to_string(textures));
      bool stopped = RemoveEarlierModelFiles(in.modsFolder + "content\\", sink) == TRunResult::Stopped;
      stopped = stopped || RemoveEarlierModelFiles(in.modsFolder + "vehicles\\", sink) == TRunResult::Stopped;
      if (RunProblems.failedDeletions > 0) {
        if (!in.noError)
          ShowRunMessage(FailedDeletionsText(RunProblems.failedDeletions));
        else
          RunLogMessage(FailedDeletionsText(RunProblems.failedDeletions), false);
      }
      // A stop asked for during the removal ends the run as it would the model step.
      if (stopped) return TConsoleOutcome::Stopped;
      if (in.removeMods) return TConsoleOutcome::RemovedOnly;
    } else {
      OverwriteExisting = overwrite;
    }
  } else {
    OverwriteExisting = overwrite;
  }

  std::shared_ptr<TWotmodOutput> package;
  if (in.wotmod) {
    try {
      package = BeginPackageRun(in.clientDir, in.wotmodFolder, in.programVersion);
    } catch (const Exception& e) {
      ++RunProblems.packageFailures;
      RunMessage(in, e.what());
      return TConsoleOutcome::Complete;
    }
  } else {
    // Installing loose takes the program's own package out.
    RemoveOwnPackagesFrom(in.wotmodFolder);
  }
  // The form chosen holds for this run only; a package not finished is given up.
  struct TOutputOfRun {
    std::shared_ptr<TWotmodOutput>& package;
    ~TOutputOfRun() {
      SelectRunOutput(nullptr);
      if (package) package->Abort();
    }
  } outputOfRun{package};
  const TConsoleOutcome outcome = RunConsoleWrites(in, sink);
  if (!package || outcome != TConsoleOutcome::Complete) return outcome;
  std::string error;
  if (!FinishPackageRun(package, in.wotmodFolder, &error)) RunMessage(in, error);
  if (!PackageConflicts.empty()) RunMessage(in, PackageConflictsText());
  return outcome;
}

TConsoleOutcome RunConsoleWrites(const TConsoleRunInput& in, TProgressSink* sink) {
  ShowStep(sink, txtCreatingDds);
  for (size_t i = 0; i < ModItems.size(); ++i) {
    const TModItem& item = ModItems[i];
    *item.flag = !in.colours[i].empty();
    if (!*item.flag) continue;
    // A texture write fails rather than follow a link out of the target folder.
    const std::string texture = in.modsFolder + item.texture.FileName;
    const auto bytes = DDSFileBytes(ColorFromText(NormalizeColourText(in.colours[i])));
    RunOutput().SaveTexture(bytes.data(), bytes.size(), in.modsFolder, texture);
    RunLogLine("texture written: " + PathForMessage(texture) + " " + NormalizeColourText(in.colours[i]));
  }
  {
    std::string recordError;
    if (!CheckpointInstallRecord(&recordError)) RunLogLine("install record not saved: " + recordError);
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
