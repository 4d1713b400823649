// Package workers: one thread per package of a package list. A worker opens
// its package with the archive library, picks the model files its
// modification cares about, patches them in memory and saves each changed file
// below the destination folder itself; the main thread keeps the window, the
// count and the error reports.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "UBinaryOps.h"
#include "UConst.h"
#include "UDigest.h"
#include "UStreams.h"
#include "UThreads.h"

namespace ashveil {

// What a worker needs of an opened package. The 7-Zip binding provides the
// real one; tests can put their own in front (OpenPkgArchive).
class IPkgArchive {
 public:
  virtual ~IPkgArchive() = default;
  virtual uint32_t ItemCount() = 0;
  virtual bool IsFolder(uint32_t index) = 0;
  // The item's path inside the package, with backslash separators.
  virtual std::string ItemPath(uint32_t index) = 0;
  // The item's size as the package declares it; 0 when it declares none. Only
  // a first look: the bytes an extraction produces are bounded again.
  virtual uint64_t ItemSize(uint32_t) { return 0; }
  virtual void Extract(uint32_t index, TMemoryStream& out) = 0;
  // What the archive library found wrong with the package's headers while
  // opening it, though it opened (a damaged or cut central directory: the
  // items may then be read from elsewhere, incompletely); empty when nothing.
  virtual std::string OpenErrors() { return std::string(); }
};

// The largest model file a worker takes: the game's model files are a few
// hundred kilobytes, and a package item that unpacks to more is damaged or
// hostile (a small compressed item can claim or produce gigabytes).
constexpr uint64_t kMaxItemBytes = 64ull * 1024 * 1024;

// Opens a package with the archive library (the process's shared one for
// libraryPath, see SharedSevenZipLibrary); raises on failure.
using TPkgArchiveOpener =
    std::function<std::unique_ptr<IPkgArchive>(const std::string& libraryPath, const std::string& pkgPath)>;
extern TPkgArchiveOpener OpenPkgArchive;

// Shows a worker's error report on the main thread (with the interface text
// that introduces it). The front ends install the message box; the default
// writes the report to standard error.
extern std::function<void(const std::string& errorText)> ShowPkgErrorReport;

enum : uint8_t { pkNone = 0, pkChassis = 1, pkHull = 2, pkGun = 3, pkTurret = 4 };
enum : uint8_t { fkNone = 0, fkNormal = 1, fkCrash = 2, fkCollision = 3 };

uint8_t GetPartKind(const std::string& itemPath);
uint8_t GetFolderKind(const std::string& itemPath);
// The item conditions of the modifications, on an item's part and folder
// kinds: CrashTanks takes the model files of destroyed tanks; MapTanks and
// Trains take whatever lies in a normal or crash folder.
bool CrashTanksItemCondition(uint8_t partKind, uint8_t folderKind);
bool MapItemCondition(uint8_t folderKind);
// False for an item path that could leave the destination folder: absolute,
// with a drive or device prefix, a ".." component or a stream colon, a
// Windows device name, or a control character.
bool IsSafeItemPath(const std::string& itemPath);

class ThVUnpackPkg : public TThread {
 public:
  // With createSuspended false the thread starts once construction is complete
  // (the factory functions below do that).
  ThVUnpackPkg(const RPkgFiles& pkgFiles, const std::string& modsDir, bool showErrors);
  ~ThVUnpackPkg() override;

  const std::string& ErrorText() const { return FErrorText; }

 protected:
  // The frame shared by all modifications: item condition and patch steps are
  // the derived class's.
  void Execute() override;
  virtual bool ItemCondition() const = 0;
  virtual bool PatchItem() = 0;  // runs the modification's steps; true when anything changed

  bool IsListed() const;
  // Extracts the current item into FData when it is still empty.
  void EnsureData();
  bool StepRewrite(const std::string& newText, const TStrArray& includeByName, const TStrArray& excludeByName,
                   const TStrArray& includeByPath, const TStrArray& excludeByPath);
  // Queues FData as FTargetPath for saving; the queue is saved on the
  // worker's own thread once it holds a group (FlushSaves). A failed save is
  // reported (I/O) and ends the worker.
  void SaveCurrentFile();
  // Saves the queued files: the install record names them all in one
  // appended block first, then each is written.
  void FlushSaves();
  void ShowError();  // main thread
  // The four-line report of a failure of the package and its current item.
  std::string ReportText(const std::string& kind, const std::string& message) const;

  RPkgFiles FPkgFiles;
  std::string FModsDir;
  std::string FErrorText;
  bool FShowErrors;
  TBytesArray FData;
  std::string FItemPath = "None";
  std::string FTargetPath;
  uint8_t FPartKind = 0;
  uint8_t FFolderKind = 0;

 private:
  IPkgArchive* archive_ = nullptr;
  uint32_t itemIndex_ = 0;
  TStrArray foldedFiles_;           // the non-empty fragments, folded to lower case
  mutable std::string foldedPath_;  // buffer of IsListed, kept from item to item

  bool saveFailed_ = false;  // a save failed: the worker ends there
  // Files waiting to be saved, and the buffers of saved ones, taken again by
  // the next extractions.
  struct TQueuedSave {
    std::string target;
    std::string item;
    TBytesArray data;
    TSha256 hash{};
  };
  std::vector<TQueuedSave> queued_;
  size_t queuedBytes_ = 0;
  std::vector<TBytesArray> spare_;
  bool IsQueued(const std::string& target) const;
  // The folders this worker's saves have made and checked. One per worker:
  // a package's items share their folders, other packages' seldom do, and a
  // shared cache would have every save wait for the others' lookups.
  TFolderCache folders_;
};

class ThVUnpackPkg_CrashTanks final : public ThVUnpackPkg {
 public:
  using ThVUnpackPkg::ThVUnpackPkg;
  ~ThVUnpackPkg_CrashTanks() override { WaitFor(); }

 protected:
  bool ItemCondition() const override;
  bool PatchItem() override;
};

class ThVUnpackPkg_MapTanks final : public ThVUnpackPkg {
 public:
  using ThVUnpackPkg::ThVUnpackPkg;
  ~ThVUnpackPkg_MapTanks() override { WaitFor(); }

 protected:
  bool ItemCondition() const override;
  bool PatchItem() override;
};

class ThVUnpackPkg_Trains final : public ThVUnpackPkg {
 public:
  using ThVUnpackPkg::ThVUnpackPkg;
  ~ThVUnpackPkg_Trains() override { WaitFor(); }

 protected:
  bool ItemCondition() const override;
  bool PatchItem() override;
};

enum class TModification { CrashTanks, MapTanks, Trains };

// Creates the modification's worker and starts its thread.
std::unique_ptr<ThVUnpackPkg> StartPkgWorker(TModification mod, const RPkgFiles& pkgFiles,
                                             const std::string& modsDir, bool showErrors);

}  // namespace ashveil
