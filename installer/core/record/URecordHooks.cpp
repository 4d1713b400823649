// The record of the current run: the hooks the saves and the removal call.
//
// Every hook that precedes a change in the target folder appends its line to
// the record file before it returns (write-ahead); the file is written whole
// again only at the run's checkpoints and at its end. The appended lines are
// not forced to the disk: they outlive the process, which is what a killed or
// crashed run needs, not a power cut.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_set>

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
  // The files this run wrote and the folders it made or is about to make
  // (their lines are on disk); what the record read at the start holds
  // stays in data.files and data.folders. A path is in one place, never two.
  TRunPaths run;
  bool dirty = false;  // the file on disk is not the text of data and run
  // Keys of folders found there before the run made any below them.
  std::unordered_set<std::string> presentFolders;
  std::set<std::string> copyNames;     // keys of the copies' names
  std::multimap<std::string, size_t> copiesOf;  // key of a path -> its entries in data.backups
  std::string runId;         // this process's
  bool runIdWasThere = false;  // a dead run of the same id left its files: its id stays
  bool runOnDisk = false;      // the record on disk names this run
  // Open for appending while the file on disk is the latest; shared with a
  // group's write, which goes on outside the lock.
  std::shared_ptr<TJournalFile> journal;
  bool wrote = false;  // the record on disk was written by this run (and names it)
  // Groups of saves announced since the record was last written whole: their
  // intents join data.intents only then (those not settled by then), so that
  // announcing a group costs the lock one note, not an entry per file.
  std::vector<std::shared_ptr<TAnnouncedSaves>> announced;

  // The entry of a file the record lists, wherever it is kept; false when none.
  bool ListedFile(const std::string& key, TPathTable::TFile& file) const {
    if (const TPathTable::TFile* f = run.files.Find(key)) {
      file = *f;
      return true;
    }
    const auto listed = data.files.find(key);
    if (listed == data.files.end()) return false;
    file = {listed->second.size, listed->second.mtime, listed->second.hash};
    return true;
  }

  // A file written (or found as the installer left it): what was meant for
  // its place is now what it holds.
  void NoteFile(const std::string& key, std::string_view rel, uint64_t size, const TSha256& hash, int64_t mtime) {
    data.intents.erase(key);
    if (!data.files.empty()) data.files.erase(key);
    run.files.Put(rel, {size, mtime, hash});
    dirty = true;
  }

  bool KnownFolder(const std::string& key) const {
    return run.folders.Find(key) || presentFolders.count(key) != 0 || data.folders.count(key) != 0;
  }

  bool RecordedFolder(const std::string& key) const {
    return run.folders.Find(key) || data.folders.count(key) != 0;
  }

  // Whether the run made the folder (or is about to). Nothing inside such a
  // folder was there before the run, so the folders a save makes inside one
  // need no look to be known as the run's. (A folder the run removes again
  // leaves this list with its callback, see InstallRecordNativeFolderRemoved.)
  bool RunMade(const std::string& key) const { return run.folders.Find(key) != nullptr; }

  // A folder this run makes (or made): recorded, and known as the run's.
  void NoteRunFolder(const std::string& key, const std::string& rel) {
    if (!data.folders.empty()) data.folders.erase(key);
    run.folders.Put(rel, {});
    dirty = true;
  }

  // One save of an announced group is settled; a group whose saves all are
  // leaves the list (the worker that announced it still holds it).
  void Settle(const TAnnouncedSaves& a, size_t i) {
    if (i >= a.settled.size() || a.settled[i]) return;
    a.settled[i] = 1;
    if (--a.unsettled != 0) return;
    for (auto it = announced.begin(); it != announced.end(); ++it) {
      if (it->get() == &a) {
        announced.erase(it);
        break;
      }
    }
  }

  void FoldAnnounced() {
    for (const std::shared_ptr<TAnnouncedSaves>& a : announced) {
      for (size_t i = 0; i < a->entries.size(); ++i) {
        if (!a->settled[i]) data.intents.insert(a->entries[i]);
      }
      a->folded = true;
    }
    announced.clear();
  }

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

  // Writes the record whole (the journal's lines folded in).
  void Save() {
    journal.reset();  // the file is replaced: appends go to the new one
    wrote = true;
    FoldAnnounced();
    SaveRecord(root, data, &run);
    dirty = false;
    runOnDisk = data.runs.count(runId) != 0;
  }

  // Appends lines to the record on disk, before what they announce is done;
  // the caller adds them to `data` afterwards. A record not yet on disk is
  // written whole first. Raises EInOutError.
  void Append(const std::string& lines) {
    std::string prefix;
    const std::shared_ptr<TJournalFile> file = OpenJournal(prefix);
    file->Append(prefix.empty() ? lines : prefix + lines);
  }

  // The journal for lines to be appended (outside the lock, by the caller),
  // and in `prefix` the lines that go before them. Raises EInOutError.
  std::shared_ptr<TJournalFile> OpenJournal(std::string& prefix) {
    if (!journal) {
      // The record's own save makes a missing target folder: it names it.
      if (NativeEntryKind(nativeRoot) == TNativeEntry::Missing) NoteRunFolder("", "");
      if (dirty || LookAtFile(RecordPath(root)).kind != TNativeEntry::File) Save();
      journal = std::shared_ptr<TJournalFile>(TJournalFile::Open(root, RecordPath(root)));
    }
    // A record that was on disk before the run, untouched so far, learns of
    // the run with its first line: the run's temporary files are then known
    // for its own should it die.
    if (!runOnDisk) {
      AppendRunLine(prefix, runId);
      runOnDisk = true;
    }
    dirty = true;
    return journal;
  }

  // Folders on the way to a new file that do not exist yet: the save is
  // about to make them, so they are the installer's. Their lines are on disk
  // before this returns.
  void NoteMissingFolders(const std::string& rel) {
    // The folders on the way not known to be there now, deepest first (one
    // that an earlier run's record names may be gone since)...
    std::vector<std::string> unknown;
    for (std::string dir = ParentRel(rel);; dir = ParentRel(dir)) {
      const std::string key = TRecordData::Key(dir);
      if (run.folders.Find(key) || presentFolders.count(key)) break;
      unknown.push_back(dir);
      if (dir.empty()) break;
    }
    // ...looked at from the highest: below a missing one, or inside one the
    // run made, every one is missing.
    std::vector<std::string> missing;
    for (auto it = unknown.rbegin(); it != unknown.rend(); ++it) {
      const std::string& dir = *it;
      if (missing.empty() && !(!dir.empty() && RunMade(TRecordData::Key(ParentRel(dir)))) &&
          NativeEntryKind(dir.empty() ? nativeRoot : NativePath(root + dir)) != TNativeEntry::Missing) {
        presentFolders.insert(TRecordData::Key(dir));
        continue;
      }
      missing.push_back(dir);
    }
    if (missing.empty()) return;
    // The target folder itself holds the record: it is noted once it is there.
    std::string lines;
    for (const std::string& m : missing) {
      if (!m.empty()) AppendFolderLine(lines, m);
    }
    if (!lines.empty() && LookAtFile(nativeRoot).kind == TNativeEntry::Directory) Append(lines);
    for (const std::string& m : missing) NoteRunFolder(TRecordData::Key(m), m);
  }

  std::string NewBackupName(const std::string& rel) const {
    const std::string base = std::string(kBackupFolderName) + "\\" + rel;
    for (int n = 1;; ++n) {
      const std::string name = n == 1 ? base : base + "~" + std::to_string(n);
      if (!copyNames.count(TRecordData::Key(name)) && LookAtFile(root + name).kind == TNativeEntry::Missing)
        return name;
    }
  }

  // Whether the file there, of this size and hash, is one the installer
  // wrote or meant to write (a run that died before it noted the write).
  bool IsOwnContent(const std::string& key, uint64_t size, const TSha256& hash) const {
    TPathTable::TFile listed;
    if (ListedFile(key, listed) && listed.size == size && listed.hash == hash) return true;
    const auto meant = data.intents.equal_range(key);
    for (auto it = meant.first; it != meant.second; ++it) {
      if (it->second.size == size && it->second.hash == hash) return true;
    }
    return false;
  }
};

