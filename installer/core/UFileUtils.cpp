#include "UFileUtils.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "UErrors.h"

namespace ashveil {

namespace {
bool IsSeparator(char c) {
  return c == '\\' || c == '/' || c == ':';
}

std::atomic<TFileFaultHook> g_fileFault{nullptr};

// The installer's paths use "\\", and "/" is read as one everywhere.
bool IsPathSeparator(char c) {
  return c == '\\' || c == '/';
}

// Length of the well-formed UTF-8 character at text[i] (1 to 4 bytes), or 0
// when the byte there starts none: a stray continuation byte, an overlong
// form, a surrogate, a code point past U+10FFFF or a cut-off sequence.
size_t Utf8CharLength(const std::string& text, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b = at(i);
  if (b < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (text.size() - i < n) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
  }
  return n;
}

// One unit of a message text: a character, or a byte that starts none.
size_t UnitLength(const std::string& text, size_t i) {
  const size_t n = Utf8CharLength(text, i);
  return n ? n : 1;
}

// A character a terminal may take as a command: C0 controls, DEL and the C1
// controls (U+0080 to U+009F, which some terminals obey as 8-bit escapes).
bool IsControlChar(const std::string& text, size_t i, size_t length) {
  const unsigned char b = static_cast<unsigned char>(text[i]);
  if (length == 1) return b < 0x20 || b == 0x7F;
  return length == 2 && b == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
}

void AppendEscapedBytes(std::string& out, const std::string& text, size_t i, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  for (size_t k = i; k < i + n; ++k) {
    const unsigned char b = static_cast<unsigned char>(text[k]);
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
}

std::string Escaped(const std::string& text, bool keepLineBreaks) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t n = Utf8CharLength(text, i);
    const char c = text[i];
    if (keepLineBreaks && (c == '\n' || c == '\t')) {
      out += c;
    } else if (keepLineBreaks && c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      // The messages' own line ends (CR LF, as the Windows program shows them).
    } else if (n == 0 || IsControlChar(text, i, n)) {
      AppendEscapedBytes(out, text, i, n ? n : 1);
    } else {
      out.append(text, i, n);
    }
    i += n ? n : 1;
  }
  return out;
}
}  // namespace

std::string EscapeControlCharacters(const std::string& text) {
  return Escaped(text, false);
}

std::string TextForTerminal(const std::string& text) {
  return Escaped(text, true);
}

void SetFileFaultHook(TFileFaultHook hook) {
  g_fileFault.store(hook);
}

bool FileCallFails(TFileCall call, const std::string& path) {
  const TFileFaultHook hook = g_fileFault.load();
  return hook && hook(call, path);
}

std::string ShortenForMessage(const std::string& text, size_t maxChars) {
  static const char kMark[] = " [...] ";
  const size_t markChars = sizeof kMark - 1;
  // Characters are counted as they will show: a byte that starts no UTF-8
  // character counts as one, so no text escapes the cut by being invalid, and
  // the kept part holds at most four bytes per character.
  size_t units = 0;
  for (size_t i = 0; i < text.size(); i += UnitLength(text, i)) ++units;
  if (units <= maxChars) return EscapeControlCharacters(text);
  if (maxChars <= markChars + 2) {
    // No room for the mark: the first characters only.
    size_t end = 0;
    for (size_t seen = 0; seen < maxChars; ++seen) end += UnitLength(text, end);
    return EscapeControlCharacters(text.substr(0, end));
  }
  const size_t keep = (maxChars - markChars) / 2;
  size_t head = 0, tail = 0;
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); i += UnitLength(text, i), ++seen) {
    if (seen == keep) head = i;
    if (seen == units - keep) {
      tail = i;
      break;
    }
  }
  return EscapeControlCharacters(text.substr(0, head)) + kMark + EscapeControlCharacters(text.substr(tail));
}

