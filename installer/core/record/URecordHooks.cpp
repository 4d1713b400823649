// The record of the current run: the hooks the saves and the removal call.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <set>

#include "UBinaryOps.h"
#include "UErrors.h"
#include "UInstallRecord.h"
#include "record/URecordInternal.h"

namespace ashveil {

using namespace record;

namespace {

struct TOpenRecord {
  std::string root;        // ends with a separator
  std::string nativeRoot;  // ends with the native separator
  TRecordData data;
  bool dirty = false;
  std::set<std::string> knownFolders;  // keys of folders known to exist (or about to be made)
  std::set<std::string> copyNames;     // keys of the copies' names
  std::multimap<std::string, size_t> copiesOf;  // key of a path -> its entries in data.backups
  std::chrono::steady_clock::time_point lastSave = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastCopySave;  // of a save made for a copy
  bool copySaved = false;

  void IndexCopies() {
    copyNames.clear();
    copiesOf.clear();
    for (size_t i = 0; i < data.backups.size(); ++i) {
      copyNames.insert(TRecordData::Key(data.backups[i].backup));
      copiesOf.emplace(TRecordData::Key(data.backups[i].path), i);
    }
  }

  void AddCopy(const RRecordBackup& b) {
    data.backups.push_back(b);
    copyNames.insert(TRecordData::Key(b.backup));
    copiesOf.emplace(TRecordData::Key(b.path), data.backups.size() - 1);
    dirty = true;
  }

  bool Rel(const std::string& path, std::string& rel) const { return RelOfNative(nativeRoot, NativePath(path), rel); }

  void Save() {
    SaveInstallRecord(root, data);
    dirty = false;
    lastSave = std::chrono::steady_clock::now();
  }

  // Folders on the way to a new file that do not exist yet: the save is
  // about to make them, so they are the installer's.
  void NoteMissingFolders(const std::string& rel) {
    std::string dir = ParentRel(rel);
    for (;;) {
      const std::string key = TRecordData::Key(dir);
      if (knownFolders.count(key)) return;
      knownFolders.insert(key);
      const std::string native = NativePath(root + dir);
      if (NativeEntryKind(dir.empty() ? nativeRoot : native) != TNativeEntry::Missing) return;
      data.folders[key] = dir;
      dirty = true;
      if (dir.empty()) return;
      dir = ParentRel(dir);
    }
  }