std::mutex g_recordLock;
std::unique_ptr<TOpenRecord> g_record;
// Changed whenever another record is opened or the record is closed (under
// g_recordLock; the save hooks read it without): what a hook worked out for
// one record is not used for another.
std::atomic<uint64_t> g_recordGeneration{0};

// Writes the record whole and closes it: the run's own id goes, as its
// temporary files did.
void CloseRecord(std::unique_ptr<TOpenRecord> rec) {
  rec->journal.reset();
  // The record on disk names the run only when something was written since.
  if (!rec->runIdWasThere && rec->data.runs.erase(rec->runId) && rec->wrote) rec->dirty = true;
  if (rec->dirty) rec->Save();
}

}  // namespace

void OpenInstallRecord(const std::string& root) {
  std::lock_guard<std::mutex> lock(g_recordLock);
  const std::string r = IncludeTrailingBackslash(root);
  if (g_record && NativeRootOf(g_record->root) == NativeRootOf(r)) return;
  g_recordGeneration.fetch_add(1, std::memory_order_release);
  if (g_record) CloseRecord(std::move(g_record));
  std::unique_ptr<TOpenRecord> rec(new TOpenRecord);
  rec->root = r;
  rec->nativeRoot = NativeRootOf(r);
  LoadInstallRecord(r, rec->data);
  rec->IndexCopies();
  rec->runId = CurrentRunId();
  rec->runIdWasThere = !rec->data.runs.insert(rec->runId).second;
  rec->runOnDisk = rec->runIdWasThere;
  g_record = std::move(rec);
}

