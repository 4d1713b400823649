#include "UConst.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "UErrors.h"
#include "UFileUtils.h"

namespace ashveil {

const char* const kCrashTanksList = "CrashTanks.cfg";
const char* const kMapTanksList = "MapTanks.cfg";
const char* const kTrainsList = "Trains.cfg";

namespace {

// The extension runs from the last "." behind the last "\" or ":" ("/" is no
// separator in these files).
std::string ListLineExt(const std::string& t) {
  const size_t sep = t.find_last_of("\\:");
  const size_t dot = t.rfind('.');
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return std::string();
  return t.substr(dot);
}

enum class TPkgListLine { Ignored, Package, File };

TPkgListLine ClassifyPkgListLine(const std::string& line, std::string& trimmed) {
  trimmed = TrimText(line);
  if (trimmed.empty() || trimmed[0] == '#') return TPkgListLine::Ignored;
  // Exactly ".pkg": a package written ".PKG" is deliberately not one.
  if (ListLineExt(trimmed) == ".pkg") return TPkgListLine::Package;
  if (line[0] == ' ') return TPkgListLine::File;
  return TPkgListLine::Ignored;
}

}  // namespace

bool IsExactPackageLine(const std::string& line) {
  std::string t;
  return !line.empty() && ClassifyPkgListLine(line, t) == TPkgListLine::Package && t == line;
}

void LoadPkgList(const std::string& listFile, const std::string& clientDir, TPkgArray& out) {
  out.clear();
  // Only a regular file is a list. A folder, FIFO or device of that name is
  // an error (and is never waited for), unlike a list that is simply absent.
  TRegularFile file;
  std::string error;
  if (!file.Open(listFile, TOpenFor::Read, false, &error)) {
    if (file.Status() == TRegularStatus::Missing) return;
    throw EFOpenError(error);
  }

  const auto take = [&](const std::string& raw, bool tooLong) {
    const std::string line = SystemCodePageToUtf8(raw);
    std::string t;
    switch (ClassifyPkgListLine(line, t)) {
      case TPkgListLine::Package: {
        RPkgFiles entry;
        entry.PkgPath = clientDir + t;
        entry.LineTooLong = tooLong;
        out.push_back(std::move(entry));
        break;
      }
      case TPkgListLine::File:
        // A file line before any package line has no entry to go to. One too
        // long for any item path still makes the package's items chosen by
        // fragments (none of them by this one), not every item.
        if (!out.empty()) {
          out.back().Files.push_back(tooLong ? std::string() : t);
          out.back().FilesCount = static_cast<uint32_t>(out.back().Files.size());
        }
        break;
      case TPkgListLine::Ignored:
        break;
    }
  };
  // Read in pieces, a line at a time: a list is a few kilobytes, and a huge
  // file at its name (a sparse one of gigabytes, say) costs no more memory
  // than a line. Every CR and LF ends a line (CR LF gives an empty line
  // between, which, like any blank line, says nothing). Of a line longer
  // than any path a package could have only its start and its end are kept:
  // they tell what kind of line it is, and show it in the report.
  constexpr size_t kKept = 1024;
  std::string line, tail;
  bool overlong = false;
  std::vector<char> buf(1 << 20);
  for (;;) {
    size_t got = 0;
    if (!file.Read(buf.data(), buf.size(), got, &error)) throw EInOutError(error);
    if (got == 0) break;
    // The next CR and the next LF of the piece, each looked for again only
    // once passed: a piece of a million short lines with no CR in it is
    // still scanned once, not once per line.
    const char* const end = buf.data() + got;
    const auto next = [end](const char* from, char c) {
      const void* f = std::memchr(from, c, static_cast<size_t>(end - from));
      return f ? static_cast<const char*>(f) : end;
    };
    const char* cr = next(buf.data(), '\r');
    const char* lf = next(buf.data(), '\n');
    size_t pos = 0;
    while (pos < got) {
      const char* at = buf.data() + pos;
      if (cr < at) cr = next(at, '\r');
      if (lf < at) lf = next(at, '\n');
      const char* stop = std::min(cr, lf);
      const bool brk = stop != end;
      const size_t n = static_cast<size_t>(stop - at);
      if (!overlong && line.size() + n > kMaxListLineBytes) {
        overlong = true;
        tail = line.substr(line.size() - std::min(line.size(), kKept));
        if (line.size() < kKept) line.append(at, std::min(n, kKept - line.size()));
        line.resize(kKept);
        line.shrink_to_fit();
      }
      if (!overlong) {
        line.append(at, n);
      } else if (n >= kKept) {
        tail.assign(at + n - kKept, kKept);
      } else {
        tail.append(at, n);
        tail.erase(0, tail.size() - std::min(tail.size(), kKept));
      }
      pos += n;
      if (brk) {
        take(overlong ? line + tail : line, overlong);
        line.clear();
        tail.clear();
        overlong = false;
        ++pos;
      }
    }
  }
  if (overlong || !line.empty()) take(overlong ? line + tail : line, overlong);
}

}  // namespace ashveil
