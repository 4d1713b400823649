// The record's text: its lines, read and written, and the file it lives in.
#include "UInstallRecord.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string_view>

#include "UBinaryOps.h"
#include "UErrors.h"
#include "UVUnpackPkg.h"
#include "record/URecordInternal.h"

namespace ashveil {

// Converts an install record between its text and a TRecordData, and loads or saves that text in
// the target folder. The Append functions write one line each and TRecordData::Parse reads them
// back, so both sides must agree on the kinds, the field order and the field count. Lookups go
// through TRecordData::Key, with which SameAsKey and KeyHash have to agree. A line Parse cannot
// use goes to otherLines, and RecordText writes those last, as far as the size bound allows. A
// run's own files and folders sit in TPathTable, and RecordText merges them with the loaded data.
const char* const kInstallRecordName = "Ashveil-install-record.txt";
const char* const kBackupFolderName = "Ashveil-backup";

namespace record {

// Turns "/" into "\", folds runs of separators into one and drops those at the end: "a//b/"
// becomes "a\b". One leading separator stays, so "/a" gives "\a"; "/" alone gives an empty string.
std::string NormalizeRel(const std::string& rel) {
  std::string out;
  out.reserve(rel.size());  // the record keeps thousands of these: no room to spare in each
  for (char c : rel) {
    if (c == '/') c = '\\';
    if (c == '\\' && !out.empty() && out.back() == '\\') continue;
    out += c;
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

// Expects "\" separators: "a\b\c" gives "a\b". A name without a separator gives the empty string,
// which stands for the target folder itself.
std::string ParentRel(const std::string& rel) {
  const size_t sep = rel.rfind('\\');
  return sep == std::string::npos ? std::string() : rel.substr(0, sep);
}

// Empty is 0, "a" is 1, "a\b" is 2. The uninstall sorts folders by this so that a folder is tried
// after the ones inside it.
size_t Depth(const std::string& rel) {
  return rel.empty() ? 0 : static_cast<size_t>(std::count(rel.begin(), rel.end(), '\\')) + 1;
}

// Joins without adding a separator, so root must already end in one; the callers here pass it
// through IncludeTrailingBackslash first.
std::string RecordPath(const std::string& root) {
  return root + kInstallRecordName;
}

// nativeRoot must end in its delimiter, or "dir" would also match "dir2". The root itself gives
// false, since nothing is left to name.
bool RelOfNative(const std::string& nativeRoot, const std::string& native, std::string& rel) {
  if (native.size() <= nativeRoot.size()) return false;
#ifdef _WIN32
  if (!SameTextAZ(native.substr(0, nativeRoot.size()), nativeRoot)) return false;
#else
  if (native.compare(0, nativeRoot.size(), nativeRoot) != 0) return false;
#endif
  std::string rest = native.substr(nativeRoot.size());
#ifndef _WIN32
  // Here a backslash is an ordinary character of a name, but the record reads it as a separator:
  // such a name would come back as a different path.
  if (rest.find('\\') != std::string::npos) return false;
#endif
  rel = NormalizeRel(rest);
  return !rel.empty();
}

// The result ends in kNativeDelim, which RelOfNative's prefix test relies on. If the converted
// path ends in another character, that character is the separator added just before and is
// swapped, not followed by a second one.
std::string NativeRootOf(const std::string& root) {
  std::string native = NativePath(IncludeTrailingBackslash(root));
  if (native.back() != kNativeDelim) {
    native.pop_back();
    native += kNativeDelim;
  }
  return native;
}

// Gives the answer of comparing two Keys without building the folded strings.
bool SameAsKey(std::string_view a, std::string_view b) {
#ifdef _WIN32
  return SameTextAZ(a, b);
#else
  return a == b;
#endif
}

// Refuses "/", a doubled "\" and a "\" at the end. The empty path and a single leading "\" pass,
// so callers have to check those themselves.
bool IsNormalRel(const std::string& rel) {
  for (size_t i = 0; i < rel.size(); ++i) {
    if (rel[i] == '/') return false;
    if (rel[i] == '\\' && (i + 1 == rel.size() || rel[i + 1] == '\\')) return false;
  }
  return true;
}

}  // namespace record

using namespace record;

namespace {

// Parse compares the first line that is not blank with this, byte for byte. Changing the text
// makes existing records unreadable.
const char kHeader[] = "Ashveil install record 1";
#ifdef _WIN32
// sizeof kEol counts the closing zero too, so it is one more than the bytes written; the size
// bound in RecordText subtracts it.
const char kEol[] = "\r\n";
#else
const char kEol[] = "\n";
#endif

// Paths are the last fields of their lines and may hold any byte a name can:
// control characters (a tab, a line end) and "%" are written as %XX.
void AppendEscapedPath(std::string& out, std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  size_t plain = 0;  // start of the characters not yet appended
  for (size_t i = 0; i < path.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    // The unsigned type matters: as a signed char, a byte from 0x80 up would be negative and count
    // as a control character. Such bytes pass unchanged, so UTF-8 names stay readable. A tab
    // (0x09) becomes "%09", and "%" becomes "%25" because UnescapePath takes a bare one as the
    // start of an escape.
    if (c < 0x20 || c == 0x7F || c == '%') {
      out.append(path, plain, i - plain);
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
      plain = i + 1;
    }
  }
  out.append(path.substr(plain));
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reverses AppendEscapedPath and also takes lower-case digits. On false, out may hold the part
// decoded so far and must not be used.
bool UnescapePath(const std::string& text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must exist: in "a%4" the "%" is at 1 and 1 + 2 reaches the size 3, so it fails;
    // "a%41" passes and gives "aA".
    if (i + 2 >= text.size()) return false;
    const int hi = HexDigit(text[i + 1]);
    const int lo = HexDigit(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// The fields of a line, into `out` (kept from line to line).
void SplitTabs(std::string_view line, std::vector<std::string>& out) {
  size_t n = 0;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    const std::string_view field = line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
    // Strings from earlier lines are reused with their storage, and a new one is added only when
    // this line has more fields than those before.
    if (n == out.size()) out.emplace_back();
    out[n++].assign(field.data(), field.size());
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  // Drops fields left from a longer line before, because Parse tells valid lines by the exact
  // count. A tab at the end yields an empty last field, so "a" and a tab make two.
  out.resize(n);
}

bool ParseU64(const std::string& text, uint64_t& value) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t next = v * 10 + static_cast<uint64_t>(c - '0');
    // Catches wraparound, since 20 digits can exceed 64 bits. For 18446744073709551616, v is
    // 1844674407370955161 and next wraps to 0; 0 / 10 is not v, so the text is refused and value
    // stays untouched.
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
  // Bounds the magnitude for both signs, so the negation below cannot overflow;
  // -9223372036854775808 is refused. A second "-" or a lone one has already failed in ParseU64.
  if (v > static_cast<uint64_t>(INT64_MAX)) return false;
  value = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return true;
}

}  // namespace

// For lookups and comparison; the entries keep the path itself in its own letter case.
std::string TRecordData::Key(const std::string& relPath) {
#ifdef _WIN32
  return LowerAZ(relPath);
#else
  return relPath;
#endif
}

bool IsInsideBackupFolder(const std::string& relPath) {
  const std::string_view folder(kBackupFolderName);
  // The size test comes first so that the index is in range, and it asks for at least one
  // character after the separator. The separator test keeps "Ashveil-backup2\x" out.
  return relPath.size() > folder.size() + 1 && relPath[folder.size()] == '\\' &&
         SameAsKey(std::string_view(relPath).substr(0, folder.size()), folder);
}

// Parse puts folders, files, intents and the places of backups through this, so no such line can
// name the record itself, the backup folder or a copy in it as something to remove or overwrite.
bool IsRecordablePath(const std::string& relPath) {
  if (relPath.empty() || !IsNormalRel(relPath) || !IsSafeItemPath(relPath)) return false;
  if (SameAsKey(relPath, kInstallRecordName) || SameAsKey(relPath, kBackupFolderName)) return false;
  return !IsInsideBackupFolder(relPath);
}

namespace record {

// size, hash and time, each followed by a tab
void AppendFacts(std::string& t, uint64_t size, const TSha256& hash, int64_t mtime) {
  // The longest numbers, 18446744073709551615 and -9223372036854775808, take 20 characters.
  // to_chars writes no closing zero, so the pointer it returns marks the end.
  char number[24];
  t.append(number, std::to_chars(number, number + sizeof number, size).ptr) += '\t';
  AppendSha256Text(t, hash);
  t += '\t';
  t.append(number, std::to_chars(number, number + sizeof number, mtime).ptr) += '\t';
}

void AppendFolderLine(std::string& t, std::string_view rel) {
  t.append("folder\t");
  // The target folder has an empty path and is written as "."; Parse turns that back into the
  // empty key.
  if (rel.empty())
    t += '.';
  else
    AppendEscapedPath(t, rel);
  t.append(kEol);
}

void AppendPackageLine(std::string& t, const RRecordPackage& p) {
  t.append("package\t");
  AppendFacts(t, p.size, p.hash, p.mtime);
  AppendEscapedPath(t, p.path);
  t.append(kEol);
}

void AppendPackageIntentLine(std::string& t, const RRecordPackageIntent& i) {
  // "-" for a size and hash not known yet: the temporary is being written.
  t.append("package-intent\t");
  if (i.known) {
    char number[24];
    t.append(number, std::to_chars(number, number + sizeof number, i.size).ptr) += '\t';
    AppendSha256Text(t, i.hash);
    t += '\t';
  } else {
    t.append("-\t-\t");
  }
  AppendEscapedPath(t, i.path);
  t.append(kEol);
}

bool HasPackageIntent(const std::multimap<std::string, RRecordPackageIntent>& intents,
                      const RRecordPackageIntent& i) {
  // One path may have several intents, so all under its key are looked at. Two unknown ones count
  // as the same whatever their size and hash hold.
  const auto same = intents.equal_range(TRecordData::Key(i.path));
  for (auto it = same.first; it != same.second; ++it) {
    if (it->second.known == i.known && (!i.known || (it->second.size == i.size && it->second.hash == i.hash)))
      return true;
  }
  return false;
}

bool AddPackageIntent(std::multimap<std::string, RRecordPackageIntent>& intents, const RRecordPackageIntent& i) {
  if (HasPackageIntent(intents, i)) return false;
  intents.emplace(TRecordData::Key(i.path), i);
  return true;
}

bool IsRecordablePackagePath(const std::string& path) {
  // A package line names a full path (the package lies outside the target
  // folder): only a .wotmod file, without a ".." part or a control character.
  if (path.empty() || HasControlCharacter(path) || path.find("..") != std::string::npos) return false;
  const std::string name = LowerAZ(ExtractFileName(path));
  // Asks for at least one character before the extension, and the size test keeps the subtraction
  // from wrapping. The test for ".." above also refuses two dots inside a name, as in
  // "a..b.wotmod".
  return name.size() > 7 && name.compare(name.size() - 7, 7, ".wotmod") == 0;
}

void AppendFileLine(std::string& t, std::string_view path, uint64_t size, const TSha256& hash, int64_t mtime) {
  t.append("file\t");
  AppendFacts(t, size, hash, mtime);
  AppendEscapedPath(t, path);
  t.append(kEol);
}

void AppendFileLine(std::string& t, const RRecordFile& f) {
  AppendFileLine(t, f.path, f.size, f.hash, f.mtime);
}

void AppendBackupLine(std::string& t, const RRecordBackup& b) {
  t.append("backup\t");
  AppendFacts(t, b.size, b.hash, b.mtime);
  // The copy comes before the place it belongs to. The bare tab between them is a sure divider
  // because a tab inside either path is written as "%09".
  AppendEscapedPath(t, b.backup);
  t += '\t';
  AppendEscapedPath(t, b.path);
  t.append(kEol);
}

void AppendIntentLine(std::string& t, const RRecordIntent& i) {
  char number[24];
  t.append("intent\t");
  t.append(number, std::to_chars(number, number + sizeof number, i.size).ptr) += '\t';
  AppendSha256Text(t, i.hash);
  t += '\t';
  AppendEscapedPath(t, i.path);
  t.append(kEol);
}

void AppendRunLine(std::string& t, const std::string& run) {
  t.append("run\t").append(run).append(kEol);
}

}  // namespace record

// The line must hold no "\n", which is the divider here; Parse cuts its lines at that character.
void TRecordLines::push_back(std::string_view line) {
  FText.append(line.data(), line.size()) += '\n';
  ++FCount;
}

std::vector<std::string> TRecordLines::First(size_t n) const {
  std::vector<std::string> out;
  for (size_t start = 0; out.size() < n && start < FText.size();) {
    // push_back closes every line with "\n", so one is found for the last line too.
    const size_t end = FText.find('\n', start);
    out.push_back(FText.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

namespace record {

// --- the files of a run ---

namespace {

// FNV-1a over the key's bytes. Spellings that SameAsKey calls equal must hash alike, or one file
// would get two entries.
size_t KeyHash(std::string_view key) {
  uint64_t h = 14695981039346656037ull;
  for (char c : key) {
#ifdef _WIN32
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');  // as Key folds it
#endif
    h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
  }
  // SlotOf uses the low bits alone, so higher ones are mixed into them.
  return static_cast<size_t>(h ^ (h >> 29));
}

}  // namespace

// Linear probing, which returns the key's slot or, when it is absent, the slot to put it in. The
// mask needs a slot count that is a power of two, and the loop ends for an absent key only at a
// free slot. So the table must not be empty or full, which Grow, Put and the FLive checks see to.
size_t TPathTable::SlotOf(std::string_view key, bool& found) const {
  found = false;
  const size_t mask = FSlots.size() - 1;
  size_t reuse = SIZE_MAX;
  for (size_t i = KeyHash(key) & mask;; i = (i + 1) & mask) {
    const uint32_t at = FSlots[i];
    if (at == kFree) return reuse != SIZE_MAX ? reuse : i;
    if (at == kErased) {
      // The first erased slot is remembered but not returned yet: the key may still stand further
      // along, and taking this slot now would enter it twice.
      if (reuse == SIZE_MAX) reuse = i;
      continue;
    }
    if (SameAsKey(Path(FEntries[at]), key)) {
      found = true;
      return i;
    }
  }
}

void TPathTable::Grow() {
  // With 511 live entries, 512 * 2 is not above 1024 and the size stays; with 512 it doubles to
  // 2048. A rebuild at the same size still helps, as it clears erased slots.
  size_t slots = FSlots.empty() ? 1024 : FSlots.size();
  while ((FLive + 1) * 2 > slots) slots *= 2;  // at most half full, erased slots dropped
  FSlots.assign(slots, kFree);
  FUsed = 0;
  for (size_t n = 0; n < FEntries.size(); ++n) {
    // Erased entries stay in FEntries, because slots refer to entries by index, but get no slot
    // again.
    if (FEntries[n].gone) continue;
    bool found = false;
    FSlots[SlotOf(Path(FEntries[n]), found)] = static_cast<uint32_t>(n);
    ++FUsed;
  }
}

void TPathTable::StorePath(TEntry& e, std::string_view rel) {
  // A chunk is filled only within the capacity reserved for it, so appending does not move its
  // bytes. A path longer than kChunkBytes gets a chunk of its own size.
  if (FChunks.empty() || FChunks.back().capacity() - FChunks.back().size() < rel.size()) {
    FChunks.emplace_back();
    FChunks.back().reserve(std::max(kChunkBytes, rel.size()));
  }
  std::string& chunk = FChunks.back();
  e.chunk = static_cast<uint32_t>(FChunks.size() - 1);
  e.at = static_cast<uint32_t>(chunk.size());
  e.len = static_cast<uint32_t>(rel.size());
  chunk.append(rel);
}

const TPathTable::TFile* TPathTable::Find(std::string_view key) const {
  // Also covers a table that has no slots yet, where SlotOf's mask would wrap and index outside
  // it.
  if (FLive == 0) return nullptr;
  bool found = false;
  const size_t slot = SlotOf(key, found);
  return found ? &FEntries[FSlots[slot]].file : nullptr;
}

void TPathTable::Put(std::string_view rel, const TFile& file) {
  // Must come before SlotOf, as Grow moves every slot and makes the first ones. On a new table 1 *
  // 2 > 0 leads to 1024 slots.
  if ((FUsed + 1) * 2 > FSlots.size()) Grow();
  bool found = false;
  const size_t slot = SlotOf(rel, found);
  if (found) {
    TEntry& e = FEntries[FSlots[slot]];
    e.file = file;
    if (Path(e) != rel) {  // the same file by another letter case: the newest name
      // The old length has to come off before StorePath overwrites it. The old bytes stay in their
      // chunk, uncounted.
      FPathBytes -= e.len;
      StorePath(e, rel);
      FPathBytes += e.len;
    }
    return;
  }
  // FUsed counts live and erased slots together, so a reused erased slot is already in it.
  if (FSlots[slot] == kFree) ++FUsed;
  FEntries.emplace_back();
  TEntry& e = FEntries.back();
  e.file = file;
  StorePath(e, rel);
  FSlots[slot] = static_cast<uint32_t>(FEntries.size() - 1);
  ++FLive;
  FPathBytes += rel.size();
}

bool TPathTable::Erase(std::string_view key) {
  if (FLive == 0) return false;
  bool found = false;
  const size_t slot = SlotOf(key, found);
  if (!found) return false;
  TEntry& e = FEntries[FSlots[slot]];
  e.gone = true;
  FPathBytes -= e.len;
  // Marked erased, not free: a free slot would end the probe early and hide keys placed beyond it.
  // FUsed stays as it is for the same reason.
  FSlots[slot] = kErased;
  --FLive;
  return true;
}

std::string RecordText(const TRecordData& data, const TRunPaths* run) {
  // Built in one string: the record of a whole install runs to megabytes,
  // and it is written at the end of the run, when nothing else runs beside.
  // Reserved as it will be, give or take the escapes of unusual names: a
  // line's fixed part is at most kLine bytes besides its paths.
  constexpr size_t kLine = 5 + 21 + 65 + 21 + sizeof kEol;
  size_t estimate = 512 + data.runs.size() * 32 + data.otherLines.Joined().size() + data.otherLines.size();
  for (const auto& f : data.folders) estimate += 8 + f.second.size() + sizeof kEol;
  for (const auto& e : data.files) estimate += kLine + e.second.path.size();
  for (const auto& e : data.intents) estimate += kLine + e.second.path.size();
  // kLine counts "file" and its tab as 5; "backup" and its tab take 7, hence the 2. Likewise
  // "package" adds 3 and "package-intent" 10.
  for (const RRecordBackup& b : data.backups) estimate += kLine + 2 + b.backup.size() + b.path.size();
  for (const auto& e : data.packages) estimate += kLine + 3 + e.second.path.size();
  for (const auto& e : data.packageIntents) estimate += kLine + 10 + e.second.path.size();
  if (run) {
    estimate += run->files.Size() * kLine + run->files.PathBytes();
    estimate += run->folders.Size() * (8 + sizeof kEol) + run->folders.PathBytes();
  }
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
  for (const std::string& run : data.runs) AppendRunLine(t, run);
  for (const auto& f : data.folders) AppendFolderLine(t, f.second);
  if (run) run->folders.ForEach([&t](std::string_view path, const TPathTable::TFile&) { AppendFolderLine(t, path); });
  for (const auto& e : data.files) AppendFileLine(t, e.second);
  if (run) {
    // The run's lines follow the loaded ones, so where both name one place, Parse lets the later
    // line win.
    run->files.ForEach([&t](std::string_view path, const TPathTable::TFile& f) {
      AppendFileLine(t, path, f.size, f.hash, f.mtime);
    });
  }
  // Must follow the file lines: Parse drops a place's intents when it meets its file line, so an
  // intent written earlier would be lost on reading.
  for (const auto& e : data.intents) AppendIntentLine(t, e.second);
  for (const RRecordBackup& b : data.backups) AppendBackupLine(t, b);
  for (const auto& e : data.packages) AppendPackageLine(t, e.second);
  for (const auto& e : data.packageIntents) AppendPackageIntentLine(t, e.second);
  // The next run reads no record larger than its bound: the lines this
  // version cannot read go first, from the last.
  if (t.size() > kMaxRecordBytes)
    throw EInOutError("The install record would be larger than " + std::to_string(kMaxRecordBytes / (1024 * 1024)) +
                      " MiB.");
  const std::string& others = data.otherLines.Joined();
  for (size_t start = 0; start < others.size();) {
    const size_t end = others.find('\n', start);
    // Stops at the first line that does not fit, even if a shorter one after it would.
    if (t.size() + (end - start) + sizeof kEol - 1 > kMaxRecordBytes) break;
    t.append(others, start, end - start).append(kEol);
    start = end + 1;
  }
  return t;
}

}  // namespace record

std::string TRecordData::Text() const {
  return RecordText(*this, nullptr);
}

namespace {

// A run's id as the journal writes it: decimal digits.
bool IsRunId(const std::string& text) {
  if (text.empty() || text.size() > 20) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// False means the header was not found, as with an empty text. Damaged lines do not fail the
// whole; they end up in otherLines.
bool TRecordData::Parse(const std::string& text) {
  *this = TRecordData();
  bool header = false;
  size_t start = 0;
  std::set<std::string> copies;  // keys of the copies named so far
  std::vector<std::string> f;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may lack its line end; start then passes the size and the loop stops.
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    // The line end, and carriage returns before it: a line kept as it is
    // would otherwise read back shorter once written with its own line end.
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!header) {
      if (line.empty()) continue;
      if (line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);  // an editor's byte order mark
      if (line != kHeader) return false;
      header = true;
      continue;
    }
    // Comment lines are not kept; RecordText writes its own again.
    if (line.empty() || line[0] == '#') continue;
    // A line of no kind this version reads is kept without a look at its fields.
    const size_t kindEnd = line.find('\t');
    const std::string_view kind = line.substr(0, kindEnd);
    if (kindEnd == std::string_view::npos ||
        (kind != "folder" && kind != "file" && kind != "intent" && kind != "backup" && kind != "run" &&
         kind != "package" && kind != "package-intent")) {
      otherLines.push_back(line);
      continue;
    }
    SplitTabs(line, f);
    // Stays false for a known kind with the wrong number of fields, which sends the line to
    // otherLines.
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
      // Nothing the installer writes is larger than a backup may be.
      ok = ParseU64(f[1], e.size) && e.size <= kMaxBackupBytes && ParseSha256Text(f[2], e.hash) &&
           ParseI64(f[3], e.mtime) && UnescapePath(f[4], e.path) && IsRecordablePath(e.path);
      if (ok) {
        const std::string key = Key(e.path);
        files[key] = e;
        // The file is written: what was meant for it before is now what it holds.
        intents.erase(key);
      }
    } else if (f[0] == "intent" && f.size() == 4) {
      RRecordIntent i;
      ok = ParseU64(f[1], i.size) && i.size <= kMaxBackupBytes && ParseSha256Text(f[2], i.hash) &&
           UnescapePath(f[3], i.path) && IsRecordablePath(i.path);
      // Differing intents for one place all stay, since the file may hold the bytes of any of
      // them; the uninstall accepts each.
      if (ok) intents.emplace(Key(i.path), i);
    } else if (f[0] == "backup" && f.size() == 6) {
      RRecordBackup b;
      ok = ParseU64(f[1], b.size) && b.size <= kMaxBackupBytes && ParseSha256Text(f[2], b.hash) &&
           ParseI64(f[3], b.mtime) && UnescapePath(f[4], b.backup) && UnescapePath(f[5], b.path) &&
           IsRecordablePath(b.path) && IsNormalRel(b.backup) && IsSafeItemPath(b.backup) &&
           IsInsideBackupFolder(b.backup);
      // One copy is one entry: a line naming a copy again (a journal line
      // written twice, a hand-edited record) says nothing new when it agrees.
      if (ok && !copies.insert(Key(b.backup)).second) {
        const auto same = std::find_if(backups.begin(), backups.end(), [&b](const RRecordBackup& o) {
          return Key(o.backup) == Key(b.backup);
        });
        // The time is left out of the comparison, and the first entry stands.
        if (same != backups.end() && Key(same->path) == Key(b.path) && same->size == b.size &&
            same->hash == b.hash)
          continue;
        ok = false;  // a second, different claim on one copy: kept, never used
      }
      if (ok) backups.push_back(b);
    } else if (f[0] == "run" && f.size() == 2) {
      ok = IsRunId(f[1]);
      if (ok) runs.insert(f[1]);
    } else if (f[0] == "package" && f.size() == 5) {
      RRecordPackage p;
      ok = ParseU64(f[1], p.size) && ParseSha256Text(f[2], p.hash) && ParseI64(f[3], p.mtime) &&
           UnescapePath(f[4], p.path) && IsRecordablePackagePath(p.path);
      if (ok) packages[Key(p.path)] = p;
    } else if (f[0] == "package-intent" && f.size() == 4) {
      RRecordPackageIntent i;
      // Unknown takes "-" in both fields. With just one, known is true, the "-" fails to parse and
      // the line counts as damaged.
      i.known = f[1] != "-" || f[2] != "-";
      ok = (!i.known || (ParseU64(f[1], i.size) && ParseSha256Text(f[2], i.hash))) && UnescapePath(f[3], i.path) &&
           IsRecordablePackagePath(i.path);
      if (ok) AddPackageIntent(packageIntents, i);
    }
    if (!ok) otherLines.push_back(line);
  }
  return header;
}

// False means there is no record, and data is empty. Other failures found here throw, so that a
// caller does not take an unreadable record for none and write over it.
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
  SaveRecord(root, data, nullptr);
}

void record::SaveRecord(const std::string& root, const TRecordData& data, const TRunPaths* run) {
  const std::string r = IncludeTrailingBackslash(root);
  const std::string path = RecordPath(r);
  if (data.Empty() && (!run || run->Empty())) {
    // An empty record is removed, not written. A missing one is no error, and nothing is deleted
    // through a link or where the name is not a plain file.
    if (LookAtFile(path).kind == TNativeEntry::File && !PathLeadsThroughLink(r, path) && !DeleteFileUtf8(path))
      throw EInOutError("Cannot remove the install record \"" + PathForMessage(path) + "\".");
    return;
  }
  // Built outside the try so that RecordText's error about the size reaches the caller with its
  // own message.
  const std::string text = RecordText(data, run);
  try {
    SaveBytesBelow(reinterpret_cast<const uint8_t*>(text.data()), text.size(), r, path);
  } catch (...) {
    throw EInOutError("Cannot write the install record \"" + PathForMessage(path) + "\".");
  }
}


}  // namespace ashveil