void CloseInstallRecord() {
  std::lock_guard<std::mutex> lock(g_recordLock);
  if (!g_record) return;
  g_recordGeneration.fetch_add(1, std::memory_order_release);
  CloseRecord(std::move(g_record));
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

[[noreturn]] void JournalFailed(const std::string& path, const std::exception& e) {
  throw EInOutError("Cannot write \"" + PathForMessage(path) + "\": the install record cannot name it first. " +
                    e.what());
}

// Where a save's path lies for the open record, worked out once by the hook
// before the save and used again by the one after it.
struct TSaveTarget {
  uint64_t generation = 0;  // of the record it was worked out for; 0: none was open
  bool listed = false;      // the record lists a file there
  std::string rel;
  std::string key;
};

// The folders of the records opened in this process (a handful: one a run),
// kept for its whole life so that a thread may hold on to one without the
// lock. Under g_recordLock.
const std::string* KeptRoot(const std::string& nativeRoot) {
  static std::deque<std::string>* const roots = new std::deque<std::string>;  // never freed, on purpose
  for (const std::string& r : *roots)
    if (r == nativeRoot) return &r;
  roots->push_back(nativeRoot);
  return &roots->back();
}

// The open record's folder as the calling thread saw it last: a worker saves
// thousands of files for one record, and works out where a path lies without
// the record's lock. Plain data: a thread-local object with a destructor has
// the runtime keep a thread-exit key, run through a lock at every thread's
// end and deleted at the process's end, and MinGW's threads library was seen
// waiting for ever there (the console install's last thread, under Wine).
struct TSeenRecord {
  uint64_t generation;
  const std::string* nativeRoot;  // null: no record open
};

TSaveTarget WhereSaveLies(const std::string& path) {
  thread_local TSeenRecord seen = {0, nullptr};
  if (seen.generation != g_recordGeneration.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(g_recordLock);
    seen.generation = g_recordGeneration.load(std::memory_order_relaxed);
    seen.nativeRoot = g_record ? KeptRoot(g_record->nativeRoot) : nullptr;
  }
  TSaveTarget target;
  if (!seen.nativeRoot) return target;
  target.generation = seen.generation;
  if (!RelOfNative(*seen.nativeRoot, NativePath(path), target.rel)) return target;
  target.listed = IsRecordablePath(target.rel);
  if (!target.listed) RefuseRecordsOwnPath(path, target.rel);
  target.key = TRecordData::Key(target.rel);
  return target;
}

// Under the lock: the target worked out again when another record was opened
// since. False when the open record lists no file there.
bool TargetFor(TOpenRecord* rec, TSaveTarget& target, const std::string& path) {
  if (target.generation == 0 || target.generation != g_recordGeneration.load(std::memory_order_relaxed)) {
    target.rel.clear();
    target.listed = rec->Rel(path, target.rel) && IsRecordablePath(target.rel);
    if (target.listed) target.key = TRecordData::Key(target.rel);
    target.generation = g_recordGeneration.load(std::memory_order_relaxed);
  }
  return target.listed;
}

// The intent of a save, on disk before the save starts.
void RecordIntent(TSaveTarget& target, const std::string& path, uint64_t size, const TSha256& hash) {
  if (target.generation == 0) return;  // no record open
  RRecordIntent intent{target.rel, size, hash};
  std::string line;
  AppendIntentLine(line, intent);
  std::lock_guard<std::mutex> lock(g_recordLock);
  TOpenRecord* rec = g_record.get();
  if (!rec) return;
  if (!TargetFor(rec, target, path)) return;
  if (intent.path != target.rel) {
    intent.path = target.rel;
    line.clear();
    AppendIntentLine(line, intent);
  }
  try {
    rec->Append(line);
  } catch (const std::exception& e) {
    JournalFailed(path, e);
  }
  rec->data.intents.emplace(target.key, std::move(intent));
}

// A save that failed left the target as it was: its intent goes (from memory;
// the line on disk names content that is not there, which harms nothing).
void DropIntent(const TSaveTarget& target, uint64_t size, const TSha256& hash) {
  std::lock_guard<std::mutex> lock(g_recordLock);
  TOpenRecord* rec = g_record.get();
  if (!rec || !target.listed || target.generation != g_recordGeneration.load(std::memory_order_relaxed)) return;
  const auto meant = rec->data.intents.equal_range(target.key);
  for (auto it = meant.first; it != meant.second; ++it) {
    if (it->second.size == size && it->second.hash == hash) {
      rec->data.intents.erase(it);
      rec->dirty = true;
      return;
    }
  }
}

void RecordWritten(TSaveTarget target, const std::string& path, uint64_t size, const TSha256& hash,
                   int64_t mtime, const TAnnouncedSaves* announced = nullptr, size_t index = 0) {
  std::lock_guard<std::mutex> lock(g_recordLock);
  TOpenRecord* rec = g_record.get();
  if (announced && index < announced->settled.size() && !announced->settled[index]) {
    if (!rec || announced->generation != g_recordGeneration.load(std::memory_order_relaxed)) {
      announced->settled[index] = 1;  // announced to a record closed since: nothing of it is kept
      --announced->unsettled;
    } else {
      // The group's key and path become the file's entry: the record holds them once.
      auto& e = announced->entries[index];
      rec->NoteFile(e.first, e.second.path, size, hash, mtime);
      e = {};  // held once: in the record's files now
      rec->Settle(*announced, index);
      return;
    }
  }
  if (!rec) return;
  if (!TargetFor(rec, target, path)) return;
  // What was meant for the place before is what it holds now, or gone.
  rec->NoteFile(target.key, target.rel, size, hash, mtime);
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
    rec->NoteRunFolder(TRecordData::Key(rel), rel);
  }
}

