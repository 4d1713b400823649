#include "UVUnpackPkg.h"

#include <algorithm>
#include <cstdio>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string_view>

#include "SevenZip.h"
#include "UDDSCreate.h"
#include "UErrors.h"
#include "UFileUtils.h"
#include "UInstallRecord.h"
#include "URunLog.h"
#include "URunState.h"
#include "output/UOutput.h"

namespace ashveil {

namespace {

const char kCrLf[] = "\r\n";

// Model file texts of the destroyed-tank shader and its ordinary counterpart.
const char kCrashShader[] = "shaders/std_effects/PBS_tank_crash.fx";
const char kTankShader[] = "shaders/std_effects/PBS_tank.fx";
const char kDiffusePrefix[] = "diffuseMap";

// The texture a rewritten reference points at: the choice's texture file
// name with forward slashes, as the game writes its own references.
std::string TextureReference(TModChoice choice) {
  std::string out;
  for (const RTextureFile& t : kTextureFiles) {
    if (t.Choice == choice) out = t.FileName;
  }
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// The item rules run for every item of every package, a few hundred thousand
// times in a large client, so they compare in place instead of building
// folded copies of the path.
char FoldAZ(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameAZ(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (FoldAZ(a[i]) != FoldAZ(b[i])) return false;
  }
  return true;
}

bool EndsWithAZ(const char* text, size_t n, const char* suffix) {
  const size_t m = std::strlen(suffix);
  return n >= m && SameAZ(text + n - m, suffix, m);
}

bool ContainsAZ(const char* text, size_t n, const char* part, size_t m) {
  if (m > n) return false;
  for (size_t i = 0; i + m <= n; ++i) {
    if (SameAZ(text + i, part, m)) return true;
  }
  return false;
}

bool ContainsAZ(const char* text, size_t n, const char* part) {
  return ContainsAZ(text, n, part, std::strlen(part));
}

}  // namespace

namespace {
// A package opened through 7-Zip's archive library. Each worker creates its
// own, so every thread has its own handler; the library is the one the
// process loaded once (SharedSevenZipLibrary), never loaded again by path.
class TSevenZipPkgArchive : public IPkgArchive {
 public:
  TSevenZipPkgArchive(const std::string& libraryPath, const std::string& pkgPath)
      : archive_(SharedSevenZipLibrary(libraryPath)) {
    archive_.OpenFile(pkgPath);
  }
  uint32_t ItemCount() override { return archive_.ItemCount(); }
  bool IsFolder(uint32_t index) override { return archive_.IsFolder(index); }
  std::string ItemPath(uint32_t index) override { return archive_.ItemPath(index); }
  uint64_t ItemSize(uint32_t index) override { return archive_.ItemSize(index); }
  void Extract(uint32_t index, TMemoryStream& out) override { archive_.Extract(index, out); }
  std::string OpenErrors() override { return SevenZipErrorFlagsText(archive_.ErrorFlags()); }

