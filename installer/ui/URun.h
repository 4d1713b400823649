// The installation run: removal of earlier files, textures, and the package
// workers of each chosen modification, as the console run and the wizard
// drive them.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "UConsoleProgress.h"
#include "UDDSCreate.h"
#include "URunState.h"
#include "UThreads.h"
#include "UVUnpackPkg.h"

namespace ashveil {

class TWotmodOutput;

// One of the six items of the modification, in the order every step visits them.
struct TModItem {
  const RTextureFile& texture;  // its choice, console option and texture file
  bool* flag;                   // SelDPT ...
  TModification modification;
};
extern const std::array<TModItem, 6> ModItems;

struct TModificationInfo {
  TModification modification;
  const char* listFile;  // in the program's own folder
  bool (*runs)();        // its condition on the choice flags
};
extern const std::array<TModificationInfo, 3> Modifications;

enum class TRunResult { Completed, Stopped };

// Counts what went wrong in a run, so the console can end with a telling exit
// code: missing package lists and worker reports (errors and failed saves).
struct TRunProblems {
  int missingLists = 0;
  int workerErrors = 0;
  int failedDeletions = 0;  // files of the removal that could not be deleted
  int recordFailures = 0;   // the install record could not be saved
  int packageFailures = 0;  // the .wotmod package could not be written, or an old one removed
  int packageConflicts = 0;  // files the package shares with other packages of its folder
  bool Any() const {
    return missingLists || workerErrors || failedDeletions || recordFailures || packageFailures || packageConflicts;
  }
};
extern TRunProblems RunProblems;

// Shows a message of the run (message box captioned "Ashveil"; standard error
// in the native Linux program). Replaceable for tests.
extern std::function<void(const std::string& text)> ShowRunMessage;

// Folder of the package list files; empty means the program's own folder.
extern std::string PackageListFolder;
// That folder, ending with a separator.
std::string ProgramListFolder();
// Forgets that making the lists failed earlier in this process: the next
// run with a missing list tries again (a run tries once per client folder).
void ForgetListMakingFailures();

// The system's tick count in milliseconds, modulo 2^32.
uint32_t TickCount();
// The count text of the wait: txtCreatingVisual, a blank and ProcessedFiles.
void ShowWaitCount(TProgressSink* sink);

// How many package workers of a list run at the same time: twice the
// processor count, at least 2, at most kMostWorkers. More only adds threads
// that wait for the disk, the main thread or the package writer, and each
// costs memory and, in the 32-bit program, address space: a many-core
// machine gets no more than the work can use.
constexpr size_t kMostWorkers = 8;
size_t MaxRunningWorkers();

// What the workers of a list running at once may hold together (32 MiB, of
// the 64 MiB the run may take), and what one worker holds while it reads its
// package: the archive library keeps the package's whole directory (each
// entry's bytes and an item record beside them: 17 MiB for a directory of
// 70,000 entries), and the worker one item and its copy for the output. A
// worker whose package alone fills the budget runs with no other beside it,
// so the run's memory follows the packages it reads, not the processor count.
constexpr uint64_t kWorkersBudget = 32ull * 1024 * 1024;
uint64_t PackageWorkerCost(const std::string& pkgPath);

namespace detail {
// Lets the thread of an ended worker go at once, where the worker type has
// one; the object itself waits for its turn to be freed.
template <class TWorker>
auto ReleaseEndedThread(TWorker& w, int) -> decltype(w.WaitFor(), void()) {
  w.WaitFor();
}
template <class TWorker>
void ReleaseEndedThread(TWorker&, long) {}
}  // namespace detail

// The polling wait for the workers of one modification. A pass never blocks:
// it frees the ended workers in list order (one that ends early stays until
// all before it have ended), refreshes the count about every 100 ms, honours a
// stop request, and runs the calls the workers handed over. Between passes the
// main thread sleeps until a worker hands something over or ends.
//
// With `startWorker`, the slots start empty and the wait fills them in list
// order, keeping at most `maxRunning` workers running: the next one starts
// when one ends. With `costs` (one per slot: what its worker holds while it
// runs), the workers running at once also hold at most `budget` together;
// one worker always runs, whatever its cost. Without `startWorker`, every
// slot holds a started worker already.
//
// Whatever goes wrong during the wait (a worker that cannot start, a failing
// sink), the main thread keeps serving the workers' hand-overs until every
// started worker has ended, and only then lets the error go on: a worker
// waits in its hand-over for the main thread, and would otherwise never end.
template <class TWorker>
TRunResult WaitForWorkers(std::vector<std::unique_ptr<TWorker>>& workers, bool showCounts,
                          TProgressSink* sink,
                          const std::function<std::unique_ptr<TWorker>(size_t index)>& startWorker = nullptr,
                          size_t maxRunning = 0, const std::vector<uint64_t>* costs = nullptr,
                          uint64_t budget = 0) {
  size_t started = startWorker ? 0 : workers.size();  // slots [0, started) have had their worker
  size_t freed = 0;                                   // slots [0, freed) are freed
  uint32_t lastUpdate = 0;
  try {
    for (;;) {
      const uint64_t events = ThreadEventCount();
      for (; freed < started; ++freed) {
        std::unique_ptr<TWorker>& w = workers[freed];
        if (w && !w->Finished()) break;
        if (w) {
          if (!w->ErrorText().empty()) ++RunProblems.workerErrors;
          w.reset();
          // The trim is for the workers still to start; after the last has
          // started it would only cost the run a walk of the heaps.
          if (started < workers.size()) ReleaseFreedMemory();
        }
      }
      const bool busy = freed < workers.size();
      if (static_cast<uint32_t>(TickCount() - lastUpdate) > 100) {
        if (showCounts) ShowWaitCount(sink);
        lastUpdate = TickCount();
      }
      if (ConsoleStopSignalled()) StopRequested = true;
      if (StopRequested) return TRunResult::Stopped;
      // New workers start only after the stop check: a request that came
      // with the window messages of this pass starts none.
      if (startWorker) {
        size_t running = 0;
        uint64_t held = 0;
        for (size_t i = freed; i < started; ++i) {
          if (!workers[i]) continue;
          if (workers[i]->Finished()) {
            detail::ReleaseEndedThread(*workers[i], 0);
          } else {
            ++running;
            if (costs) held += (*costs)[i];
          }
        }
        for (; started < workers.size() && running < maxRunning; ++started, ++running) {
          if (costs && running > 0 && held + (*costs)[started] > budget) break;
          if (costs) held += (*costs)[started];
          workers[started] = startWorker(started);
        }
      }
      CheckSynchronize();
      if (!busy) return TRunResult::Completed;
      WaitForThreadEvent(events, std::chrono::milliseconds(20));
    }
  } catch (...) {
    ServeUntil([&workers] {
      for (const auto& w : workers) {
        if (w && !w->Finished()) return false;
      }
      return true;
    });
    throw;
  }
}

// Deepest folder level below its top that the removal enters; a deeper
// folder counts as one that could not be removed. The game's folders are a
// few levels deep.
constexpr size_t kMaxRemovalDepth = 64;

// Removes the .visual and .visual_processed files below the folder and every
// folder that becomes empty, counting in ProcessedFiles; files that cannot be
// deleted and folders that cannot be read are counted in RunProblems. Links
// and junctions are never followed. A stop request (the window's close box,
// an interrupt signal) ends it after the folder at hand: Stopped.
TRunResult RemoveEarlierModelFiles(const std::string& folder, TProgressSink* sink);

TRunResult RunModification(const TModificationInfo& mod, const std::string& targetDir,
                           const std::string& clientDir, bool showWorkerErrors, bool showCounts,
                           bool suppressMessages, TProgressSink* sink);

struct TConsoleRunInput {
  std::string modsFolder;  // ends with a backslash
  std::string clientDir;   // ClientDir of the located client
  int operationalMode = 1;
  bool removeMods = false, noError = false, noProgress = false;
  std::array<std::string, 6> colours;  // option values in item order
  // The .wotmod form: everything goes into one package in wotmodFolder
  // (below clientDir) instead of loose files below modsFolder.
  bool wotmod = false;
  std::string wotmodFolder;    // the client's *.wotmod folder, ending with a backslash
  std::string programVersion;  // the package's version and file name
};

// The id of the program's package (its further packages: <id>.2, <id>.3 ...).
extern const char kWotmodId[];
// meta.xml's name and description in the chosen language.
std::string WotmodNameText();
std::string WotmodDescriptionText();
// Removes the program's own packages from the folder, except `keep`; names
// what it removed in the run log; a package that cannot be removed counts
// in RunProblems. The number removed.
int RemoveOwnPackagesFrom(const std::string& folder, const std::vector<std::string>& keep = {});
// One form at a time: loose files in res_mods win over any package, so a
// package run first takes the installer's own loose files out of the target,
// as --uninstall would (the files of others it replaced are put back); the
// install record must not be open. False, with the reason, when the record
// cannot be read or written.
bool TakeLooseFilesOut(const std::string& modsFolder, std::string* error);
// The package of a run, made and selected as the run's output; raises
// EInOutError when its folder or temporary file cannot be made.
std::shared_ptr<TWotmodOutput> BeginPackageRun(const std::string& clientDir, const std::string& wotmodFolder,
                                               const std::string& version);
// Goes back to the loose form, finishes the package (moved into place; the
// program's other packages in the folder removed) and lets it go. False,
// with the reason, when it could not be written (counted in RunProblems).
bool FinishPackageRun(std::shared_ptr<TWotmodOutput>& package, const std::string& wotmodFolder,
                      std::string* error);
// The files of the package that other packages of its folder hold too, one
// line each ("path: package"), from the directories BeginPackageRun read;
// counted in RunProblems. The client leaves one of two such packages out.
extern std::vector<std::string> PackageConflicts;
// The closing message's text for those conflicts (empty without any).
std::string PackageConflictsText();

// Workers still running when a run was stopped. The program never frees them
// (they end with the process); tests finish them with FinishAbandonedWorkers.
std::vector<std::unique_ptr<ThVUnpackPkg>>& AbandonedWorkers();
// Serves the abandoned workers' hand-overs until they have ended, then frees them.
void FinishAbandonedWorkers();

// "#" and the first six hexadecimal digits found anywhere in an option value
// (letter case kept); "#FFFFFF" when there are fewer.
std::string NormalizeColourText(const std::string& value);

enum class TConsoleOutcome { Complete, RemovedOnly, Stopped };

// The console order: removal, textures, models. The install record of the
// target folder is open meanwhile (RunConsoleSteps runs without opening it).
TConsoleOutcome RunConsoleSequence(const TConsoleRunInput& in, TProgressSink* sink);
TConsoleOutcome RunConsoleSteps(const TConsoleRunInput& in, TProgressSink* sink);
// The textures and the model files, through the run's output.
TConsoleOutcome RunConsoleWrites(const TConsoleRunInput& in, TProgressSink* sink);

}  // namespace ashveil