namespace {

// Before a save makes a folder below the target: its line is on disk first.
void BeforeMakeFolder(const std::string& folderPath) {
  std::lock_guard<std::mutex> lock(g_recordLock);
  TOpenRecord* rec = g_record.get();
  std::string rel;
  if (!rec || !rec->Rel(folderPath, rel) || !IsRecordablePath(rel)) return;
  const std::string key = TRecordData::Key(rel);
  if (rec->RecordedFolder(key)) {
    rec->NoteRunFolder(key, rel);  // missing now: the run makes it
    return;
  }
  std::string line;
  AppendFolderLine(line, rel);
  try {
    rec->Append(line);
  } catch (const std::exception& e) {
    JournalFailed(folderPath, e);
  }
  rec->NoteRunFolder(key, rel);
}

}  // namespace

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
    try {
      rec->NoteMissingFolders(rel);
    } catch (const std::exception& e) {
      JournalFailed(path, e);
    }
    return;
  }
  // A link standing there is refused by the save itself; a pipe, device or
  // folder is no model file and cannot be copied: it is never replaced.
  if (look.kind == TNativeEntry::Directory)
    throw EInOutError("Cannot write \"" + PathForMessage(path) +
                      "\": a folder, pipe or device stands there, not a file; it is left as it is.");
  if (look.kind != TNativeEntry::File) return;
  const std::string key = TRecordData::Key(rel);
  TPathTable::TFile listed;
  // The installer's own file as it left it: nothing to keep.
  if (rec->ListedFile(key, listed) && listed.size == look.size && listed.mtime == look.mtime) return;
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
  if (rec->IsOwnContent(key, bytes.size(), hash)) {
    // Touched, not changed; or written by a run that died before it noted it.
    rec->NoteFile(key, rel, bytes.size(), hash, read.mtime);
    return;
  }
  // A copy of these very bytes from this place is kept already (a save that
  // failed after its backup, for example).
  // A run that died may have named a copy it never made: such an entry goes.
  const auto copies = rec->copiesOf.equal_range(key);
  std::vector<size_t> unmade;
  for (auto it = copies.first; it != copies.second; ++it) {
    const RRecordBackup& b = rec->data.backups[it->second];
    if (b.size != bytes.size() || b.hash != hash) continue;
    RFileLook copyLook;
    TSha256 copyHash;
    bool there = false;
    try {
      there = !PathLeadsThroughLink(rec->root, rec->root + b.backup) &&
              HashFileNoFollow(rec->root + b.backup, kMaxBackupBytes, copyLook, copyHash) &&
              copyLook.size == b.size && copyHash == b.hash;
    } catch (const std::exception&) {
      there = true;  // there but unreadable: it is not replaced by another
    }
    if (there) return;
    if (copyLook.kind == TNativeEntry::Missing) unmade.push_back(it->second);
  }
  if (!unmade.empty()) {
    std::sort(unmade.rbegin(), unmade.rend());
    for (size_t i : unmade) rec->data.backups.erase(rec->data.backups.begin() + static_cast<std::ptrdiff_t>(i));
    rec->IndexCopies();
    rec->dirty = true;
  }
  const std::string backup = rec->NewBackupName(rel);
  const std::string backupPath = rec->root + backup;
  const RRecordBackup entry{rel, backup, bytes.size(), hash, read.mtime};
  // The record names the copy before it is made, and so before the file is
  // replaced: a run that dies anywhere in between lets --uninstall tell the
  // copy (or its absence: the file was then never replaced) from a foreign one.
  std::string line;
  AppendBackupLine(line, entry);
  try {
    rec->Append(line);
  } catch (const std::exception& e) {
    JournalFailed(path, e);
  }
  if (!SaveBytesToFileBelow(TBytesArray(bytes.begin(), bytes.end()), rec->root, backupPath))
    throw EInOutError("Cannot back up \"" + PathForMessage(path) + "\" to \"" + PathForMessage(backupPath) +
                      "\" before replacing it.");
  // The copy keeps the file's mode natively (on Windows it takes the backup
  // folder's access list, as any new file there).
  SetFileModeNoFollow(backupPath, read.mode);
  SetFileTimeNoFollow(backupPath, read.mtime);
  rec->AddCopy(entry);
}

