#include "URunLog.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "UFileUtils.h"

namespace ashveil {

namespace {

#ifdef _WIN32
const char kEol[] = "\r\n";
#else
const char kEol[] = "\n";
#endif

// A message longer than this is cut (start and end kept): one hostile name
// must not fill the log.
constexpr size_t kMaxMessageChars = 8000;
// The bound above applies to one line of a message, this one to the number of lines.
constexpr size_t kMaxMessageLines = 64;

struct TRunLogState {
  std::mutex lock;
  bool active = false;
  bool fileChosen = false;
  bool failed = false;
  std::string path;
  std::string pending;
};

TRunLogState& State() {
  static TRunLogState state;
  return state;
}

// A text from outside the program (option words, version.xml, names from
// packages, folders and records, messages) exactly as the messages show it:
// each of its own lines cut and escaped by ShortenForMessage, so that no
// control character or escape sequence reaches the file (a terminal showing
// the log would obey it, forge a block's separator or hide lines). Its line
// breaks (LF, CR LF) stay; Lines indents them.
std::string LogText(const std::string& text) {
  std::string kept;
  size_t start = 0;
  for (size_t lines = 0; start <= text.size() && lines < kMaxMessageLines; ++lines) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    size_t stop = end;
    if (stop > start && text[stop - 1] == '\r') --stop;
    if (lines > 0) kept += '\n';
    kept += ShortenForMessage(text.substr(start, stop - start), kMaxMessageChars);
    start = end + 1;
  }
  if (start <= text.size()) kept += "\n[...]";
  return kept;
}

// Each line of a text, the first after `head`, the others indented.
std::string Lines(const std::string& head, const std::string& text) {
  // The clock text is "hh:mm:ss +hhmm", so its first 8 characters drop the zone. Continuation
  // lines get 9 blanks, the width of the time and its space.
  std::string out = LocalTimeText(false).substr(0, 8) + " " + head;
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
  for (size_t i = 0; i < end; ++i) {
    const char c = text[i];
    // The CR of a CR LF pair is skipped, so "a\r\nb" breaks once; a lone CR still breaks the line.
    if (c == '\r' && i + 1 < end && text[i + 1] == '\n') continue;
    if (c == '\r' || c == '\n') {
      out += kEol;
      out += "         ";
      continue;
    }
    out += c;
  }
  return out + kEol;
}

// Caller holds the lock.
void Write(TRunLogState& s, const std::string& text, std::string* error) {
  if (s.failed || text.empty()) return;
  const std::string folder = ExtractFilePath(s.path);
  if (!folder.empty() && !DirectoryExists(folder)) ForceDirectories(folder);
  uint64_t size = 0;
  std::string why;
  if (!AppendToRunLogFile(s.path, text, size, why)) {
    s.failed = true;
    if (error) *error = why;
    return;
  }
  // Trimming happens while the caller's lock is held, so no other thread of this program appends
  // between the read and the replacement.
  if (size > kRunLogLimit) TrimRunLog(s.path, kRunLogLimit);
}

void Add(const std::string& text) {
  TRunLogState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  // Tested again under the lock, because the block may have ended since the caller asked
  // RunLogActive.
  if (!s.active) return;
  if (s.fileChosen)
    Write(s, text, nullptr);
  else
    s.pending += text;
}

}  // namespace

void BeginRunLog(const std::string& program, const std::string& version, const std::string& options) {
  TRunLogState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.active = true;
  s.fileChosen = false;
  s.failed = false;
  s.path.clear();
  s.pending = "==== " + LocalTimeText(true) + " ====" + kEol;
  s.pending += Lines("program: ", LogText(program + " " + version));
  s.pending += Lines("options: ", options.empty() ? std::string("(none)") : LogText(options));
}

bool UseRunLogFile(const std::string& path, std::string* error) {
  TRunLogState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  if (!s.active) return true;
  s.path = path.empty() ? DefaultRunLogPath() : path;
  s.fileChosen = true;
  s.failed = s.path.empty();
  if (s.failed) {
    if (error) *error = "no folder for it";
    return false;
  }
  Write(s, s.pending, error);
  s.pending.clear();
  return !s.failed;
}

void RunLogLine(const std::string& text) {
  if (!RunLogActive()) return;
  Add(Lines("", LogText(text)));
}

void RunLogMessage(const std::string& text, bool shown) {
  if (!RunLogActive()) return;
  Add(Lines(shown ? "message: " : "message (not shown): ", LogText(text)));
}

void EndRunLog(int exitCode) {
  if (!RunLogActive()) return;
  // This must come before the lock below: Add takes the same mutex, which is not recursive.
  Add(Lines("exit code: ", std::to_string(exitCode)));
  TRunLogState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  if (!s.fileChosen) {
    s.path = DefaultRunLogPath();
    s.fileChosen = true;
    s.failed = s.path.empty();
    Write(s, s.pending, nullptr);
    s.pending.clear();
  }
  s.active = false;
}

bool RunLogActive() {
  TRunLogState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.active;
}

std::string RunLogPath() {
  TRunLogState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.path;
}

void TrimRunLog(const std::string& path, uint64_t limit) {
  // Only the newest part is read, whatever the file's size: the newer half
  // of a file just past the bound, and never more than half the bound of a
  // file that something else made far larger.
  TRegularFile file;
  if (!file.Open(path, TOpenFor::Read, true) || file.Size() <= limit) return;
  const uint64_t size = file.Size();
  const uint64_t keep = std::min(size - size / 2, limit / 2);
  // One byte more in front: a block that begins right at the cut is found.
  const uint64_t from = size - keep - 1;
  std::string text(static_cast<size_t>(size - from), '\0');
  size_t done = 0;
  if (!file.SeekTo(from)) return;
  while (done < text.size()) {
    size_t got = 0;
    if (!file.Read(&text[done], text.size() - done, got) || got == 0) break;
    done += got;
  }
  text.resize(done);
  const uint32_t mode = file.Mode();
  file.Close();
  // It then begins at a block, or at least at a line.
  size_t cut = text.find("\n==== ");
  if (cut != std::string::npos) {
    ++cut;
  } else {
    cut = text.find('\n');
    cut = cut == std::string::npos ? text.size() : cut + 1;
  }
  std::string why;
  // On failure the next run tries again.
  ReplaceRunLogFile(path, text.substr(cut), mode, why);
}

}  // namespace ashveil