 private:
  TSevenZipInArchive archive_;
};
}  // namespace

TPkgArchiveOpener OpenPkgArchive = [](const std::string& libraryPath,
                                      const std::string& pkgPath) -> std::unique_ptr<IPkgArchive> {
  return std::unique_ptr<IPkgArchive>(new TSevenZipPkgArchive(libraryPath, pkgPath));
};

std::function<void(const std::string&)> ShowPkgErrorReport = [](const std::string& errorText) {
  std::fprintf(stderr, "%s\n", TextForTerminal(errorText).c_str());
};

uint8_t GetPartKind(const std::string& itemPath) {
  const size_t start = ExtractFileNameStart(itemPath);
  const char* name = itemPath.data() + start;
  const size_t n = itemPath.size() - start;
  if (!EndsWithAZ(name, n, ".visual") && !EndsWithAZ(name, n, ".visual_processed")) return pkNone;
  if (ContainsAZ(name, n, "chassis")) return pkChassis;
  if (ContainsAZ(name, n, "hull")) return pkHull;
  if (ContainsAZ(name, n, "gun")) return pkGun;
  if (ContainsAZ(name, n, "turret")) return pkTurret;
  return pkNone;
}

uint8_t GetFolderKind(const std::string& itemPath) {
  const char* folder = itemPath.data();
  const size_t n = ExtractFileNameStart(itemPath);
  if (ContainsAZ(folder, n, "\\normal\\")) return fkNormal;
  if (ContainsAZ(folder, n, "\\crash\\")) return fkCrash;
  if (ContainsAZ(folder, n, "\\collision\\")) return fkCollision;
  return fkNone;
}

bool CrashTanksItemCondition(uint8_t partKind, uint8_t folderKind) {
  return partKind != pkNone && folderKind == fkCrash;
}

bool MapItemCondition(uint8_t folderKind) {
  return folderKind == fkNormal || folderKind == fkCrash;
}

namespace {
// CON, NUL, COM1 ... name devices on Windows whatever their extension.
bool IsDeviceName(std::string_view part) {
  std::string_view stem = part.substr(0, part.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  // No device name is longer than seven bytes ("conout$").
  char folded[8];
  if (stem.size() > sizeof folded) return false;
  for (size_t i = 0; i < stem.size(); ++i) folded[i] = FoldAZ(stem[i]);
  const std::string_view name(folded, stem.size());
  static const char* const kNames[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  for (const char* n : kNames) {
    if (name == n) return true;
  }
  if (name.size() < 4 || (name.substr(0, 3) != "com" && name.substr(0, 3) != "lpt")) return false;
  const std::string_view digit = name.substr(3);
  // The superscript digits one to three (UTF-8) name the same ports.
  return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\xC2\xB9" ||
         digit == "\xC2\xB2" || digit == "\xC2\xB3";
}
}  // namespace

// Checked for every item a run saves and again by the install record: it
// looks at the path in place, without copies.
bool IsSafeItemPath(const std::string& itemPath) {
  if (itemPath.empty()) return false;
  if (itemPath[0] == '\\' || itemPath[0] == '/') return false;  // absolute, UNC or device (\\?\, \\.\)
  if (itemPath.find(':') != std::string::npos) return false;    // drive prefix or alternate stream
  // The system reads a path only up to a NUL: the rest would not be the path checked here.
  if (HasControlCharacter(itemPath)) return false;
  const std::string_view path(itemPath);
  size_t start = 0;
  for (;;) {
    const size_t sep = path.find_first_of("\\/", start);
    const std::string_view part = path.substr(start, sep == std::string_view::npos ? sep : sep - start);
    // Windows drops trailing dots and blanks of a name, so ". ." and ".. " mean ".." there too.
    std::string_view trimmed = part;
    while (!trimmed.empty() && (trimmed.back() == '.' || trimmed.back() == ' ')) trimmed.remove_suffix(1);
    if (trimmed.empty() && std::count(part.begin(), part.end(), '.') >= 2) return false;
    if (part == "..") return false;
    if (IsDeviceName(part)) return false;
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  return true;
}

ThVUnpackPkg::ThVUnpackPkg(const RPkgFiles& pkgFiles, const std::string& modsDir, bool showErrors)
    : FPkgFiles(pkgFiles), FModsDir(modsDir), FShowErrors(showErrors) {
  // The fragments are folded once here, not once per item.
  for (uint32_t i = 0; i < FPkgFiles.FilesCount && i < FPkgFiles.Files.size(); ++i) {
    if (!FPkgFiles.Files[i].empty()) foldedFiles_.push_back(LowerAZ(FPkgFiles.Files[i]));
  }
}

ThVUnpackPkg::~ThVUnpackPkg() = default;

bool ThVUnpackPkg::IsListed() const {
  if (FPkgFiles.FilesCount == 0) return true;
  foldedPath_.assign(FItemPath);
  for (char& c : foldedPath_) c = FoldAZ(c);
  for (const std::string& fragment : foldedFiles_) {
    if (foldedPath_.find(fragment) != std::string::npos) return true;
  }
  return false;
}

void ThVUnpackPkg::EnsureData() {
  if (!FData.empty()) return;
  const auto tooLarge = [this] {
    return Exception("Item is larger than " + std::to_string(kMaxItemBytes / (1024 * 1024)) +
                     " MiB: " + PathForMessage(FItemPath));
  };
  if (archive_->ItemSize(itemIndex_) > kMaxItemBytes) throw tooLarge();
  // The declared size may lie: the stream itself refuses to grow past the bound.
  TMemoryStream stream;
  // The previous item's memory takes this one: a worker extracts thousands.
  stream.ReuseBuffer(std::move(FData));
  stream.SetLimit(kMaxItemBytes);
  try {
    archive_->Extract(itemIndex_, stream);
  } catch (...) {
    if (stream.LimitExceeded()) throw tooLarge();
    throw;
  }
  if (stream.LimitExceeded()) throw tooLarge();
  FData = stream.TakeBytes();
}

bool ThVUnpackPkg::StepRewrite(const std::string& newText, const TStrArray& includeByName,
                               const TStrArray& excludeByName, const TStrArray& includeByPath,
                               const TStrArray& excludeByPath) {
  EnsureData();
  return RewritePathStrings(FData, MakeStrArray(kDiffusePrefix), newText, includeByName, excludeByName,
                            includeByPath, excludeByPath);
}

std::string ThVUnpackPkg::ReportText(const std::string& kind, const std::string& message) const {
  return "Pkg: " + PathForMessage(FPkgFiles.PkgPath) + kCrLf + "File: " + PathForMessage(FItemPath) + kCrLf +
         "Type: " + kind + kCrLf + "Message: " + ShortenForMessage(message, 2 * kMessageTextChars);
}

namespace {
// A group of saves: the install record names them in one appended block
// before the first is written (one write to the record for many files, not
// one each). Bounded in files and in bytes held.
constexpr size_t kSaveGroupFiles = 64;
constexpr size_t kSaveGroupBytes = 1u * 1024 * 1024;
}  // namespace

void ThVUnpackPkg::SaveCurrentFile() {
  // Taken here, outside every lock: the hash is the larger part of the work
  // around the write (the package form needs none).
  const TSha256 hash = RunOutput().NeedsHash() ? Sha256Of(FData.data(), FData.size()) : TSha256{};
  queuedBytes_ += FData.size();
  queued_.push_back({FTargetPath, FItemPath, std::move(FData), hash});
  // The next item is extracted into a buffer of a saved one.
  FData = TBytesArray();
  if (!spare_.empty()) {
    FData = std::move(spare_.back());
    spare_.pop_back();
    FData.clear();
  }
  if (queued_.size() >= kSaveGroupFiles || queuedBytes_ >= kSaveGroupBytes) FlushSaves();
}

bool ThVUnpackPkg::IsQueued(const std::string& target) const {
  for (const TQueuedSave& q : queued_) {
#ifdef _WIN32
    if (SameTextAZ(q.target, target)) return true;  // one file to Windows
#else
    if (q.target == target) return true;
#endif
  }
  return false;
}

void ThVUnpackPkg::FlushSaves() {
  if (queued_.empty()) return;
  std::vector<RPlannedSave> plan;
  plan.reserve(queued_.size());
  for (const TQueuedSave& q : queued_) plan.push_back({q.target, q.data.size(), q.hash});
  std::shared_ptr<TAnnouncedSaves> announced;
  size_t done = 0;
  TRunOutput& output = RunOutput();
  const auto finish = [&] {
    // What was announced but not saved is no intent any more.
    if (announced && done < plan.size()) output.SavesDropped(*announced, done);
    for (TQueuedSave& q : queued_) {
      if (spare_.size() < kSaveGroupFiles && q.data.capacity() <= kSaveGroupBytes) spare_.push_back(std::move(q.data));
    }
    queued_.clear();
    queuedBytes_ = 0;
  };
  try {
    announced = output.BeforeSaves(plan);
    for (; done < queued_.size(); ++done) {
      TQueuedSave& q = queued_[done];
      if (output.SaveModelFile(q.data.data(), q.data.size(), q.hash, FModsDir, q.target, &folders_, announced.get(),
                               done)) {
        ++ProcessedFiles;
        continue;
      }
      // A failed save ends the worker, as if it had stopped there.
      saveFailed_ = true;
      FItemPath = q.item;
      FErrorText = ReportText("I/O", "Unable to save file!");
      Synchronize([this] { ShowError(); });
      ++done;
      break;
    }
  } catch (...) {
    if (done < queued_.size()) FItemPath = queued_[done].item;  // the report names the file whose save failed
    finish();
    throw;
  }
  finish();
}

void ThVUnpackPkg::ShowError() {
  if (!FShowErrors) {
    RunLogMessage(FErrorText, false);
    return;
  }
  ShowPkgErrorReport(FErrorText);
}

void ThVUnpackPkg::Execute() {
  std::unique_ptr<IPkgArchive> archive;
  std::exception_ptr error;
  try {
    if (FPkgFiles.LineTooLong) throw Exception("The package line is longer than 64 KiB: no package has such a path.");
    if (!FileExists(FPkgFiles.PkgPath)) throw Exception("Package not found!");
    archive = OpenPkgArchive(SevenZipDllPath, FPkgFiles.PkgPath);
    archive_ = archive.get();
    const uint32_t count = archive->ItemCount();
    for (uint32_t i = 0; i < count && !saveFailed_; ++i) {
      if (archive->IsFolder(i)) continue;
      itemIndex_ = i;
      FItemPath = archive->ItemPath(i);
      FTargetPath.assign(FModsDir).append(FItemPath);  // keeps its buffer from item to item
      FPartKind = GetPartKind(FItemPath);
      FFolderKind = GetFolderKind(FItemPath);
      // Both are pure; the condition is the cheaper one and rules out most items.
      if (ItemCondition() && IsListed()) {
        // Item paths come from the package: never let one write outside the destination.
        if (!IsSafeItemPath(FItemPath))
          throw Exception("Item path leaves the destination folder: " + PathForMessage(FItemPath));
        if (OverwriteExisting || (!RunOutput().Holds(FTargetPath) && !IsQueued(FTargetPath))) {
          FData.clear();
          const bool changed = PatchItem();
          if (changed && !FData.empty()) SaveCurrentFile();
        }
      }
    }
    FlushSaves();
  } catch (...) {
    error = std::current_exception();
  }
  if (error && !queued_.empty()) {
    // The items before the one that failed are saved still, as they would
    // have been one by one. A save among them that fails came first: the
    // worker ended there, and only that is reported.
    const std::string failed = FItemPath;
    std::exception_ptr earlier;
    try {
      FlushSaves();
    } catch (...) {
      earlier = std::current_exception();  // FItemPath names the file whose save failed
    }
    if (earlier)
      error = earlier;
    else if (saveFailed_)
      error = nullptr;
    else
      FItemPath = failed;
  }
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const Exception& e) {
      FErrorText = ReportText(e.ClassName(), e.what());
      Synchronize([this] { ShowError(); });
    } catch (const std::exception& e) {
      FErrorText = ReportText("Exception", e.what());
      Synchronize([this] { ShowError(); });
    }
  }
  archive_ = nullptr;
  FData = TBytesArray();
  spare_.clear();
}

// Destroyed tanks: hull, gun and turret get the ordinary shader and the flat
// texture; insides come from hull and turret; tracks from the chassis.
bool ThVUnpackPkg_CrashTanks::ItemCondition() const {
  return CrashTanksItemCondition(FPartKind, FFolderKind);
}

bool ThVUnpackPkg_CrashTanks::PatchItem() {
  bool changed = false;
  if (SelDPT && (FPartKind == pkHull || FPartKind == pkGun || FPartKind == pkTurret)) {
    EnsureData();
    if (!FData.empty()) {
      changed = ReplaceText(FData, kCrashShader, kTankShader, true, true) || changed;
      changed = StepRewrite(TextureReference(TModChoice::DPT), TStrArray(), MakeStrArray("_inside"),
                            TStrArray(), MakeStrArray("_inside")) ||
                changed;
    }
  }
  if (SelITS && (FPartKind == pkHull || FPartKind == pkTurret)) {
    changed = StepRewrite(TextureReference(TModChoice::ITS), MakeStrArray("_inside"), TStrArray(),
                          TStrArray(), TStrArray()) ||
              changed;
  }
  if (SelCT && FPartKind == pkChassis) {
    changed = StepRewrite(TextureReference(TModChoice::CT), MakeStrArray("track"), TStrArray(), TStrArray(),
                          TStrArray()) ||
              changed;
  }
  return changed;
}

bool ThVUnpackPkg_MapTanks::ItemCondition() const {
  return MapItemCondition(FFolderKind);
}

bool ThVUnpackPkg_MapTanks::PatchItem() {
  return StepRewrite(TextureReference(TModChoice::MEM), TStrArray(), TStrArray(), TStrArray(), TStrArray());
}

bool ThVUnpackPkg_Trains::ItemCondition() const {
  return MapItemCondition(FFolderKind);
}

bool ThVUnpackPkg_Trains::PatchItem() {
  bool changed = false;
  if (SelWCT) {
    changed = StepRewrite(TextureReference(TModChoice::WCT), TStrArray(), MakeStrArray("_crash"), TStrArray(),
                          TStrArray()) ||
              changed;
  }
  if (SelDCT) {
    changed = StepRewrite(TextureReference(TModChoice::DCT), MakeStrArray("_crash"), TStrArray(), TStrArray(),
                          TStrArray()) ||
              changed;
  }
  return changed;
}

std::unique_ptr<ThVUnpackPkg> StartPkgWorker(TModification mod, const RPkgFiles& pkgFiles,
                                             const std::string& modsDir, bool showErrors) {
  std::unique_ptr<ThVUnpackPkg> worker;
  switch (mod) {
    case TModification::CrashTanks:
      worker.reset(new ThVUnpackPkg_CrashTanks(pkgFiles, modsDir, showErrors));
      break;
    case TModification::MapTanks:
      worker.reset(new ThVUnpackPkg_MapTanks(pkgFiles, modsDir, showErrors));
      break;
    case TModification::Trains:
      worker.reset(new ThVUnpackPkg_Trains(pkgFiles, modsDir, showErrors));
      break;
  }
  worker->Start();
  return worker;
}

}  // namespace ashveil