void InstallRecordIntent(const std::string& path, uint64_t size, const TSha256& hash) {
  TSaveTarget target = WhereSaveLies(path);
  RecordIntent(target, path, size, hash);
}

void InstallRecordWritten(const std::string& path, uint64_t size, const TSha256& hash) {
  const RFileLook look = LookAtFile(path);  // before the lock, as above
  InstallRecordWritten(path, size, hash, look.kind == TNativeEntry::File ? look.mtime : 0);
}

void InstallRecordWritten(const std::string& path, uint64_t size, const TSha256& hash, int64_t mtime) {
  RecordWritten(TSaveTarget(), path, size, hash, mtime);
}

std::shared_ptr<TAnnouncedSaves> InstallRecordIntents(const std::vector<RPlannedSave>& saves) {
  if (saves.empty()) return nullptr;
  // Where each lies, without the lock; a path the record keeps is left to its save.
  std::vector<TSaveTarget> targets(saves.size());
  for (size_t i = 0; i < saves.size(); ++i) {
    try {
      targets[i] = WhereSaveLies(saves[i].path);
    } catch (const EInOutError&) {
      targets[i] = TSaveTarget();
    }
  }
  // The folders the saves go into, each once (a group's files mostly share one).
  std::vector<std::string> parents;
  for (size_t i = 0; i < saves.size(); ++i) {
    if (!targets[i].listed) continue;
    std::string dir = ParentRel(targets[i].rel);
    if (!dir.empty() && (parents.empty() || !SameAsKey(parents.back(), dir)) &&
        std::find_if(parents.begin(), parents.end(), [&dir](const std::string& p) { return SameAsKey(p, dir); }) ==
            parents.end())
      parents.push_back(std::move(dir));
  }
  // Those of them, and of their ways, that the record does not know yet...
  struct TUnknown {
    std::string rel, key;
    bool insideRun = false;  // its folder is one the run made: it is missing without a look
  };
  std::vector<TUnknown> unknown;  // deepest of each way first
  std::string nativeRoot;
  {
    std::lock_guard<std::mutex> lock(g_recordLock);
    TOpenRecord* rec = g_record.get();
    if (!rec) return nullptr;
    nativeRoot = rec->nativeRoot;
    std::unordered_set<std::string> seen;
    for (const std::string& parent : parents) {
      for (std::string dir = parent; !dir.empty();) {
        std::string key = TRecordData::Key(dir);
        if (rec->KnownFolder(key) || !seen.insert(key).second) break;
        std::string up = ParentRel(dir);
        const bool insideRun = rec->RunMade(TRecordData::Key(up));
        unknown.push_back({std::move(dir), std::move(key), insideRun});
        dir = std::move(up);
      }
    }
  }
  // ...looked at outside it, the highest first: a folder that is there has
  // its way there too, and one inside a missing folder is missing as well.
  std::stable_sort(unknown.begin(), unknown.end(),
                   [](const TUnknown& a, const TUnknown& b) { return Depth(a.rel) < Depth(b.rel); });
  std::unordered_set<std::string> missing, present;  // keys
  for (const TUnknown& u : unknown) {
    if (present.count(u.key)) continue;
    if (u.insideRun || missing.count(TRecordData::Key(ParentRel(u.rel))) ||
        NativeEntryKind(nativeRoot + NativePath(u.rel)) == TNativeEntry::Missing) {
      missing.insert(u.key);
      continue;
    }
    for (std::string up = u.rel; !up.empty(); up = ParentRel(up)) present.insert(TRecordData::Key(up));
  }
  // The intents and their lines, made outside the lock.
  std::shared_ptr<TAnnouncedSaves> announced(new TAnnouncedSaves);
  announced->entries.resize(saves.size());
  announced->settled.assign(saves.size(), 1);
  std::string intentLines;
  intentLines.reserve(saves.size() * 200);
  for (size_t i = 0; i < saves.size(); ++i) {
    if (!targets[i].listed) continue;
    RRecordIntent intent{std::move(targets[i].rel), saves[i].size, saves[i].hash};
    AppendIntentLine(intentLines, intent);
    announced->entries[i] = {std::move(targets[i].key), std::move(intent)};
    announced->settled[i] = 0;
    ++announced->unsettled;
  }
  std::shared_ptr<TJournalFile> file;
  std::string block;
  {
    std::lock_guard<std::mutex> lock(g_recordLock);
    TOpenRecord* rec = g_record.get();
    if (!rec || rec->nativeRoot != nativeRoot) return nullptr;
    std::vector<const TUnknown*> newFolders;
    for (const TUnknown& u : unknown) {
      if (!missing.count(u.key) || present.count(u.key) || rec->RecordedFolder(u.key)) continue;
      AppendFolderLine(block, u.rel);
      newFolders.push_back(&u);
    }
    if (block.empty() && intentLines.empty()) return nullptr;
    try {
      file = rec->OpenJournal(block);  // the run's own line joins the block when it is the first
    } catch (const std::exception& e) {
      JournalFailed(saves.front().path, e);
    }
    // Known from now on: a checkpoint written before the block is on disk
    // holds them itself, and the block then goes to the file it replaced.
    for (const TUnknown* f : newFolders) rec->NoteRunFolder(f->key, f->rel);
    for (const std::string& key : present) rec->presentFolders.insert(key);
    announced->generation = g_recordGeneration.load(std::memory_order_relaxed);
    // The intents themselves: one note, whatever their number.
    if (announced->unsettled != 0) rec->announced.push_back(announced);
  }
  // Outside the lock: appends of several threads land whole, one after the other.
  try {
    file->Append(block.append(intentLines));
  } catch (const std::exception& e) {
    JournalFailed(saves.front().path, e);
  }
  return announced;
}

