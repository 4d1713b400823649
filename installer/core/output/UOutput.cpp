#include "UOutput.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "UBinaryOps.h"
#include "UDigest.h"
#include "UInstallRecord.h"

namespace ashveil {

namespace {
char FoldAZ(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Saves of one target path take turns: two packages may hold the same item,
// and the install record must see the one save finished (and noted) before
// the other looks at the file it replaces, or it would keep a copy of the
// installer's own file as the player's. Paths share a lock by a hash of their
// ASCII-folded form, as Windows names them without regard to case.
std::mutex& TargetLock(const std::string& path) {
  static std::mutex locks[64];
  uint32_t h = 2166136261u;
  for (char c : path) {
    if (c == '/') c = '\\';
    h = (h ^ static_cast<uint8_t>(FoldAZ(c))) * 16777619u;
  }
  return locks[h % 64];
}

std::mutex g_outputLock;
std::shared_ptr<TRunOutput> g_output;
// The workers read the selection without a lock. Workers left running after
// a stop may still write through an output the run has since given up, so
// every output once selected stays alive until the program ends.
std::atomic<TRunOutput*> g_current{nullptr};
std::vector<std::shared_ptr<TRunOutput>> g_retired;
}  // namespace

bool TLooseOutput::Holds(const std::string& path) {
  return FileExists(path);
}

std::shared_ptr<TAnnouncedSaves> TLooseOutput::BeforeSaves(const std::vector<RPlannedSave>& saves) {
  return InstallRecordIntents(saves);
}

void TLooseOutput::SavesDropped(const TAnnouncedSaves& announced, size_t from) {
  InstallRecordIntentsDropped(announced, from);
}

bool TLooseOutput::SaveModelFile(const uint8_t* data, size_t size, const TSha256& hash, const std::string& root,
                                 const std::string& path, TFolderCache* known, const TAnnouncedSaves* announced,
                                 size_t index) {
  std::lock_guard<std::mutex> lock(TargetLock(path));
  return SaveBytesBelowRecorded(data, size, hash, root, path, known, announced, index);
}

void TLooseOutput::SaveTexture(const uint8_t* data, size_t size, const std::string& root,
                               const std::string& path) {
  // Before the folders are made: the record notes which of them are the installer's.
  InstallRecordBeforeReplace(path);
  SaveBytesBelow(data, size, root, path);
  InstallRecordWritten(path, size, Sha256Of(data, size));
}

TRunOutput& RunOutput() {
  static TLooseOutput loose;
  TRunOutput* selected = g_current.load(std::memory_order_acquire);
  return selected ? *selected : loose;
}

void SelectRunOutput(std::shared_ptr<TRunOutput> output) {
  std::lock_guard<std::mutex> lock(g_outputLock);
  if (g_output) g_retired.push_back(g_output);
  g_output = std::move(output);
  g_current.store(g_output.get(), std::memory_order_release);
}

std::shared_ptr<TRunOutput> SelectedRunOutput() {
  std::lock_guard<std::mutex> lock(g_outputLock);
  return g_output;
}

}  // namespace ashveil
