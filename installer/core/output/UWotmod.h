// The .wotmod form of a run: every file the run writes goes into one ZIP
// package (entries stored, never compressed; an explicit folder entry for
// every folder; names "res/" + the path below the target folder with forward
// slashes; meta.xml at the root), written by one writer thread from a
// bounded queue into a temporary file beside the package and moved into
// place once complete. Past the limits of a ZIP without ZIP64 (65,535
// entries, 2 GiB - 1 bytes) the content goes on into further packages of
// their own ids (<id>.2, <id>.3 ...) that share no file.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "UDigest.h"
#include "UOutput.h"

namespace ashveil {

struct RWotmodSettings {
  std::string root;         // the client folder: the package folder lies below it
  std::string folder;       // where the packages go (installer form, ending with a separator)
  std::string id;           // the first package's id ("ashveil.colours")
  std::string version;      // the program version: meta.xml and the file names
  std::string name;         // meta.xml's name and description (UTF-8)
  std::string description;
  // The limits of one package: a seam for tests, the ZIP format's otherwise
  // (its end record counts entries in 16 bits, and 0xFFFF there is the
  // marker that sends a reader to a ZIP64 record: one entry fewer).
  uint32_t maxEntries = 65534;
  uint64_t maxBytes = 0x7FFFFFFFull;
  // What the queue holds at most before a worker waits (one larger file is
  // still taken when the queue is empty).
  size_t queueBytes = 8u * 1024 * 1024;
};

// The id and file name of the package number `n` (1 for the first).
std::string WotmodPackageId(const std::string& id, int n);
std::string WotmodFileName(const std::string& id, const std::string& version);
// The meta.xml of a package (special characters of the texts escaped).
std::string WotmodMetaXml(const std::string& id, const std::string& version, const std::string& name,
                          const std::string& description);

// The packages of the id `id` (and its further ids) in a folder, of any
// version, with the temporaries a run that died left beside them: their
// names, in list order.
std::vector<std::string> OwnPackagesIn(const std::string& folder, const std::string& id);
// Removes those packages, except the names in `keep` (never through a link;
// the folder itself is not walked through one either), and tells the open
// install record. Adds the names removed to `removed` and those that could
// not be removed to `failed`.
void RemoveOwnPackages(const std::string& folder, const std::string& id, const std::vector<std::string>& keep,
                       std::vector<std::string>& removed, std::vector<std::string>& failed);

// The file paths of a package in the form WrittenKeys gives ("res/...",
// forward slashes, folded to lower case), from the directory 7-Zip reads
// (nothing is extracted). Raises what the archive library raises.
std::vector<std::string> WotmodPackageFiles(const std::string& libraryPath, const std::string& path);

struct RWotmodPackage {
  std::string id;
  std::string path;  // installer form
  uint32_t entries = 0;
  uint64_t files = 0;
  uint64_t size = 0;  // of the finished file
  TSha256 hash{};
  int64_t mtime = 0;
};

class TWotmodOutput final : public TRunOutput {
 public:
  // Makes the folder (never through a link) and the first temporary file;
  // raises EInOutError when either cannot be made.
  explicit TWotmodOutput(RWotmodSettings settings);
  ~TWotmodOutput() override;  // a package not finished is given up (Abort)
  TWotmodOutput(const TWotmodOutput&) = delete;
  TWotmodOutput& operator=(const TWotmodOutput&) = delete;

  // The package is written whole every time: nothing of it is kept.
  bool Holds(const std::string&) override { return false; }
  bool NeedsHash() const override { return false; }
  bool SaveModelFile(const uint8_t* data, size_t size, const TSha256& hash, const std::string& root,
                     const std::string& path, TFolderCache* known, const TAnnouncedSaves* announced,
                     size_t index) override;
  // Textures are written last, when the package is finished; a texture of
  // the same path saved again replaces the one saved before.
  void SaveTexture(const uint8_t* data, size_t size, const std::string& root, const std::string& path) override;

  // Writes what is queued, closes the packages and moves them into place,
  // the first one last. The open install record names each package before
  // its temporary is made, the bytes of all before the first move, and each
  // one written once it is in place. Raises EInOutError when a package could
  // not be written: the temporaries are removed and the packages not moved
  // yet are as they were.
  std::vector<RWotmodPackage> Finish();
  // Gives the packages up: the writer stops, the temporaries are removed.
  void Abort();
  // Files queued but written to no package because another save had
  // written the same path already.
  uint64_t Duplicates() const;
  // Every file the packages hold ("res/..." and meta.xml excepted), folded
  // to lower case; complete once Finish has returned.
  const std::set<std::string>& WrittenKeys() const { return written_; }

 private:
  struct TItem {
    std::string name;  // "res/..." with forward slashes
    std::vector<uint8_t> data;
  };
  struct TPackage;
  class TZipStream;

  bool Enqueue(std::string name, const uint8_t* data, size_t size);
  void WriterLoop();
  void WriteItem(TItem& item);
  void OpenPackage();
  void ClosePackage();
  void Fail(const std::string& reason);
  void RemoveTemporaries();
  void DropCurrent();

  RWotmodSettings settings_;
  std::shared_ptr<const TOpenFolder> folder_;
  mutable std::mutex lock_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<TItem> queue_;
  std::vector<TItem> textures_;  // written when the package is finished
  size_t queuedBytes_ = 0;
  bool closing_ = false;  // no more items: the writer ends when the queue is empty
  bool abort_ = false;
  bool done_ = false;     // Finish or Abort ran
  std::string error_;     // the first failure; saves fail from then on
  uint64_t duplicates_ = 0;
  std::thread writer_;

  // The writer's own (no lock).
  std::vector<RWotmodPackage> packages_;
  std::vector<std::string> temporaries_;  // names in folder_, one per package
  TPackage* current_ = nullptr;
  std::set<std::string> written_;  // every file written, folded to lower case
};

}  // namespace ashveil