void InstallRecordIntentsDropped(const TAnnouncedSaves& announced, size_t from, size_t to) {
  std::lock_guard<std::mutex> lock(g_recordLock);
  to = std::min(to, announced.settled.size());
  TOpenRecord* rec = g_record.get();
  if (!rec || announced.generation != g_recordGeneration.load(std::memory_order_relaxed)) {
    // Announced to a record closed since: nothing of it is kept.
    for (size_t i = from; i < to; ++i) {
      if (announced.settled[i]) continue;
      announced.settled[i] = 1;
      --announced.unsettled;
    }
    return;
  }
  for (size_t i = from; i < to; ++i) {
    if (announced.settled[i]) continue;
    // An intent of the group that a checkpoint folded into the record already.
    if (announced.folded) {
      const auto& e = announced.entries[i];
      const auto meant = rec->data.intents.equal_range(e.first);
      for (auto it = meant.first; it != meant.second; ++it) {
        if (it->second.size == e.second.size && it->second.hash == e.second.hash) {
          rec->data.intents.erase(it);
          rec->dirty = true;
          break;
        }
      }
    }
    rec->Settle(announced, i);
  }
}

bool SaveBytesBelowRecorded(const uint8_t* data, size_t size, const TSha256& hash, const std::string& root,
                            const std::string& path, TFolderCache* known, const TAnnouncedSaves* announced,
                            size_t index) {
  const bool intentOnDisk = announced != nullptr;
  // A save of a group has its place in the record worked out with its
  // intent (its entry's key; none for a path the record does not list);
  // any other works it out here, where a path the record keeps is refused.
  const bool grouped =
      intentOnDisk && index < announced->entries.size() && !announced->entries[index].first.empty();
  TSaveTarget target;
  if (!grouped) target = WhereSaveLies(path);
  if (!intentOnDisk) RecordIntent(target, path, size, hash);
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
  // The folders of an announced save were announced with it (those missing
  // then): the save makes them without asking first, as it did before the
  // journal, and the record learns of them afterwards.
  if (!intentOnDisk) {
    events.beforeMakeFolder = [&recordError](const std::string& folder) {
      try {
        BeforeMakeFolder(folder);
      } catch (...) {
        recordError = std::current_exception();
        throw;
      }
    };
  }
  bool saved = true;
  try {
    SaveBytesBelow(data, size, root, path, known, &events);
  } catch (...) {
    saved = false;  // the caller reports the failed save itself
  }
  InstallRecordFoldersMade(events.madeFolders);
  if (!saved) {
    if (announced) InstallRecordIntentsDropped(*announced, index, index + 1);
    DropIntent(target, size, hash);
  }
  if (recordError) std::rethrow_exception(recordError);
  if (saved) RecordWritten(std::move(target), path, size, hash, events.mtime, announced, index);
  return saved;
}

