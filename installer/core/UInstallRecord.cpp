#include "UInstallRecord.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>

#include "UBinaryOps.h"
#include "UErrors.h"
#include "output/UWotmodFile.h"
#include "UVUnpackPkg.h"

namespace ashveil {

const char* const kInstallRecordName = "Ashveil-install-record.txt";
const char* const kBackupFolderName = "Ashveil-backup";

namespace {

const char kHeader[] = "Ashveil install record 1";
#ifdef _WIN32
const char kEol[] = "\r\n";
#else
const char kEol[] = "\n";
#endif

// A save of the record while files are written: often enough that a run
// that dies leaves most of its files listed, rarely enough to cost nothing.
constexpr std::chrono::seconds kCheckpointInterval(2);

// Paths are the last fields of their lines and may hold any byte a name can:
// control characters (a tab, a line end) and "%" are written as %XX.
void AppendEscapedPath(std::string& out, const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  size_t plain = 0;  // start of the characters not yet appended
  for (size_t i = 0; i < path.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7F || c == '%') {
      out.append(path, plain, i - plain);
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
      plain = i + 1;
    }
  }
  out.append(path, plain, std::string::npos);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool UnescapePath(const std::string& text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const int hi = HexDigit(text[i + 1]);
    const int lo = HexDigit(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

bool ParseU64(const std::string& text, uint64_t& value) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t next = v * 10 + static_cast<uint64_t>(c - '0');
    if (next / 10 != v) return false;
    v = next;
  }
  value = v;
  return true;
}

bool ParseI64(const std::string& text, int64_t& value) {
  const bool negative = !text.empty() && text[0] == '-';
  uint64_t v = 0;
  if (!ParseU64(negative ? text.substr(1) : text, v)) return false;
  if (v > static_cast<uint64_t>(INT64_MAX)) return false;
  value = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return true;
}

// "/" read as "\", runs of separators as one, no separator at the end.
std::string NormalizeRel(const std::string& rel) {
  std::string out;
  for (char c : rel) {
    if (c == '/') c = '\\';
    if (c == '\\' && !out.empty() && out.back() == '\\') continue;
    out += c;
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

std::string ParentRel(const std::string& rel) {
  const size_t sep = rel.rfind('\\');
  return sep == std::string::npos ? std::string() : rel.substr(0, sep);
}

size_t Depth(const std::string& rel) {
  return rel.empty() ? 0 : static_cast<size_t>(std::count(rel.begin(), rel.end(), '\\')) + 1;
}

std::string RecordPath(const std::string& root) {
  return root + kInstallRecordName;
}

// The part of a native path below the native root, in the record's form;
// false for a path outside it. Natively a backslash inside a name is a
// character of that name, so such a path is none the record can list.
bool RelOfNative(const std::string& nativeRoot, const std::string& native, std::string& rel) {
  if (native.size() <= nativeRoot.size()) return false;
#ifdef _WIN32
  if (!SameTextAZ(native.substr(0, nativeRoot.size()), nativeRoot)) return false;
#else
  if (native.compare(0, nativeRoot.size(), nativeRoot) != 0) return false;
#endif
  std::string rest = native.substr(nativeRoot.size());
#ifndef _WIN32
  if (rest.find('\\') != std::string::npos) return false;
#endif
  rel = NormalizeRel(rest);
  return !rel.empty();
}

std::string NativeRootOf(const std::string& root) {
  std::string native = NativePath(IncludeTrailingBackslash(root));
  if (native.back() != kNativeDelim) {
    native.pop_back();
    native += kNativeDelim;
  }
  return native;
}

}  // namespace

std::string TRecordData::Key(const std::string& relPath) {
#ifdef _WIN32
  return LowerAZ(relPath);
#else
  return relPath;
#endif
}

namespace {

// Compares as TRecordData::Key does, without making the keys: the save hooks
// ask for every file a run writes.
bool SameAsKey(std::string_view a, std::string_view b) {
#ifdef _WIN32
  return SameTextAZ(a, b);
#else
  return a == b;
#endif
}

// The path as NormalizeRel would leave it.
bool IsNormalRel(const std::string& rel) {
  for (size_t i = 0; i < rel.size(); ++i) {
    if (rel[i] == '/') return false;
    if (rel[i] == '\\' && (i + 1 == rel.size() || rel[i + 1] == '\\')) return false;
  }
  return true;
}

}  // namespace

bool IsInsideBackupFolder(const std::string& relPath) {
  const std::string_view folder(kBackupFolderName);
  return relPath.size() > folder.size() + 1 && relPath[folder.size()] == '\\' &&
         SameAsKey(std::string_view(relPath).substr(0, folder.size()), folder);
}

bool IsRecordablePath(const std::string& relPath) {
  if (relPath.empty() || !IsNormalRel(relPath) || !IsSafeItemPath(relPath)) return false;
  if (SameAsKey(relPath, kInstallRecordName) || SameAsKey(relPath, kBackupFolderName)) return false;
  return !IsInsideBackupFolder(relPath);
}

std::string TRecordData::Text() const {
  // Built in one string: the record of a whole install runs to megabytes,
  // and it is written at the end of the run, when nothing else runs beside.
  // Reserved from the counts, not by walking the maps once more: a line with
  // a path of the game's usual length fits its share.
  size_t estimate = 512 + folders.size() * 96 + files.size() * 224 + backups.size() * 352;
  for (const std::string& line : otherLines) estimate += line.size() + 2;
  std::string t;
  t.reserve(estimate);
  t.append(kHeader).append(kEol);
  t.append("# Files Ashveil wrote below this folder, the files it replaced (their copies are in ")
      .append(kBackupFolderName)
      .append(")")
      .append(kEol);
  t.append("# and the folders it made. \"Ashveil --uninstall\" takes them out and puts the copies back.")
      .append(kEol);
  t.append("# file/backup: size, SHA-256, time (ns since 1970 UTC), [copy,] path; folder: path").append(kEol);
  for (const auto& f : folders) {
    t.append("folder\t");
    if (f.second.empty())
      t += '.';
    else
      AppendEscapedPath(t, f.second);
    t.append(kEol);
  }
  // size, hash and time, each followed by a tab
  const auto appendFacts = [&t](uint64_t size, const TSha256& hash, int64_t mtime) {
    char number[24];
    t.append(number, std::to_chars(number, number + sizeof number, size).ptr) += '\t';
    AppendSha256Text(t, hash);
    t += '\t';
    t.append(number, std::to_chars(number, number + sizeof number, mtime).ptr) += '\t';
  };
  for (const auto& e : files) {
    const RRecordFile& f = e.second;
    t.append("file\t");
    appendFacts(f.size, f.hash, f.mtime);
    AppendEscapedPath(t, f.path);
    t.append(kEol);
  }
  for (const RRecordBackup& b : backups) {
    t.append("backup\t");
    appendFacts(b.size, b.hash, b.mtime);
    AppendEscapedPath(t, b.backup);
    t += '\t';
    AppendEscapedPath(t, b.path);
    t.append(kEol);
  }
  for (const auto& e : packages) {
    const RRecordPackage& p = e.second;
    t.append("package\t");
    appendFacts(p.size, p.hash, p.mtime);
    AppendEscapedPath(t, p.path);
    t.append(kEol);
  }
  for (const std::string& line : otherLines) t.append(line).append(kEol);
  return t;
}

namespace {
// A package line names a full path; only a .wotmod file without a ".." part
// or a control character is taken.
bool IsRecordablePackagePath(const std::string& path) {
  if (path.empty() || HasControlCharacter(path) || path.find("..") != std::string::npos) return false;
  const std::string name = LowerAZ(ExtractFileName(path));
  return name.size() > 7 && name.compare(name.size() - 7, 7, ".wotmod") == 0;
}
}  // namespace

bool TRecordData::Parse(const std::string& text) {
  *this = TRecordData();
  bool header = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!header) {
      if (line.empty()) continue;
      if (line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);  // an editor's byte order mark
      if (line != kHeader) return false;
      header = true;
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> f = SplitTabs(line);
    bool ok = false;
    if (f[0] == "folder" && f.size() == 2) {
      std::string rel;
      if (f[1] == ".") {
        folders[""] = "";
        ok = true;
      } else if (UnescapePath(f[1], rel) && IsRecordablePath(rel)) {
        folders[Key(rel)] = rel;
        ok = true;
      }
    } else if (f[0] == "file" && f.size() == 5) {
      RRecordFile e;
      ok = ParseU64(f[1], e.size) && ParseSha256Text(f[2], e.hash) && ParseI64(f[3], e.mtime) &&
           UnescapePath(f[4], e.path) && IsRecordablePath(e.path);
      if (ok) files[Key(e.path)] = e;
    } else if (f[0] == "backup" && f.size() == 6) {
      RRecordBackup b;
      ok = ParseU64(f[1], b.size) && ParseSha256Text(f[2], b.hash) && ParseI64(f[3], b.mtime) &&
           UnescapePath(f[4], b.backup) && UnescapePath(f[5], b.path) && IsRecordablePath(b.path) &&
           IsNormalRel(b.backup) && IsSafeItemPath(b.backup) && IsInsideBackupFolder(b.backup);
      if (ok) backups.push_back(b);
    } else if (f[0] == "package" && f.size() == 5) {
      RRecordPackage p;
      ok = ParseU64(f[1], p.size) && ParseSha256Text(f[2], p.hash) && ParseI64(f[3], p.mtime) &&
           UnescapePath(f[4], p.path) && IsRecordablePackagePath(p.path);
      if (ok) packages[Key(p.path)] = p;
    }
    if (!ok) otherLines.push_back(line);
  }
  return header;
}

bool LoadInstallRecord(const std::string& root, TRecordData& data) {
  data = TRecordData();
  const std::string r = IncludeTrailingBackslash(root);
  const std::string path = RecordPath(r);
  if (PathLeadsThroughLink(r, path))
    throw EInOutError("Cannot read the install record \"" + PathForMessage(path) +
                      "\": a link or junction stands on its way.");
  std::string text;
  RFileLook look;
  if (!ReadFileNoFollow(path, kMaxRecordBytes, text, look)) {
    if (look.kind == TNativeEntry::Missing) return false;
    throw EInOutError("Cannot read the install record \"" + PathForMessage(path) + "\": it is no file.");
  }
  if (!data.Parse(text))
    throw EInOutError("\"" + PathForMessage(path) +
                      "\" is no install record of Ashveil, which keeps its own under this name: move that file "
                      "away and run again.");
  return true;
}

void SaveInstallRecord(const std::string& root, const TRecordData& data) {
  const std::string r = IncludeTrailingBackslash(root);
  const std::string path = RecordPath(r);
  if (data.Empty()) {
    if (LookAtFile(path).kind == TNativeEntry::File && !PathLeadsThroughLink(r, path) && !DeleteFileUtf8(path))
      throw EInOutError("Cannot remove the install record \"" + PathForMessage(path) + "\".");
    return;
  }
  const std::string text = data.Text();
  try {
    SaveBytesBelow(reinterpret_cast<const uint8_t*>(text.data()), text.size(), r, path);
  } catch (...) {
    throw EInOutError("Cannot write the install record \"" + PathForMessage(path) + "\".");
  }
}

// --- the record of the current run ---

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

void InstallRecordPackageWritten(const RRecordPackage& package) {
  std::lock_guard<std::mutex> lock(g_recordLock);
  TOpenRecord* rec = g_record.get();
  if (!rec || !IsRecordablePackagePath(package.path)) return;
  rec->data.packages[TRecordData::Key(package.path)] = package;
  rec->dirty = true;
}

void InstallRecordPackageRemoved(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_recordLock);
  TOpenRecord* rec = g_record.get();
  if (rec && rec->data.packages.erase(TRecordData::Key(path))) rec->dirty = true;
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

// --- uninstall ---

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

// The content of a plain file at `path` when its size is `size`; false when
// something else stands there (look.kind tells what).
bool ReadIfSize(const std::string& path, uint64_t size, std::string& bytes, RFileLook& look) {
  look = LookAtFile(path);
  if (look.kind != TNativeEntry::File || look.size != size) return false;
  return ReadFileNoFollow(path, size, bytes, look) && bytes.size() == size;
}

bool SameContent(const std::string& bytes, uint64_t size, const TSha256& hash) {
  return bytes.size() == size && Sha256Of(bytes.data(), bytes.size()) == hash;
}

}  // namespace

namespace {
// The package is still what the record lists: read piece by piece (a
// package runs to hundreds of MiB).
bool PackageUnchanged(const RRecordPackage& p) {
  const RFileLook look = LookAtFile(p.path);
  if (look.kind != TNativeEntry::File || look.size != p.size) return false;
  uint64_t size = 0;
  const TSha256 hash = Sha256OfFileNoFollow(p.path, &size);
  return size == p.size && hash == p.hash;
}
}  // namespace

TUninstallResult UninstallRecorded(const std::string& root, bool packagesToo) {
  TUninstallResult result;
  const std::string r = IncludeTrailingBackslash(root);
  // A record this process has open for the folder is brought to disk first.
  if (InstallRecordOpen() && NativeRootOf(InstallRecordRoot()) == NativeRootOf(r)) CloseInstallRecord();
  TRecordData data;
  if (!LoadInstallRecord(r, data)) {
    result.noRecord = true;
    return result;
  }
  TRecordData keep;
  keep.otherLines = data.otherLines;
  for (const std::string& line : data.otherLines)
    result.issues.push_back({ShortenForMessage(line, 120), RUninstallIssue::DamagedLine});
  const auto issue = [&result](const std::string& rel, RUninstallIssue::TKind kind) {
    result.issues.push_back({rel, kind});
  };

  // The files the installer wrote, where they are still what it wrote.
  for (const auto& e : data.files) {
    const RRecordFile& f = e.second;
    const std::string full = r + f.path;
    if (PathLeadsThroughLink(r, r + ParentRel(f.path))) {
      keep.files.insert(e);
      issue(f.path, RUninstallIssue::NotRemoved);
      continue;
    }
    std::string bytes;
    RFileLook look;
    try {
      if (!ReadIfSize(full, f.size, bytes, look) || !SameContent(bytes, f.size, f.hash)) {
        if (look.kind != TNativeEntry::Missing) issue(f.path, RUninstallIssue::ChangedSinceInstall);
        continue;
      }
    } catch (const std::exception&) {
      keep.files.insert(e);
      issue(f.path, RUninstallIssue::NotRemoved);
      continue;
    }
    if (DeleteFileUtf8(full)) {
      ++result.removed;
    } else {
      keep.files.insert(e);
      issue(f.path, RUninstallIssue::NotRemoved);
    }
  }

  // The packages it wrote, where they are still what it wrote.
  for (const auto& e : data.packages) {
    const RRecordPackage& p = e.second;
    if (!packagesToo) {
      keep.packages.insert(e);
      continue;
    }
    bool unchanged = false;
    try {
      unchanged = PackageUnchanged(p);
    } catch (const std::exception&) {
      keep.packages.insert(e);
      issue(p.path, RUninstallIssue::NotRemoved);
      continue;
    }
    if (!unchanged) {
      if (LookAtFile(p.path).kind != TNativeEntry::Missing) issue(p.path, RUninstallIssue::ChangedSinceInstall);
      continue;
    }
    if (DeleteFileUtf8(p.path)) {
      ++result.packagesRemoved;
    } else {
      keep.packages.insert(e);
      issue(p.path, RUninstallIssue::NotRemoved);
    }
  }

  // The files it replaced, newest copy first: an older copy of the same
  // place then finds it taken and stays.
  std::vector<RRecordBackup> keptBackups;
  for (size_t i = data.backups.size(); i-- > 0;) {
    const RRecordBackup& b = data.backups[i];
    const std::string copy = r + b.backup;
    const std::string target = r + b.path;
    std::string bytes;
    RFileLook look;
    bool copyOk = false;
    if (PathLeadsThroughLink(r, copy)) {
      look.kind = TNativeEntry::Link;  // never read through: the entry stays
    } else {
      try {
        copyOk = ReadIfSize(copy, b.size, bytes, look) && SameContent(bytes, b.size, b.hash);
      } catch (const std::exception&) {
        look.kind = TNativeEntry::File;  // there but unreadable: it stays
        copyOk = false;
      }
    }
    if (!copyOk) {
      if (look.kind == TNativeEntry::Missing) {
        issue(b.path, RUninstallIssue::BackupMissing);
      } else {
        keptBackups.push_back(b);
        issue(b.path, RUninstallIssue::BackupDamaged);
      }
      continue;
    }
    bool restored = false;
    if (!PathLeadsThroughLink(r, r + ParentRel(b.path))) {
      const RFileLook there = LookAtFile(target);
      if (there.kind == TNativeEntry::Missing) {
        restored = SaveBytesToFileBelow(TBytesArray(bytes.begin(), bytes.end()), r, target);
      } else if (there.kind == TNativeEntry::File) {
        // The place holds these very bytes already (a replace that never happened).
        std::string current;
        RFileLook currentLook;
        try {
          restored = ReadIfSize(target, b.size, current, currentLook) && current == bytes;
        } catch (const std::exception&) {
          restored = false;
        }
      }
    }
    if (!restored) {
      keptBackups.push_back(b);
      issue(b.path, RUninstallIssue::BackupNotRestored);
      continue;
    }
    SetFileTimeNoFollow(target, b.mtime);
    DeleteFileUtf8(copy);
    ++result.restored;
  }
  keep.backups.assign(keptBackups.rbegin(), keptBackups.rend());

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

  // Copies in the backup folder that the record does not name (a run that
  // died before it noted them) stay there; the player is told.
  std::set<std::string> named;
  for (const RRecordBackup& b : keep.backups) named.insert(TRecordData::Key(b.backup));
  for (const std::string& copy : FilesBelow(r, kBackupFolderName)) {
    if (!named.count(TRecordData::Key(copy))) issue(copy, RUninstallIssue::UnlistedCopy);
  }
  PruneEmptyFolders(NativeRootOf(r) + kBackupFolderName);

  // What is left unresolved stays in the record; folders alone do not keep it.
  if (keep.files.empty() && keep.backups.empty() && keep.otherLines.empty() && keep.packages.empty())
    keep.folders.clear();
  else if (data.folders.count("")) keep.folders[""] = "";
  SaveInstallRecord(r, keep);
  result.recordRemoved = keep.Empty();
  if (result.recordRemoved && data.folders.count("") && RemoveEmptyDirectory(r)) ++result.foldersRemoved;
  return result;
}

}  // namespace ashveil
