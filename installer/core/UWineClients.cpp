// The registry text reader: portable, so that its hostile-input tests run on
// every build.
#include "UWineClients.h"
#include "UUtf8.h"

#include <algorithm>
#include <cstdint>

#include "UFileUtils.h"

namespace ashveil {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Collects UTF-16 units from \x escapes; a high surrogate waits for its low
// half, anything unpaired becomes U+FFFD.
struct TUnitSink {
  std::string& out;
  // Zero means that no half is pending; it can serve as the mark because a high surrogate is at
  // least 0xD800.
  uint32_t high = 0;
  void Unit(uint32_t u) {
    if (high) {
      if (u >= 0xDC00 && u <= 0xDFFF) {
        // \xd83d\xde00 gives (0x3D << 10) + 0x200 = 0xF600, plus 0x10000 = U+1F600.
        AppendUtf8(out, 0x10000 + ((high - 0xD800) << 10) + (u - 0xDC00));
        high = 0;
        return;
      }
      // The waiting half is lost, but u itself is still judged below, so of two high halves in a
      // row the second waits in its turn.
      AppendUtf8(out, 0xFFFD);
      high = 0;
    }
    if (u >= 0xD800 && u <= 0xDBFF)
      high = u;
    else if (u >= 0xDC00 && u <= 0xDFFF)
      AppendUtf8(out, 0xFFFD);
    else
      AppendUtf8(out, u);
  }
  // Raw bytes are copied as they are. A waiting half must be written out first, or its U+FFFD
  // would land after this byte.
  void Byte(char c) {
    Flush();
    out += c;
  }
  void Flush() {
    if (high) AppendUtf8(out, 0xFFFD);
    high = 0;
  }
};

// Reads an escaped name or string up to the unescaped `close` character;
// pos starts after the opening character and ends after the closing one.
bool ParseEscaped(const std::string& text, size_t& pos, char close, std::string& out) {
  out.clear();
  TUnitSink sink{out};
  bool ended = false;  // a \0 ends the string; the rest is read and dropped
  std::string dropped;
  TUnitSink drop{dropped};
  const size_t n = text.size();
  while (pos < n) {
    const char c = text[pos++];
    TUnitSink& s = ended ? drop : sink;
    // An escaped closing character is consumed together with its backslash below, so the one seen
    // here really ends the name.
    if (c == close) {
      sink.Flush();
      return true;
    }
    if (c == '\n' || c == '\r') return false;  // strings never span lines
    if (c != '\\' || pos >= n) {
      s.Byte(c);
      continue;
    }
    const char e = text[pos++];
    switch (e) {
      case 'a':
        s.Byte('\a');
        break;
      case 'b':
        s.Byte('\b');
        break;
      case 'e':
        s.Byte('\x1b');
        break;
      case 'f':
        s.Byte('\f');
        break;
      case 'n':
        s.Byte('\n');
        break;
      case 'r':
        s.Byte('\r');
        break;
      case 't':
        s.Byte('\t');
        break;
      case 'v':
        s.Byte('\v');
        break;
      case 'x': {
        // At most four digits belong to the escape: \x00411 is U+0041 followed by the plain
        // character 1, and \x41g stops at the g.
        uint32_t u = 0;
        int digits = 0;
        while (digits < 4 && pos < n && HexDigit(text[pos]) >= 0) {
          u = u * 16 + static_cast<uint32_t>(HexDigit(text[pos++]));
          ++digits;
        }
        if (digits == 0) {
          s.Byte('x');
        } else if (u == 0) {
          // Flushes sink and not s, because a half still waiting belongs to the kept text; from
          // here on s is drop.
          sink.Flush();
          ended = true;
        } else {
          s.Unit(u);
        }
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          uint32_t u = static_cast<uint32_t>(e - '0');
          // k counts from 1 as the first digit is already in u: \351 is 3*64 + 5*8 + 1 = 233,
          // which Unit writes as U+00E9 in two bytes.
          for (int k = 1; k < 3 && pos < n && text[pos] >= '0' && text[pos] <= '7'; ++k)
            u = u * 8 + static_cast<uint32_t>(text[pos++] - '0');
          if (u == 0) {
            sink.Flush();
            ended = true;
          } else {
            s.Unit(u);
          }
        } else if (e == '\n' || e == '\r') {
          return false;
        } else {
          s.Byte(e);  // \\ \" \[ \] and anything unknown stand for themselves
        }
    }
  }
  return false;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

bool ParseWineRegString(const std::string& text, size_t& pos, std::string& out) {
  if (pos >= text.size() || text[pos] != '"') return false;
  ++pos;
  return ParseEscaped(text, pos, '"', out);
}

// One pass notes offsets into the text and copies only the key names. A file above the limit
// leaves the index empty, so Value finds nothing in it.
TWineRegistryIndex::TWineRegistryIndex(const std::string& fileText) : FText(fileText) {
  if (fileText.size() > kMaxWineRegistryFile) return;
  std::vector<std::pair<size_t, size_t>>* open = nullptr;  // the ranges of the key being read
  size_t start = 0;
  const size_t n = fileText.size();
  while (start < n) {
    size_t end = fileText.find('\n', start);
    if (end == std::string::npos) end = n;
    const size_t len = end - start;
    const size_t lineStart = start;
    start = end + 1;
    if (len == 0 || len > kMaxWineRegistryLine) continue;
    if (fileText[lineStart] != '[') {
      // The range grows to the start of the next line, or to the end of the text. Blank lines in
      // between do not close it; Value skips them again.
      if (open) open->back().second = std::min(start, n);
      continue;
    }
    const std::string line = fileText.substr(lineStart, len);
    size_t p = 1;
    std::string name;
    // Cleared before parsing, so that lines below a malformed header go to no key instead of the
    // previous one.
    open = nullptr;
    if (!ParseEscaped(line, p, ']', name)) continue;
    // A key that appears twice gets a second range under the same lowered name; Value goes through
    // them in file order.
    open = &FKeys[LowerAZ(name)];
    open->push_back({start, start});
  }
}

bool TWineRegistryIndex::Value(const std::string& key, const std::string& valueName, std::string& value) const {
  value.clear();
  const auto it = FKeys.find(LowerAZ(key));
  if (it == FKeys.end()) return false;
  for (const auto& range : it->second) {
    size_t start = range.first;
    while (start < range.second) {
      size_t end = FText.find('\n', start);
      if (end == std::string::npos || end > range.second) end = range.second;
      const size_t len = end - start;
      const size_t lineStart = start;
      start = end + 1;
      if (len == 0 || len > kMaxWineRegistryLine) continue;
      const std::string line = FText.substr(lineStart, len);
      size_t p = 0;
      std::string name;
      if (line[0] == '@') {
        p = 1;
      } else if (line[0] == '"') {
        if (!ParseWineRegString(line, p, name)) continue;
      } else {
        continue;
      }
      // The second test tells the default value from a quoted empty name: for an empty valueName
      // the line ""="x" is passed over and @="x" is taken.
      if (!SameTextAZ(name, valueName) || (line[0] == '@') != valueName.empty()) continue;
      while (p < line.size() && IsBlank(line[p])) ++p;
      if (p >= line.size() || line[p] != '=') continue;
      ++p;
      while (p < line.size() && IsBlank(line[p])) ++p;
      if (line.compare(p, 7, "str(2):") == 0) p += 7;
      std::string text;
      if (p < line.size() && line[p] == '"' && ParseWineRegString(line, p, text)) {
        value = text;
        return true;
      }
      return false;  // the value is there, but it holds no text
    }
  }
  return false;
}

// Indexes the whole text for a single look-up; for several questions to one file, keep a
// TWineRegistryIndex instead.
bool ReadWineRegistryValue(const std::string& fileText, const std::string& key, const std::string& valueName,
                           std::string& value) {
  return TWineRegistryIndex(fileText).Value(key, valueName, value);
}

}  // namespace ashveil