void InstallRecordPackageWritten(const RRecordPackage& package) {
  std::lock_guard<std::mutex> lock(g_recordLock);
  TOpenRecord* rec = g_record.get();
  if (!rec || !IsRecordablePackagePath(package.path)) return;
  const std::string key = TRecordData::Key(package.path);
  rec->data.packages[key] = package;
  // What was meant for the place before is what it holds now.
  rec->data.packageIntents.erase(key);
  rec->dirty = true;
}

void InstallRecordPackageRemoved(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_recordLock);
  TOpenRecord* rec = g_record.get();
  if (!rec) return;
  const std::string key = TRecordData::Key(path);
  if (rec->data.packages.erase(key) + rec->data.packageIntents.erase(key)) rec->dirty = true;
}

void InstallRecordPackageIntents(const std::vector<RRecordPackageIntent>& intents) {
  std::lock_guard<std::mutex> lock(g_recordLock);
  TOpenRecord* rec = g_record.get();
  if (!rec) return;
  std::string lines;
  std::vector<const RRecordPackageIntent*> fresh;
  for (const RRecordPackageIntent& i : intents) {
    // A path no package line can name is refused by the record's reader:
    // the package is then as unrecorded as it was before the journal.
    if (!IsRecordablePackagePath(i.path)) continue;
    if (HasPackageIntent(rec->data.packageIntents, i)) continue;  // named already (by a run that died, say)
    AppendPackageIntentLine(lines, i);
    fresh.push_back(&i);
  }
  if (lines.empty()) return;
  try {
    rec->Append(lines);
  } catch (const std::exception& e) {
    throw EInOutError("Cannot write the package \"" + PathForMessage(fresh.front()->path) +
                      "\": the install record cannot name it first. " + e.what());
  }
  for (const RRecordPackageIntent* i : fresh) AddPackageIntent(rec->data.packageIntents, *i);
}

