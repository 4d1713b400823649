// Where a run's files go. The run chooses the form once, before anything is
// written: loose files below the target folder (the default) or one .wotmod
// package (UWotmod.h). The package workers, the patch rules and the texture
// step write through RunOutput() and never know which form they write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "UFileUtils.h"
#include "UInstallRecord.h"

namespace ashveil {

class TRunOutput {
 public:
  virtual ~TRunOutput() = default;

  // True when a file the run would write at `path` (below `root`) already
  // stands there, so that a run which keeps existing files leaves it.
  virtual bool Holds(const std::string& path) = 0;

  // Whether SaveModelFile wants the SHA-256 of the bytes (the worker takes
  // it outside every lock); without, it gets zeros.
  virtual bool NeedsHash() const { return true; }
  // A worker's next group of saves, before the first of them (what comes
  // back goes with each save of the group), and the saves [from, end) of a
  // group it did not make after all (it failed or was stopped). BeforeSaves
  // raises what the install record raises: the group is then not saved.
  virtual std::shared_ptr<TAnnouncedSaves> BeforeSaves(const std::vector<RPlannedSave>&) { return nullptr; }
  virtual void SavesDropped(const TAnnouncedSaves&, size_t) {}
  // A patched model file at `path` (a full path below `root`), from a package
  // worker's thread, the index-th of the group announced; `hash` is the
  // bytes' SHA-256, `known` that worker's own cache of open folders. False
  // when it could not be saved (the worker reports it and ends); raises what
  // the install record raises.
  virtual bool SaveModelFile(const uint8_t* data, size_t size, const TSha256& hash, const std::string& root,
                             const std::string& path, TFolderCache* known, const TAnnouncedSaves* announced,
                             size_t index) = 0;

  // A texture at `path` below `root`, from the main thread. Raises
  // EInOutError when it cannot be written.
  virtual void SaveTexture(const uint8_t* data, size_t size, const std::string& root, const std::string& path) = 0;
};

// The loose form: each file saved whole below the target folder through the
// link-refusing save, with the install record's hooks around it.
class TLooseOutput final : public TRunOutput {
 public:
  bool Holds(const std::string& path) override;
  // The group's intents reach the install record before the first save.
  std::shared_ptr<TAnnouncedSaves> BeforeSaves(const std::vector<RPlannedSave>& saves) override;
  void SavesDropped(const TAnnouncedSaves& announced, size_t from) override;
  bool SaveModelFile(const uint8_t* data, size_t size, const TSha256& hash, const std::string& root,
                     const std::string& path, TFolderCache* known, const TAnnouncedSaves* announced,
                     size_t index) override;
  void SaveTexture(const uint8_t* data, size_t size, const std::string& root, const std::string& path) override;
};

// The output of the current run: the loose form unless the run chose
// another with SelectRunOutput (before its workers start; nullptr goes back
// to the loose form).
TRunOutput& RunOutput();
void SelectRunOutput(std::shared_ptr<TRunOutput> output);
std::shared_ptr<TRunOutput> SelectedRunOutput();

}  // namespace ashveil
