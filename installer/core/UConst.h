// Package list files: which packages of the game client a modification reads,
// and which of their items.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ashveil {

using TStrArray = std::vector<std::string>;

// One package of a list file.
struct RPkgFiles {
  std::string PkgPath;      // client folder + the package line
  TStrArray Files;          // item path fragments (any case); empty: every item
  uint32_t FilesCount = 0;  // always Files.size(); the workers test this count
  // The package line was longer than kMaxListLineBytes: no file system holds
  // such a path. PkgPath keeps only the line's start and end, for the report;
  // the worker reports the line and opens nothing.
  bool LineTooLong = false;
};

using TPkgArray = std::vector<RPkgFiles>;

// Package list files shipped beside the executable, one per modification.
extern const char* const kCrashTanksList;  // "CrashTanks.cfg"
extern const char* const kMapTanksList;    // "MapTanks.cfg"
extern const char* const kTrainsList;      // "Trains.cfg"

// Reads a package list file (8-bit text in the system code page; lines end
// with CR, LF or CR LF) into `out`, which is emptied first. `clientDir` ends
// with a backslash. A missing file gives an empty array; a file that exists
// but cannot be read raises EFOpenError / EInOutError. Texts come out as UTF-8.
// It is read a line at a time; a line longer than kMaxListLineBytes names no
// package a file system could hold and no part of an item path (ZIP names end
// at 64 KiB): as a package line it gives an entry marked LineTooLong, as a
// file line an empty fragment, which a worker matches with no item.
void LoadPkgList(const std::string& listFile, const std::string& clientDir, TPkgArray& out);
constexpr size_t kMaxListLineBytes = 64 * 1024;
// True when LoadPkgList takes the (UTF-8) line as a package line exactly as
// it stands, nothing trimmed.
bool IsExactPackageLine(const std::string& line);

}  // namespace ashveil
