#include "UFileUtils.h"

#include <atomic>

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

bool IsUtf8Continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}
}  // namespace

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
  size_t chars = 0;
  for (char c : text) chars += !IsUtf8Continuation(c);
  if (chars <= maxChars || maxChars <= markChars + 2) return text;
  const size_t keep = (maxChars - markChars) / 2;
  // Byte offsets of the first `keep` characters and of the last `keep` ones,
  // never cutting a character apart.
  size_t head = 0;
  for (size_t seen = 0; head < text.size(); ++head) {
    if (!IsUtf8Continuation(text[head]) && seen++ == keep) break;
  }
  size_t tail = text.size();
  for (size_t seen = 0; tail > 0 && seen < keep;) {
    --tail;
    if (!IsUtf8Continuation(text[tail])) ++seen;
  }
  return text.substr(0, head) + kMark + text.substr(tail);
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
                                                   bool make, TFolderCache* cache, TFolderStatus* status) {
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
      if (st == TFolderStatus::Missing && make && ForceDirectories(root))
        opened = TOpenFolder::Open(root, false, &st);
      if (!opened.Valid()) return nullptr;
      folder = std::make_shared<const TOpenFolder>(std::move(opened));
      if (cache) cache->Add(root, folder);
    }
  }
  for (size_t pos = done; pos < nameStart;) {
    size_t sep = pos;
    while (sep < nameStart && !IsPathSeparator(fileName[sep])) ++sep;
    if (sep > pos) {
      TOpenFolder child = folder->Child(fileName.substr(pos, sep - pos), make, &st);
      if (!child.Valid()) return nullptr;
      folder = std::make_shared<const TOpenFolder>(std::move(child));
      if (cache) cache->Add(fileName.substr(0, sep + 1), folder);
    }
    pos = sep + 1;
  }
  st = TFolderStatus::Opened;
  return folder;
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

bool SameTextAZ(const std::string& a, const std::string& b) {
  return LowerAZ(a) == LowerAZ(b);
}

std::string TrimText(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
  return text.substr(b, e - b);
}

}  // namespace ashveil