bool HasControlCharacter(const std::string& text) {
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

std::shared_ptr<const TOpenFolder> TFolderCache::Find(const std::string& path) {
  const auto it = FIndex.find(path);
  if (it == FIndex.end()) return nullptr;
  FEntries.splice(FEntries.begin(), FEntries, it->second);
  return it->second->second;
}

void TFolderCache::Add(const std::string& path, std::shared_ptr<const TOpenFolder> folder) {
  const auto it = FIndex.find(path);
  if (it != FIndex.end()) {
    FEntries.erase(it->second);
    FIndex.erase(it);
  }
  FEntries.emplace_front(path, std::move(folder));
  FIndex[path] = FEntries.begin();
  // Natively each entry holds a descriptor: the least recently used go.
  while (FEntries.size() > kCapacity) {
    FIndex.erase(FEntries.back().first);
    FEntries.pop_back();
  }
}

void TFolderCache::Clear() {
  FIndex.clear();
  FEntries.clear();
}

std::shared_ptr<const TOpenFolder> OpenFolderBelow(const std::string& root, const std::string& fileName,
                                                   bool make, TFolderCache* cache, TFolderStatus* status,
                                                   std::vector<std::string>* made,
                                                   const std::function<void(const std::string&)>* beforeMake) {
  TFolderStatus ignored;
  TFolderStatus& st = status ? *status : ignored;
  st = TFolderStatus::Failed;
  if (root.empty() || fileName.size() <= root.size() || fileName.compare(0, root.size(), root) != 0)
    return nullptr;
  if (!IsPathSeparator(root.back()) && !IsPathSeparator(fileName[root.size()])) return nullptr;
  // Only "\\" and "/" part the path here: on Linux a ":" is part of a name.
  const size_t lastSep = fileName.find_last_of("\\/");
  if (lastSep == std::string::npos || lastSep + 1 < root.size()) return nullptr;
  const size_t nameStart = lastSep + 1;

  // The deepest level already open: in the common case the file's own folder.
  std::shared_ptr<const TOpenFolder> folder;
  size_t done = nameStart;  // [0, done) is open
  if (cache) {
    while (done > root.size() && !(folder = cache->Find(fileName.substr(0, done)))) {
      // One level up: to just behind the separator before the last part.
      --done;
      while (done > root.size() && !IsPathSeparator(fileName[done - 1])) --done;
    }
  }
  if (!folder) {
    done = root.size();
    if (cache) folder = cache->Find(root);
    if (!folder) {
      // The destination itself is made as any folder would be: it is trusted.
      TOpenFolder opened = TOpenFolder::Open(root, false, &st);
      if (st == TFolderStatus::Missing && make && ForceDirectories(root)) {
        opened = TOpenFolder::Open(root, false, &st);
        if (made) made->push_back(root);
      }
      if (!opened.Valid()) return nullptr;
      folder = std::make_shared<const TOpenFolder>(std::move(opened));
      if (cache) cache->Add(root, folder);
    }
  }
  for (size_t pos = done; pos < nameStart;) {
    size_t sep = pos;
    while (sep < nameStart && !IsPathSeparator(fileName[sep])) ++sep;
    if (sep > pos) {
      bool madeHere = false;
      const std::string part = fileName.substr(pos, sep - pos);
      TOpenFolder child;
      if (make && beforeMake) {
        child = folder->Child(part, false, &st);
        if (!child.Valid() && st == TFolderStatus::Missing) {
          (*beforeMake)(fileName.substr(0, sep + 1));
          child = folder->Child(part, true, &st, &madeHere);
        }
      } else {
        child = folder->Child(part, make, &st, &madeHere);
      }
      if (madeHere && made) made->push_back(fileName.substr(0, sep + 1));
      if (!child.Valid()) return nullptr;
      folder = std::make_shared<const TOpenFolder>(std::move(child));
      if (cache) cache->Add(fileName.substr(0, sep + 1), folder);
    }
    pos = sep + 1;
  }
  st = TFolderStatus::Opened;
  return folder;
}

void TRegularFile::BeginOpen(const std::string& path) {
  Close();
  FPath = path;
  FWhy.clear();
  FSystemError = 0;
  FSize = 0;
  FMtime = 0;
  FMode = 0;
}

bool TRegularFile::FailOpen(TRegularStatus status, const std::string& why, std::string* error) {
  FStatus = status;
  FWhy = why;
  if (error) *error = "Cannot open file \"" + PathForMessage(FPath) + "\". " + why;
  return false;
}

TRegularFile OpenRegularFileForReading(const std::string& path, bool noFollow) {
  TRegularFile file;
  std::string error;
  if (!file.Open(path, TOpenFor::Read, noFollow, &error)) throw EFOpenError(error);
  return file;
}

std::string ReadWholeFile(const std::string& path, size_t maxBytes) {
  TRegularFile file = OpenRegularFileForReading(path);
  return ReadWholeFile(file, maxBytes);
}

std::string ReadWholeFile(TRegularFile& file, size_t maxBytes) {
  const std::string& path = file.Path();
  std::string out;
  char buf[65536];
  std::string error;
  for (;;) {
    size_t got = 0;
    if (!file.Read(buf, sizeof buf, got, &error)) throw EInOutError(error);
    if (got == 0) break;
    if (got > maxBytes - std::min(maxBytes, out.size()))
      throw EInOutError("Cannot read file \"" + PathForMessage(path) + "\". It is larger than " +
                        std::to_string(maxBytes) + " bytes.");
    out.append(buf, got);
  }
  return out;
}

bool ReadBoundedFile(const std::string& path, size_t limit, std::string& text) {
  text.clear();
  TRegularFile file;
  if (!file.Open(path, TOpenFor::Read, false) || file.Size() > limit) return false;
  try {
    text = ReadWholeFile(file, limit);
    return true;
  } catch (...) {
    text.clear();
    return false;
  }
}

std::string ReadFirstLine(const std::string& path, size_t maxBytes, bool* whole) {
  TRegularFile file = OpenRegularFileForReading(path);
  return ReadFirstLine(file, maxBytes, whole);
}

std::string ReadFirstLine(TRegularFile& file, size_t maxBytes, bool* whole) {
  std::string out;
  char buf[4096];
  std::string error;
  while (out.size() < maxBytes) {
    size_t got = 0;
    if (!file.Read(buf, std::min(sizeof buf, maxBytes - out.size()), got, &error)) throw EInOutError(error);
    if (got == 0) break;
    const char* end = static_cast<const char*>(std::memchr(buf, '\n', got));
    const char* cr = static_cast<const char*>(std::memchr(buf, '\r', end ? static_cast<size_t>(end - buf) : got));
    if (cr) end = cr;
    if (end) {
      out.append(buf, static_cast<size_t>(end - buf));
      if (whole) *whole = true;
      return out;
    }
    out.append(buf, got);
  }
  if (whole) {
    // At the bound: the line is whole only when the file ends or breaks the line right there.
    char next = 0;
    size_t got = 0;
    *whole = out.size() < maxBytes || (file.Read(&next, 1, got, nullptr) && (got == 0 || next == '\n' || next == '\r'));
  }
  return out;
}

std::string PathForMessage(const std::string& path) {
  return ShortenForMessage(NativePath(path));
}

size_t ExtractFileNameStart(const std::string& path) {
  for (size_t i = path.size(); i > 0; --i) {
    if (IsSeparator(path[i - 1])) return i;
  }
  return 0;
}

std::string ExtractFilePath(const std::string& path) {
  return path.substr(0, ExtractFileNameStart(path));
}

std::string ExtractFileName(const std::string& path) {
  return path.substr(ExtractFileNameStart(path));
}

std::string ExtractFileExt(const std::string& path) {
  const std::string name = ExtractFileName(path);
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

std::string IncludeTrailingBackslash(const std::string& path) {
  if (!path.empty() && (path.back() == '\\' || path.back() == '/')) return path;
  return path + '\\';
}

std::string LowerAZ(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool SameTextAZ(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

std::string TrimText(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
  return text.substr(b, e - b);
}

namespace {
bool IsNativeSeparator(char c) {
#ifdef _WIN32
  return c == '\\' || c == '/';
#else
  return c == '/';
#endif
}
}  // namespace

bool PathLeadsThroughLink(const std::string& root, const std::string& path) {
  // NativePath changes characters one for one, so the root's length still
  // marks where the part below it starts.
  const std::string nativeRoot = NativePath(root);
  const std::string native = NativePath(path);
  if (native.size() < nativeRoot.size() || native.compare(0, nativeRoot.size(), nativeRoot) != 0) return true;
  size_t pos = nativeRoot.size();
  while (pos < native.size()) {
    size_t sep = pos;
    while (sep < native.size() && !IsNativeSeparator(native[sep])) ++sep;
    if (sep > pos) {
      switch (NativeEntryKind(native.substr(0, sep))) {
        case TNativeEntry::Link:
          return true;
        case TNativeEntry::Missing:
          return false;  // nothing below a missing part exists either
        default:
          break;
      }
    }
    pos = sep + 1;
  }
  return false;
}

}  // namespace ashveil
