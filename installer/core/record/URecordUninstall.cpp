// --uninstall: takes out what the record lists and puts the copies back.
#include <algorithm>
#include <exception>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "UBinaryOps.h"
#include "UErrors.h"
#include "UInstallRecord.h"
#include "record/URecordInternal.h"

namespace ashveil {

using namespace record;

namespace {

// Removes the empty folders below a native folder and the folder itself when
// it is empty then; links are never walked into.
void PruneEmptyFolders(const std::string& nativeDir) {
  if (NativeEntryKind(nativeDir) != TNativeEntry::Directory) return;
  for (const TDirEntry& e : ListNativeDirectory(nativeDir)) {
    if (!e.isDirectory || e.isLink || e.name == "." || e.name == "..") continue;
    PruneEmptyFolders(nativeDir + kNativeDelim + e.name);
  }
  RemoveNativeEmptyDirectory(nativeDir);
}

// The files below a folder of the target (relative, "\\" separators); links
// are neither walked into nor listed.
void CollectFiles(const std::string& nativeDir, const std::string& rel, std::vector<std::string>& out) {
  for (const TDirEntry& e : ListNativeDirectory(nativeDir)) {
    if (e.isLink || e.name == "." || e.name == "..") continue;
#ifndef _WIN32
    if (e.name.find('\\') != std::string::npos) continue;  // no name the record can hold
#endif
    if (e.isDirectory)
      CollectFiles(nativeDir + kNativeDelim + e.name, rel + "\\" + e.name, out);
    else
      out.push_back(rel + "\\" + e.name);
  }
}

std::vector<std::string> FilesBelow(const std::string& root, const std::string& folder) {
  std::vector<std::string> out;
  const std::string native = NativeRootOf(root) + folder;
  if (NativeEntryKind(native) == TNativeEntry::Directory) CollectFiles(native, folder, out);
  return out;
}

// The run ids' temporary files ("<name>.<id>-<n>.tmp") beside the named
// files of one folder (key of the folder -> the names in it).
// With no runs, a temporary file of any run counts (the record's own name,
// which only the installer uses).
bool IsTempOf(const std::string& entry, const std::set<std::string>& names, const std::set<std::string>& runs) {
  static const char kTail[] = ".tmp";
  if (entry.size() < 8 || entry.compare(entry.size() - 4, 4, kTail) != 0) return false;
  const std::string rest = entry.substr(0, entry.size() - 4);  // <name>.<id>-<n>
  const size_t dash = rest.rfind('-');
  if (dash == std::string::npos || dash + 1 == rest.size()) return false;
  for (size_t i = dash + 1; i < rest.size(); ++i) {
    if (rest[i] < '0' || rest[i] > '9') return false;
  }
  const size_t dot = rest.rfind('.', dash);
  if (dot == std::string::npos || dot == 0 || dot + 1 == dash) return false;
  const std::string run = rest.substr(dot + 1, dash - dot - 1);
  if (runs.empty() ? run.find_first_not_of("0123456789") != std::string::npos : !runs.count(run)) return false;
  return names.count(TRecordData::Key(rest.substr(0, dot))) != 0;
}

// Deletes what runs that died left of their temporary files beside the
// files the record names (and the record itself); folders held open, links
// never followed. The count of files deleted.
int RemoveTemporariesIn(const std::string& root, const std::string& dir, const std::set<std::string>& names,
                        const std::set<std::string>& runs) {
  TFolderStatus status;
  const std::shared_ptr<const TOpenFolder> open =
      OpenFolderBelow(root, root + (dir.empty() ? std::string() : dir + "\\") + "x", false, nullptr, &status);
  std::vector<TDirEntry> entries;
  if (!open || !open->List(entries)) return 0;
  int removed = 0;
  for (const TDirEntry& e : entries) {
    if (e.isDirectory || e.isLink || !IsTempOf(e.name, names, runs)) continue;
    if (open->EntryKind(e.name) == TNativeEntry::File && open->RemoveFile(e.name)) ++removed;
  }
  return removed;
}

int RemoveDeadRunsTemporaries(const std::string& root, const TRecordData& data) {
  if (data.runs.empty()) return 0;
  std::map<std::string, std::pair<std::string, std::set<std::string>>> byFolder;  // key -> (rel, names)
  const auto add = [&byFolder](const std::string& rel) {
    const std::string dir = ParentRel(rel);
    auto& entry = byFolder[TRecordData::Key(dir)];
    entry.first = dir;
    const size_t sep = rel.rfind('\\');
    entry.second.insert(TRecordData::Key(sep == std::string::npos ? rel : rel.substr(sep + 1)));
  };
  add(kInstallRecordName);
  for (const auto& f : data.files) add(f.second.path);
  for (const auto& i : data.intents) add(i.second.path);
  for (const RRecordBackup& b : data.backups) add(b.backup);
  int removed = 0;
  for (const auto& folder : byFolder)
    removed += RemoveTemporariesIn(root, folder.second.first, folder.second.second, data.runs);
  return removed;
}

// Damaged lines named in the result (the message names ten of each kind).
constexpr size_t kDamagedLinesNamed = 10;

}  // namespace

namespace {
// The largest package: a ZIP without ZIP64 (the writer splits before it).
constexpr uint64_t kMaxPackageBytes = 0x7FFFFFFFull;
}  // namespace

TUninstallResult UninstallRecorded(const std::string& root, bool packagesToo) {
  TUninstallResult result;
  const std::string r = IncludeTrailingBackslash(root);
  // A record this process has open for the folder is brought to disk first.
  if (InstallRecordOpen() && NativeRootOf(InstallRecordRoot()) == NativeRootOf(r)) CloseInstallRecord();
  // A record a run that died was writing whole (the first, even).
  if (NativeEntryKind(NativeRootOf(r)) == TNativeEntry::Directory)
    RemoveTemporariesIn(r, std::string(), {TRecordData::Key(kInstallRecordName)}, {});
  TRecordData data;
  if (!LoadInstallRecord(r, data)) {
    result.noRecord = true;
    return result;
  }
  TRecordData keep;
  // Counted, and the first few named: a crafted record holds millions.
  result.damagedLines = data.otherLines.size();
  for (const std::string& line : data.otherLines.First(kDamagedLinesNamed))
    result.issues.push_back({ShortenForMessage(line, 120), RUninstallIssue::DamagedLine});
  keep.otherLines = std::move(data.otherLines);  // kept as they are, not copied
  const auto issue = [&result](const std::string& rel, RUninstallIssue::TKind kind) {
    result.issues.push_back({rel, kind});
  };
  // The copies of each place: a file holding its own copy's bytes is the
  // foreign file put back (by an uninstall that died before it wrote the
  // record), or one the run never replaced.
  std::multimap<std::string, RContent> copiesOf;
  for (const RRecordBackup& b : data.backups) copiesOf.emplace(TRecordData::Key(b.path), RContent{b.size, b.hash});
  const auto holdsItsCopy = [&](const std::string& key, const RFileLook& look, const std::string& full) {
    const auto range = copiesOf.equal_range(key);
    std::vector<RContent> copies;
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second.size == look.size) copies.push_back(it->second);
    }
    if (copies.empty()) return false;
    RFileLook again;
    TSha256 hash;
    try {
      if (!HashFileNoFollow(full, kMaxBackupBytes, again, hash)) return false;
    } catch (const std::exception&) {
      return false;
    }
    for (const RContent& c : copies) {
      if (c.size == again.size && c.hash == hash) return true;
    }
    return false;
  };

  // The files the installer wrote, and those a run meant to write (it may
  // have died before it noted the write), where they hold the installer's bytes.
  std::set<std::string> keys;
  for (const auto& e : data.files) keys.insert(e.first);
  for (const auto& e : data.intents) keys.insert(e.first);
  for (const std::string& key : keys) {
    const auto listed = data.files.find(key);
    const auto meant = data.intents.equal_range(key);
    std::vector<RContent> own;
    std::string rel;
    if (listed != data.files.end()) {
      own.push_back({listed->second.size, listed->second.hash});
      rel = listed->second.path;
    }
    for (auto it = meant.first; it != meant.second; ++it) {
      own.push_back({it->second.size, it->second.hash});
      if (rel.empty()) rel = it->second.path;
    }
    const auto keepEntries = [&] {
      if (listed != data.files.end()) keep.files.insert(*listed);
      for (auto it = meant.first; it != meant.second; ++it) keep.intents.insert(*it);
    };
    RFileLook look;
    switch (RemoveFileIfOwn(r, rel, own, kMaxBackupBytes, look)) {
      case TRemoval::Removed:
        ++result.removed;
        break;
      case TRemoval::Missing:
        break;
      case TRemoval::NotOwn:
        // Only a file the installer noted as written has changed; where a run
        // only meant to write, the write never happened.
        if (listed != data.files.end() && !holdsItsCopy(key, look, r + rel))
          issue(rel, RUninstallIssue::ChangedSinceInstall);
        break;
      case TRemoval::Failed:
        keepEntries();
        issue(rel, RUninstallIssue::NotRemoved);
        break;
    }
  }

  // The packages it wrote, and those a run meant to write (it may have died
  // between the move into place and the record's next save), where they
  // hold the bytes it wrote or meant to; the temporaries of runs that died
  // beside them. They lie outside the target: each is reached from its own
  // folder, never through a link at its name, and deleted as the very file
  // hashed.
  std::set<std::string> packageKeys;
  for (const auto& e : data.packages) packageKeys.insert(e.first);
  for (const auto& e : data.packageIntents) packageKeys.insert(e.first);
  for (const std::string& key : packageKeys) {
    const auto listed = data.packages.find(key);
    const auto meant = data.packageIntents.equal_range(key);
    if (!packagesToo) {
      if (listed != data.packages.end()) keep.packages.insert(*listed);
      for (auto it = meant.first; it != meant.second; ++it) keep.packageIntents.insert(*it);
      continue;
    }
    std::vector<RContent> own;
    std::string path;
    if (listed != data.packages.end()) {
      own.push_back({listed->second.size, listed->second.hash});
      path = listed->second.path;
    }
    for (auto it = meant.first; it != meant.second; ++it) {
      if (it->second.known) own.push_back({it->second.size, it->second.hash});
      if (path.empty()) path = it->second.path;
    }
    const std::string folder = ExtractFilePath(path);
    const std::string name = ExtractFileName(path);
    if (!data.runs.empty() && NativeEntryKind(NativePath(folder)) == TNativeEntry::Directory)
      RemoveTemporariesIn(folder, std::string(), {TRecordData::Key(name)}, data.runs);
    RFileLook look;
    switch (own.empty() ? TRemoval::NotOwn : RemoveFileIfOwn(folder, name, own, kMaxPackageBytes, look)) {
      case TRemoval::Removed:
        ++result.packagesRemoved;
        break;
      case TRemoval::Missing:
        break;
      case TRemoval::NotOwn:
        // Where a run only meant to write, the package there is none it wrote.
        if (listed != data.packages.end() && look.kind != TNativeEntry::Missing)
          issue(path, RUninstallIssue::ChangedSinceInstall);
        break;
      case TRemoval::Failed:
        if (listed != data.packages.end()) keep.packages.insert(*listed);
        for (auto it = meant.first; it != meant.second; ++it) keep.packageIntents.insert(*it);
        issue(path, RUninstallIssue::NotRemoved);
        break;
    }
  }

  // The files it replaced, newest copy first: an older copy of the same
  // place then finds it taken and stays.
  std::vector<RRecordBackup> keptBackups;
  for (size_t i = data.backups.size(); i-- > 0;) {
    const RRecordBackup& b = data.backups[i];
    switch (RestoreCopy(r, b.backup, b.path, RContent{b.size, b.hash}, b.mtime)) {
      case TRestore::Restored:
      case TRestore::AlreadyThere:
        ++result.restored;
        break;
      case TRestore::CopyMissing:
        issue(b.path, RUninstallIssue::BackupMissing);
        break;
      case TRestore::CopyDamaged:
        keptBackups.push_back(b);
        issue(b.path, RUninstallIssue::BackupDamaged);
        break;
      case TRestore::PlaceTaken:
      case TRestore::Failed:
        keptBackups.push_back(b);
        issue(b.path, RUninstallIssue::BackupNotRestored);
        break;
    }
  }
  keep.backups.assign(keptBackups.rbegin(), keptBackups.rend());

  // What runs that died left half-written.
  RemoveDeadRunsTemporaries(r, data);

  // The folders it made, deepest first, where they are empty now.
  std::vector<std::pair<std::string, std::string>> folders(data.folders.begin(), data.folders.end());
  std::stable_sort(folders.begin(), folders.end(),
                   [](const std::pair<std::string, std::string>& a, const std::pair<std::string, std::string>& b) {
                     return Depth(a.second) > Depth(b.second);
                   });
  for (const auto& f : folders) {
    if (f.second.empty()) continue;  // the target folder itself: last, below
    const std::string full = r + f.second;
    if (PathLeadsThroughLink(r, full)) continue;
    if (NativeEntryKind(NativePath(full)) != TNativeEntry::Directory) continue;
    if (RemoveEmptyDirectory(full))
      ++result.foldersRemoved;
    else
      keep.folders.insert(f);
  }

  // Copies in the backup folder that the record does not name stay there;
  // the player is told.
  std::set<std::string> named;
  for (const RRecordBackup& b : keep.backups) named.insert(TRecordData::Key(b.backup));
  for (const std::string& copy : FilesBelow(r, kBackupFolderName)) {
    if (!named.count(TRecordData::Key(copy))) issue(copy, RUninstallIssue::UnlistedCopy);
  }
  PruneEmptyFolders(NativeRootOf(r) + kBackupFolderName);

  // What is left unresolved stays in the record; folders alone do not keep it.
  if (keep.files.empty() && keep.intents.empty() && keep.backups.empty() && keep.otherLines.empty() &&
      keep.packages.empty() && keep.packageIntents.empty())
    keep.folders.clear();
  else if (data.folders.count(""))
    keep.folders[""] = "";
  SaveInstallRecord(r, keep);
  result.recordRemoved = keep.Empty();
  if (result.recordRemoved && data.folders.count("") && RemoveEmptyDirectory(r)) ++result.foldersRemoved;
  return result;
}

}  // namespace ashveil
