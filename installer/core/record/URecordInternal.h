// What the units of the install record share: the record's own constants
// and the forms of its paths. Not for the rest of the program: it goes
// through UInstallRecord.h.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "UInstallRecord.h"

namespace ashveil {

// A group of saves as InstallRecordIntents announced them: each one's key and
// intent (an empty key: a path the record does not list), and whether it is
// settled (written, or dropped). A written save's key and path move into the
// record's entry for the file, and a group whose saves are all settled leaves
// the record's list, so that the record holds each path once. Everything
// mutable changes under the record's lock only (a save's own thread reads
// its entry's key before the lock: only that thread changes it).
class TAnnouncedSaves {
 public:
  mutable std::vector<std::pair<std::string, RRecordIntent>> entries;
  mutable std::vector<char> settled;
  mutable size_t unsettled = 0;
  mutable bool folded = false;  // the unsettled intents went into the record's data
  uint64_t generation = 0;      // of the record it was announced to
};

namespace record {

// "/" read as "\", runs of separators as one, no separator at the end.
std::string NormalizeRel(const std::string& rel);
std::string ParentRel(const std::string& rel);
size_t Depth(const std::string& rel);
std::string RecordPath(const std::string& root);
// The part of a native path below the native root, in the record's form;
// false for a path outside it. Natively a backslash inside a name is a
// character of that name, so such a path is none the record can list.
bool RelOfNative(const std::string& nativeRoot, const std::string& native, std::string& rel);
// The root's native form, ending with the native separator.
std::string NativeRootOf(const std::string& root);
// Compares as TRecordData::Key does, without making the keys: the save hooks
// ask for every file a run writes.
bool SameAsKey(std::string_view a, std::string_view b);
// The path as NormalizeRel would leave it.
bool IsNormalRel(const std::string& rel);

// The files and folders a run wrote, held compactly: a run notes thousands,
// and each costs its path's bytes and one fixed-size entry (no map node, no
// string of its own, no second copy as a key). Found by key (Key of the
// path: letter case ignored on Windows) through an open-addressing table of
// indices. A folder's entry has no facts.
class TPathTable {
 public:
  struct TFile {
    uint64_t size = 0;
    int64_t mtime = 0;
    TSha256 hash{};
  };
  // The file noted at the key, or null.
  const TFile* Find(std::string_view key) const;
  // Notes the file at `rel`, in place of what was noted at its key.
  void Put(std::string_view rel, const TFile& file);
  bool Erase(std::string_view key);
  size_t Size() const { return FLive; }
  bool Empty() const { return FLive == 0; }
  size_t PathBytes() const { return FPathBytes; }
  // Each file's path and entry, in the order they were first noted.
  template <class F>
  void ForEach(F&& f) const {
    for (const TEntry& e : FEntries) {
      if (!e.gone) f(Path(e), e.file);
    }
  }

 private:
  struct TEntry {
    TFile file;
    uint32_t chunk = 0, at = 0, len = 0;
    bool gone = false;
  };
  static constexpr uint32_t kFree = 0xFFFFFFFFu;
  static constexpr uint32_t kErased = 0xFFFFFFFEu;
  static constexpr size_t kChunkBytes = 64 * 1024;
  std::string_view Path(const TEntry& e) const { return std::string_view(FChunks[e.chunk]).substr(e.at, e.len); }
  void StorePath(TEntry& e, std::string_view rel);
  // The slot that holds the key's entry; kFree's slot (or an erased one on
  // the way) when there is none, with `found` false.
  size_t SlotOf(std::string_view key, bool& found) const;
  void Grow();