  std::string NewBackupName(const std::string& rel) const {
    const std::string base = std::string(kBackupFolderName) + "\\" + rel;
    for (int n = 1;; ++n) {
      const std::string name = n == 1 ? base : base + "~" + std::to_string(n);
      if (!copyNames.count(TRecordData::Key(name)) && LookAtFile(root + name).kind == TNativeEntry::Missing)
        return name;
    }
  }
};

std::mutex g_recordLock;
std::unique_ptr<TOpenRecord> g_record;
// Changed whenever another record is opened or the record is closed (under
// g_recordLock; the save hooks read it without): what a hook worked out for
// one record is not used for another.
std::atomic<uint64_t> g_recordGeneration{0};

}  // namespace

void OpenInstallRecord(const std::string& root) {
  std::lock_guard<std::mutex> lock(g_recordLock);
  const std::string r = IncludeTrailingBackslash(root);
  if (g_record && NativeRootOf(g_record->root) == NativeRootOf(r)) return;
  g_recordGeneration.fetch_add(1, std::memory_order_release);
  if (g_record) {
    std::unique_ptr<TOpenRecord> old = std::move(g_record);
    if (old->dirty) old->Save();
  }
  std::unique_ptr<TOpenRecord> rec(new TOpenRecord);
  rec->root = r;
  rec->nativeRoot = NativeRootOf(r);
  LoadInstallRecord(r, rec->data);
  rec->IndexCopies();
  g_record = std::move(rec);
}

void CloseInstallRecord() {
  std::lock_guard<std::mutex> lock(g_recordLock);
  if (!g_record) return;
  g_recordGeneration.fetch_add(1, std::memory_order_release);
  std::unique_ptr<TOpenRecord> rec = std::move(g_record);
  if (rec->dirty) rec->Save();
}

bool CheckpointInstallRecord(std::string* error) {
  std::lock_guard<std::mutex> lock(g_recordLock);
  if (!g_record || !g_record->dirty) return true;
  try {
    g_record->Save();
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

bool InstallRecordOpen() {
  std::lock_guard<std::mutex> lock(g_recordLock);
  return g_record != nullptr;
}

std::string InstallRecordRoot() {
  std::lock_guard<std::mutex> lock(g_recordLock);
  return g_record ? g_record->root : std::string();
}

namespace {

// A package item named like the record or a backup must not overwrite them.
void RefuseRecordsOwnPath(const std::string& path, const std::string& rel) {
  const std::string key = TRecordData::Key(rel);
  if (key == TRecordData::Key(kInstallRecordName) || key == TRecordData::Key(kBackupFolderName) ||
      IsInsideBackupFolder(rel))
    throw EInOutError("Cannot write \"" + PathForMessage(path) +
                      "\": the installer keeps its install record and backups there.");
}

}  // namespace

namespace {

// Where a save's path lies for the open record, worked out once by the hook
// before the save and used again by the one after it.
struct TSaveTarget {
  uint64_t generation = 0;  // of the record it was worked out for; 0: none was open
  bool listed = false;      // the record lists a file there
  std::string rel;
};

// The open record's folder as the calling thread saw it last: a worker saves
// thousands of files for one record, and takes the record's lock for it only
// when another record was opened or the record was closed since.
struct TSeenRecord {
  uint64_t generation = 0;
  bool open = false;
  std::string nativeRoot;
};

TSaveTarget RecordBeforeSave(const std::string& path) {
  thread_local TSeenRecord seen;
  if (seen.generation != g_recordGeneration.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(g_recordLock);
    seen.generation = g_recordGeneration.load(std::memory_order_relaxed);
    seen.open = g_record != nullptr;
    seen.nativeRoot = seen.open ? g_record->nativeRoot : std::string();
  }
  TSaveTarget target;
  if (!seen.open) return target;
  target.generation = seen.generation;
  if (!RelOfNative(seen.nativeRoot, NativePath(path), target.rel)) return target;
  target.listed = IsRecordablePath(target.rel);
  if (!target.listed) RefuseRecordsOwnPath(path, target.rel);
  return target;
}

void RecordWritten(TSaveTarget target, const std::string& path, uint64_t size, const TSha256& hash,
                   int64_t mtime) {
  // What can be made before the lock is: the entry's key and the time.
  std::string key = target.listed ? TRecordData::Key(target.rel) : std::string();
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(g_recordLock);
  TOpenRecord* rec = g_record.get();
  if (!rec) return;
  if (target.generation == 0 || target.generation != g_recordGeneration.load(std::memory_order_relaxed)) {
    target.rel.clear();
    target.listed = rec->Rel(path, target.rel) && IsRecordablePath(target.rel);
    if (target.listed) key = TRecordData::Key(target.rel);
  }
  if (!target.listed) return;
  rec->data.files[std::move(key)] = {std::move(target.rel), size, hash, mtime};
  rec->dirty = true;
  if (now - rec->lastSave >= kCheckpointInterval) {
    try {
      rec->Save();
    } catch (const std::exception&) {
      // Tried again at the next checkpoint; the close reports a failure.
    }
  }
}

}  // namespace

void InstallRecordFoldersMade(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  std::lock_guard<std::mutex> lock(g_recordLock);
  TOpenRecord* rec = g_record.get();
  if (!rec) return;
  for (const std::string& path : paths) {
    std::string rel;
    if (NativeRootOf(path) == rec->nativeRoot)
      rel.clear();  // the target folder itself
    else if (!rec->Rel(path, rel) || !IsRecordablePath(rel))
      continue;
    const std::string key = TRecordData::Key(rel);
    rec->knownFolders.insert(key);
    rec->data.folders[key] = rel;
    rec->dirty = true;
  }
}

void InstallRecordBeforeReplace(const std::string& path) {
  // The look at the file goes before the lock, so that saves on several
  // threads do not wait for each other's file system calls; the callers
  // keep other saves of the same path away meanwhile.
  const RFileLook look = LookAtFile(path);
  std::lock_guard<std::mutex> lock(g_recordLock);
  TOpenRecord* rec = g_record.get();
  std::string rel;
  if (!rec || !rec->Rel(path, rel)) return;
  if (!IsRecordablePath(rel)) {
    RefuseRecordsOwnPath(path, rel);
    return;
  }
  if (look.kind == TNativeEntry::Missing) {
    rec->NoteMissingFolders(rel);
    return;
  }
  // A link or folder standing there is refused by the save itself.
  if (look.kind != TNativeEntry::File) return;
  const std::string key = TRecordData::Key(rel);
  const auto listed = rec->data.files.find(key);
  // The installer's own file as it left it: nothing to keep.
  if (listed != rec->data.files.end() && listed->second.size == look.size && listed->second.mtime == look.mtime)
    return;
  // Only a file reached without a link is copied: a linked folder on the way
  // would have the backup read what lies outside (the save refuses it anyway).
  if (PathLeadsThroughLink(rec->root, path)) return;
  std::string bytes;
  RFileLook read;
  try {
    if (!ReadFileNoFollow(path, kMaxBackupBytes, bytes, read)) return;
  } catch (const std::exception& e) {
    throw EInOutError("Cannot back up \"" + PathForMessage(path) + "\" before replacing it: " + e.what());
  }
  const TSha256 hash = Sha256Of(bytes.data(), bytes.size());
  if (listed != rec->data.files.end() && listed->second.size == bytes.size() && listed->second.hash == hash) {
    listed->second.mtime = read.mtime;  // touched, not changed
    rec->dirty = true;
    return;
  }
  // A copy of these very bytes from this place is kept already (a save that
  // failed after its backup, for example).
  const auto copies = rec->copiesOf.equal_range(key);
  for (auto it = copies.first; it != copies.second; ++it) {
    const RRecordBackup& b = rec->data.backups[it->second];
    if (b.size == bytes.size() && b.hash == hash) return;
  }
  const std::string backup = rec->NewBackupName(rel);
  const std::string backupPath = rec->root + backup;
  if (!SaveBytesToFileBelow(TBytesArray(bytes.begin(), bytes.end()), rec->root, backupPath))
    throw EInOutError("Cannot back up \"" + PathForMessage(path) + "\" to \"" + PathForMessage(backupPath) +
                      "\" before replacing it.");
  SetFileTimeNoFollow(backupPath, read.mtime);
  rec->AddCopy({rel, backup, bytes.size(), hash, read.mtime});
  // The record names the copy before the file is replaced, so that a run
  // that dies in between still lets --uninstall put it back. Copies that come
  // in a burst (a run over the files of a version that kept no record) are
  // noted at the next checkpoint instead, two seconds later at most: a save
  // for each would write the whole record once per file. A run that dies in
  // that window leaves their copies in the backup folder, where --uninstall
  // names them.
  const auto now = std::chrono::steady_clock::now();
  if (!rec->copySaved || now - rec->lastCopySave >= kCheckpointInterval) {
    rec->Save();
    rec->copySaved = true;
    rec->lastCopySave = std::chrono::steady_clock::now();
  }
}

void InstallRecordWritten(const std::string& path, uint64_t size, const TSha256& hash) {
  const RFileLook look = LookAtFile(path);  // before the lock, as above
  InstallRecordWritten(path, size, hash, look.kind == TNativeEntry::File ? look.mtime : 0);
}

void InstallRecordWritten(const std::string& path, uint64_t size, const TSha256& hash, int64_t mtime) {
  RecordWritten(TSaveTarget(), path, size, hash, mtime);
}

bool SaveBytesBelowRecorded(const uint8_t* data, size_t size, const TSha256& hash, const std::string& root,
                            const std::string& path, TFolderCache* known) {
  TSaveTarget target = RecordBeforeSave(path);
  TSaveEvents events;
  std::exception_ptr recordError;
  events.beforeReplace = [&path, &recordError] {
    try {
      InstallRecordBeforeReplace(path);
    } catch (...) {
      recordError = std::current_exception();  // raised as itself below, not as a failed save
      throw;
    }
  };
  bool saved = true;
  try {
    SaveBytesBelow(data, size, root, path, known, &events);
  } catch (...) {
    saved = false;  // the caller reports the failed save itself
  }
  InstallRecordFoldersMade(events.madeFolders);
  if (recordError) std::rethrow_exception(recordError);
  if (saved) RecordWritten(std::move(target), path, size, hash, events.mtime);
  return saved;
}

void InstallRecordNativeFileDeleted(const std::string& nativePath) {
  std::lock_guard<std::mutex> lock(g_recordLock);
  TOpenRecord* rec = g_record.get();
  std::string rel;
  if (!rec || !RelOfNative(rec->nativeRoot, nativePath, rel)) return;
  if (rec->data.files.erase(TRecordData::Key(rel))) rec->dirty = true;
}

void InstallRecordNativeFolderRemoved(const std::string& nativeDir) {
  std::lock_guard<std::mutex> lock(g_recordLock);
  TOpenRecord* rec = g_record.get();
  if (!rec) return;
  // Whatever was known about folders may be gone with it.
  rec->knownFolders.clear();
  std::string rel;
  if (!RelOfNative(rec->nativeRoot, nativeDir, rel)) return;
  if (rec->data.folders.erase(TRecordData::Key(rel))) rec->dirty = true;
}

}  // namespace ashveil
