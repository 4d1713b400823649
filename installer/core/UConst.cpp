#include "UConst.h"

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
  const std::string content = ReadWholeFile(file);

  size_t pos = 0;
  const size_t n = content.size();
  while (pos < n) {
    size_t end = content.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = n;
    const std::string line = SystemCodePageToUtf8(content.substr(pos, end - pos));
    pos = end;
    if (pos < n) pos += (content[pos] == '\r' && pos + 1 < n && content[pos + 1] == '\n') ? 2 : 1;

    std::string t;
    switch (ClassifyPkgListLine(line, t)) {
      case TPkgListLine::Package: {
        RPkgFiles entry;
        entry.PkgPath = clientDir + t;
        out.push_back(std::move(entry));
        break;
      }
      case TPkgListLine::File:
        // A file line before any package line has no entry to go to.
        if (!out.empty()) {
          out.back().Files.push_back(t);
          out.back().FilesCount = static_cast<uint32_t>(out.back().Files.size());
        }
        break;
      case TPkgListLine::Ignored:
        break;
    }
  }
}

}  // namespace ashveil