  std::vector<std::string> FChunks;  // the paths, each chunk filled up to its reserved size
  std::deque<TEntry> FEntries;       // no doubling copies: a run's entries grow in blocks
  std::vector<uint32_t> FSlots;      // indices into FEntries, kFree or kErased
  size_t FLive = 0, FUsed = 0;       // entries there; slots not free (erased ones too)
  size_t FPathBytes = 0;
};

// What a run wrote, beside what the record it read holds.
struct TRunPaths {
  TPathTable files, folders;
  bool Empty() const { return files.Empty() && folders.Empty(); }
};

// The record's text (TRecordData::Text), with a run's files and folders
// beside those of the data; and the record so written (SaveInstallRecord).
std::string RecordText(const TRecordData& data, const TRunPaths* run);
void SaveRecord(const std::string& root, const TRecordData& data, const TRunPaths* run);

// The record's lines, each with its line end, appended to `t`: the whole
// record and the journal's appended lines are written by the same hands.
void AppendFolderLine(std::string& t, std::string_view rel);
void AppendFileLine(std::string& t, const RRecordFile& f);
void AppendBackupLine(std::string& t, const RRecordBackup& b);
void AppendIntentLine(std::string& t, const RRecordIntent& i);
void AppendRunLine(std::string& t, const std::string& run);
void AppendPackageLine(std::string& t, const RRecordPackage& p);
void AppendPackageIntentLine(std::string& t, const RRecordPackageIntent& i);
// Adds the intent unless an equal one is there (a run that died and the
// next both meant the same); false when it was there.
bool AddPackageIntent(std::multimap<std::string, RRecordPackageIntent>& intents, const RRecordPackageIntent& i);
bool HasPackageIntent(const std::multimap<std::string, RRecordPackageIntent>& intents,
                      const RRecordPackageIntent& i);
// A path a package line may name: a .wotmod file, no ".." part, no control character.
bool IsRecordablePackagePath(const std::string& path);

// --- platform primitives ---

// The record file held open for appending lines at its end. Open refuses a
// link on the way from root or at the name, and anything but a plain file
// (a pipe never blocks the run); both raise EInOutError, as does a failed
// Append. Appended lines are not forced to the disk.
class TJournalFile {
 public:
  static std::unique_ptr<TJournalFile> Open(const std::string& root, const std::string& path);
  ~TJournalFile();
  TJournalFile(const TJournalFile&) = delete;
  TJournalFile& operator=(const TJournalFile&) = delete;
  void Append(const std::string& text);

 private:
  TJournalFile() = default;
  std::string FPath;
#ifdef _WIN32
  void* FHandle = nullptr;
#else
  int FFd = -1;
#endif
};

// The SHA-256 of a plain file at the path (a link is never followed, a pipe
// never waited for), read in pieces through a buffer of bounded size. False
// when the path holds no plain file (look.kind says what is there); raises
// EInOutError when it cannot be read or is larger than maxBytes. look.size
// is the count of bytes hashed.
bool HashFileNoFollow(const std::string& path, uint64_t maxBytes, RFileLook& look, TSha256& hash);

// The content a recorded file may have to be the installer's: size and hash.
struct RContent {
  uint64_t size = 0;
  TSha256 hash{};
};

// What became of a recorded file: gone already, something else there (look
// says what), deleted, or there but not deleted (in use, unreadable, a link
// on the way: nothing outside the target is ever reached).
enum class TRemoval { Missing, NotOwn, Removed, Failed };

// Deletes the plain file at `rel` below `root` when its content is one of
// `own`. The file is reached without following a link on the way or at its
// name and deleted as the very file that was hashed: natively through the
// folder descriptors held from the root down (the delete relative to its
// folder's), on Windows through a handle opened on the entry itself whose
// final path lies below the root (the delete through that handle). The
// content is read in pieces; a file larger than maxBytes is no own one. The
// seam's Delete is asked between the check and the delete.
TRemoval RemoveFileIfOwn(const std::string& root, const std::string& rel, const std::vector<RContent>& own,
                         uint64_t maxBytes, RFileLook& look);

// What became of a copy put back.
enum class TRestore {
  Restored,     // moved to its place, with its time
  AlreadyThere,  // its place holds these bytes already (the copy, if any, is deleted)
  CopyMissing,
  CopyDamaged,  // not the bytes recorded: it stays
  PlaceTaken,   // another file or entry stands at its place: the copy stays
  Failed,       // a link on the way, in use, unreadable: the copy stays
};

// Puts the copy at `copyRel` (below root) back at `placeRel`, checked against
// `content`; a move, so it keeps its mode natively (on Windows its access
// list), and no byte is held in memory. Both are reached as RemoveFileIfOwn
// reaches a file; the folders on the way to the place are made again.
TRestore RestoreCopy(const std::string& root, const std::string& copyRel, const std::string& placeRel,
                     const RContent& content, int64_t mtime);

// The mode bits of a plain file (natively; nothing on Windows, where a new
// file takes its folder's access list).
void SetFileModeNoFollow(const std::string& path, uint32_t mode);

// This process's id, in decimal: the middle of its temporary files' names.
std::string CurrentRunId();

}  // namespace record
}  // namespace ashveil
