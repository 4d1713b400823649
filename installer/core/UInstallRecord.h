// The install record: one small text file in the target folder that lists
// every file the installer wrote there (relative path, size, SHA-256 of the
// content, time), the files it replaced and keeps in a backup folder beside
// it, and the folders it made. Runs add to it; the removal of earlier model
// files drops the entries of the files it deletes; --uninstall takes out
// exactly what it lists and puts the backups back.
//
// While a run writes, the record is a journal: before a file is created or
// replaced, a line that names it and the SHA-256 of the bytes about to be
// written there (an intent) is appended to the file, before a foreign file is
// copied its copy's line, before a folder is made the folder's line. A run
// that dies at any point so leaves a record that names everything it may
// have written, and the content a file there must have to be the
// installer's. The end of the run (and each step of it) writes the record
// whole again, the intents folded into the files' entries.
//
// Players keep other modifications in the same folder, so nothing that the
// record does not list is ever removed, and a file the installer did not
// write is copied (bytes and time) before a run replaces it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "UDigest.h"
#include "UFileUtils.h"

namespace ashveil {

// Names inside the target folder.
extern const char* const kInstallRecordName;  // "Ashveil-install-record.txt"
extern const char* const kBackupFolderName;   // "Ashveil-backup"

// The largest file a backup copies, and the largest record read: anything
// bigger at a model file's name is no model file, and is kept rather than
// copied into memory (the save then fails and is reported).
constexpr uint64_t kMaxBackupBytes = 256ull * 1024 * 1024;
constexpr uint64_t kMaxRecordBytes = 64ull * 1024 * 1024;

// --- platform primitives (never follow a link at the path) ---

// What stands at a path, with the size and last-write time of a file
// (nanoseconds since 1970-01-01 UTC).
struct RFileLook {
  TNativeEntry kind = TNativeEntry::Missing;
  uint64_t size = 0;
  int64_t mtime = 0;
  uint32_t mode = 0;  // permission bits natively (0 on Windows)
};
RFileLook LookAtFile(const std::string& path);
// Reads a whole file. False when the path holds no plain file (look.kind says
// what is there). Raises EInOutError when it cannot be read or is larger than
// maxBytes.
bool ReadFileNoFollow(const std::string& path, uint64_t maxBytes, std::string& bytes, RFileLook& look);
// Sets the last-write time of the file itself (a link is never followed).
bool SetFileTimeNoFollow(const std::string& path, int64_t mtime);

// --- the record's content ---

struct RRecordFile {
  std::string path;  // relative to the target folder, "\" separators
  uint64_t size = 0;
  TSha256 hash{};
  int64_t mtime = 0;  // as the installer left it: a file still at this size and time is taken as unchanged
};

// A file a run was about to write: the path and the bytes' size and hash
// (its time is unknown). A file there with this content is the installer's.
struct RRecordIntent {
  std::string path;
  uint64_t size = 0;
  TSha256 hash{};
};

struct RRecordBackup {
  std::string path;    // where the file was, relative
  std::string backup;  // its copy, relative (inside the backup folder)
  uint64_t size = 0;
  TSha256 hash{};
  int64_t mtime = 0;
};

// A .wotmod package the installer wrote for this target (it lies outside
// the target folder, in the client's mods folder).
struct RRecordPackage {
  std::string path;  // full path, installer form; its name ends with ".wotmod"
  uint64_t size = 0;
  TSha256 hash{};
  int64_t mtime = 0;
};

// A package a run was about to write. Before its temporary file is made
// beside it (named after the package and the run: "<name>.<run id>-<n>.tmp")
// the content is not known yet; before the finished temporary is moved to
// the package's name, the size and hash of its bytes are. A package there
// with this content is the installer's.
struct RRecordPackageIntent {
  std::string path;  // full path, installer form, as RRecordPackage's
  bool known = false;  // size and hash are those of the bytes to be moved there
  uint64_t size = 0;
  TSha256 hash{};
};

// Lines of the record this version cannot read, in order, kept as they are:
// held as one text (each line followed by "\n"), so that a record of
// millions of them costs its own size in memory, not an object per line.
class TRecordLines {
 public:
  void push_back(std::string_view line);  // a line without its end
  size_t size() const { return FCount; }
  bool empty() const { return FCount == 0; }
  // The first n lines.
  std::vector<std::string> First(size_t n) const;
  // Every line followed by "\n".
  const std::string& Joined() const { return FText; }
  bool operator==(const TRecordLines& o) const { return FCount == o.FCount && FText == o.FText; }
  bool operator!=(const TRecordLines& o) const { return !(*this == o); }