void InstallRecordPackageGivenUp(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_recordLock);
  TOpenRecord* rec = g_record.get();
  if (rec && rec->data.packageIntents.erase(TRecordData::Key(path))) rec->dirty = true;
}

void InstallRecordForgetMissingPackages(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_recordLock);
  TOpenRecord* rec = g_record.get();
  if (!rec) return;
  const std::string key = TRecordData::Key(folder);
  const auto gone = [&key](const std::string& path) {
    return TRecordData::Key(ExtractFilePath(path)) == key && LookAtFile(path).kind == TNativeEntry::Missing;
  };
  for (auto it = rec->data.packages.begin(); it != rec->data.packages.end();) {
    if (gone(it->second.path)) {
      it = rec->data.packages.erase(it);
      rec->dirty = true;
    } else {
      ++it;
    }
  }
  for (auto it = rec->data.packageIntents.begin(); it != rec->data.packageIntents.end();) {
    if (gone(it->second.path)) {
      it = rec->data.packageIntents.erase(it);
      rec->dirty = true;
    } else {
      ++it;
    }
  }
}

void InstallRecordNativeFileDeleted(const std::string& nativePath) {
  std::lock_guard<std::mutex> lock(g_recordLock);
  TOpenRecord* rec = g_record.get();
  std::string rel;
  if (!rec || !RelOfNative(rec->nativeRoot, nativePath, rel)) return;
  const std::string key = TRecordData::Key(rel);
  if (rec->data.files.erase(key) + rec->run.files.Erase(key) + rec->data.intents.erase(key)) rec->dirty = true;
}

void InstallRecordNativeFolderRemoved(const std::string& nativeDir) {
  std::lock_guard<std::mutex> lock(g_recordLock);
  TOpenRecord* rec = g_record.get();
  if (!rec) return;
  // Whatever was known about folders may be gone with it.
  rec->presentFolders.clear();
  std::string rel;
  if (!RelOfNative(rec->nativeRoot, nativeDir, rel)) return;
  const std::string key = TRecordData::Key(rel);
  if (rec->data.folders.erase(key) + rec->run.folders.Erase(key)) rec->dirty = true;
}

}  // namespace ashveil