 private:
  std::string FText;
  size_t FCount = 0;
};

class TRecordData {
 public:
  // Keys compare as the file system does: letter case (A-Z) ignored on
  // Windows, exact natively.
  static std::string Key(const std::string& relPath);

  std::map<std::string, RRecordFile> files;
  std::vector<RRecordBackup> backups;  // oldest first
  std::map<std::string, std::string> folders;  // key -> relative path ("" is the target folder itself)
  std::multimap<std::string, RRecordIntent> intents;  // key -> what a run was about to write there
  // The runs (process ids) whose temporary files may be left beside the
  // files they name ("<name>.<id>-<n>.tmp"): a run that died.
  std::set<std::string> runs;
  TRecordLines otherLines;  // lines this version cannot read: kept as they are
  std::map<std::string, RRecordPackage> packages;  // Key(path) -> package
  std::multimap<std::string, RRecordPackageIntent> packageIntents;  // Key(path) -> what a run meant to write there

  // Written whole, the record stays below kMaxRecordBytes, or the next run
  // could not read it: the lines this version cannot read are the ones cut
  // (the last first). Raises EInOutError when even the readable part is larger.
  bool Empty() const {
    return files.empty() && backups.empty() && folders.empty() && intents.empty() && runs.empty() &&
           otherLines.empty() && packages.empty() && packageIntents.empty();
  }
  std::string Text() const;
  // False when the text is no install record at all (its first line).
  bool Parse(const std::string& text);
};

// A relative path that is safe below the target folder and outside the
// installer's own record and backup folder ("\" separators, no empty part).
bool IsRecordablePath(const std::string& relPath);
bool IsInsideBackupFolder(const std::string& relPath);

// Reads the record of a target folder (ending with a separator). False when
// there is none; raises EInOutError when it cannot be read or is no record.
bool LoadInstallRecord(const std::string& root, TRecordData& data);
// Writes it whole (temporary file, then a move; a link at its name or on the
// way fails the save); an empty record removes the file. Raises EInOutError.
void SaveInstallRecord(const std::string& root, const TRecordData& data);

// --- the record of the current run ---
//
// One record is open at a time, for the run's target folder. The hooks below
// are called by the saves and the removal; they do nothing while no record is
// open or for a path outside its folder. They are safe to call from several
// threads (one lock); the look at the file happens outside it, so saves of
// one path on several threads must take turns around the hook, the save and
// InstallRecordWritten (the package workers lock per path).

// Opens the record of the target folder (reading it if there is one); a
// record open for another folder is saved and closed first. Raises
// EInOutError when the folder's record cannot be read.
void OpenInstallRecord(const std::string& root);
// Saves the open record (if anything changed) and closes it. Raises
// EInOutError when it cannot be saved; it is closed either way.
void CloseInstallRecord();
// Saves the open record now if anything changed; false (and the reason) when
// that failed. The run calls it after each step.
bool CheckpointInstallRecord(std::string* error = nullptr);
bool InstallRecordOpen();
std::string InstallRecordRoot();

// Before the file at `path` is replaced or created. A plain file there that
// the record does not list (or whose content is no longer what the record
// lists) is copied to the backup folder with its time and noted, and the
// record is saved, before this returns; folders still missing on the way are
// noted as made by the installer. Raises EInOutError when the copy or the
// record cannot be written: the file must then not be replaced.
void InstallRecordBeforeReplace(const std::string& path);
// Before the file at `path` is written with content of `size` bytes and this
// hash: the record on disk names it (an appended line) before this returns.
// Raises EInOutError when the line cannot be written: the file must then not
// be written.
void InstallRecordIntent(const std::string& path, uint64_t size, const TSha256& hash);
// After the file at `path` was written with content of `size` bytes and this hash.
void InstallRecordWritten(const std::string& path, uint64_t size, const TSha256& hash);

// A save about to be made: the file's path and the bytes' size and hash.
struct RPlannedSave {
  std::string path;
  uint64_t size = 0;
  TSha256 hash{};
};
// Before a group of saves (a package worker's next files): their intents,
// and the folders on their way that do not exist yet, reach the record on
// disk in one appended block before this returns, so that the saves
// themselves (SaveBytesBelowRecorded with the group and their index in it)
// append nothing but the copies of foreign files they replace. A path the
// record keeps for itself is left out (its own save refuses it). Null when
// no record is open. Raises EInOutError when the block cannot be written:
// none of the files must then be written.
class TAnnouncedSaves;
std::shared_ptr<TAnnouncedSaves> InstallRecordIntents(const std::vector<RPlannedSave>& saves);
// Saves [from, to) of an announced group that were not made after all.
void InstallRecordIntentsDropped(const TAnnouncedSaves& announced, size_t from, size_t to = SIZE_MAX);

// The same hooks for a save that reports what it met (TSaveEvents), so that
// the record never looks at the file itself (SaveBytesBelowRecorded calls
// them): a check before the save (EInOutError for a path the record and its
// backups keep: the file must then not be written; no file system call),
// InstallRecordBeforeReplace from the save's beforeReplace (only a file that
// is there gets it), InstallRecordFoldersMade with the folders the save made,
// and InstallRecordWritten with the time the save read from the written file.
void InstallRecordFoldersMade(const std::vector<std::string>& paths);
void InstallRecordWritten(const std::string& path, uint64_t size, const TSha256& hash, int64_t mtime);

// A save below `root` (SaveBytesBelow, with the cache `known`) with these
// hooks around it; `hash` is the bytes' SHA-256. With `announced` the save is
// the index-th of a group InstallRecordIntents announced. False when the save
// failed (the target is then as it was); raises what the record's hooks raise.
bool SaveBytesBelowRecorded(const uint8_t* data, size_t size, const TSha256& hash, const std::string& root,
                            const std::string& path, TFolderCache* known,
                            const TAnnouncedSaves* announced = nullptr, size_t index = 0);

// A package the run wrote (moved into place) or removed, by its full path.
// Either settles what the run meant to write there.
void InstallRecordPackageWritten(const RRecordPackage& package);
void InstallRecordPackageRemoved(const std::string& path);
// Before a package's temporary is made (content not known) and again before
// the finished temporaries are moved into place (with the bytes' size and
// hash): the record on disk names them (one appended block) before this
// returns, so that --uninstall after a death at any point takes out the
// temporaries and every package whose bytes are the ones named. Raises
// EInOutError when the block cannot be written: the temporary must then not
// be made, or the package not moved.
void InstallRecordPackageIntents(const std::vector<RRecordPackageIntent>& intents);
// A package the run gave up (its temporary removed, nothing moved there):
// what it meant to write there goes.
void InstallRecordPackageGivenUp(const std::string& path);
// The packages listed and meant in `folder` (installer form, ending with a
// separator) where no file stands any more go from the record: a run that
// died while it removed them, or before it made its temporary, named them.
void InstallRecordForgetMissingPackages(const std::string& folder);

// After the removal deleted a file or removed a folder (native paths, as the
// removal walks them).
void InstallRecordNativeFileDeleted(const std::string& nativePath);
void InstallRecordNativeFolderRemoved(const std::string& nativeDir);

// --- uninstall ---

struct RUninstallIssue {
  std::string path;  // relative to the target folder
  enum TKind {
    ChangedSinceInstall,  // content differs from the record: kept
    NotRemoved,           // could not be deleted (in use, a link on the way)
    BackupNotRestored,    // its place holds another file: the copy stays in the backup folder
    BackupDamaged,        // the copy differs from what was saved: it stays
    BackupMissing,        // the copy is gone
    DamagedLine,          // a line of the record that cannot be read: kept in the record
    UnlistedCopy,         // a file in the backup folder that the record does not name: it stays
  } kind;
};

struct TUninstallResult {
  bool noRecord = false;
  int removed = 0;         // recorded files deleted
  int restored = 0;        // backups put back
  int foldersRemoved = 0;  // folders the installer made, now empty, removed
  int packagesRemoved = 0;  // recorded packages deleted (and those a run that died meant to write)
  std::vector<RUninstallIssue> issues;  // damaged lines: the first few only
  size_t damagedLines = 0;  // all of them (they stay in the record)
  bool recordRemoved = false;
};

// Uninstalls what the record of the target folder lists. Raises EInOutError
// when the record cannot be read or written. Without `packagesToo` the
// packages it lists stay, and so do their lines (a package run replaces them).
// A package whose content is no longer what the record lists is kept. A
// package a run meant to write goes when it holds the bytes named, and the
// temporaries of runs that died beside it go too; one holding other bytes
// was never written by that run and stays.
TUninstallResult UninstallRecorded(const std::string& root, bool packagesToo = true);

}  // namespace ashveil
