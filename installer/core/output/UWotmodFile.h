// The package's own file calls (UWotmodFile_posix.cpp / _win.cpp): its
// folder, its temporary file (created new, never through a link), the sync
// before the move, the move into place.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "UDigest.h"
#include "UFileUtils.h"

namespace ashveil {

struct TPackageFile {
  std::FILE* stream = nullptr;  // handed to minizip, which closes it
  int syncFd = -1;              // a second descriptor of the file: synced and closed at the end
};

// The folder `folder` below `root`, made where missing, never through a link.
std::shared_ptr<const TOpenFolder> MakePackageFolder(const std::string& root, const std::string& folder,
                                                     TFolderStatus* status);
// A new temporary file beside the package `finalName` in the folder; its
// name goes to tempName. No stream when it cannot be made.
TPackageFile CreatePackageTemporary(const TOpenFolder& folder, const std::string& finalName,
                                    std::string& tempName);
// Syncs the file's bytes to the disk and closes the second descriptor.
bool FinishPackageFile(TPackageFile& file);
// Moves the temporary over the package's name (replacing what stands there
// in one step).
bool MovePackageIntoPlace(const TOpenFolder& folder, const std::string& from, const std::string& to);
// The SHA-256 and size of a file, read piece by piece, never through a link
// at its name. Raises EInOutError when it cannot be read.
TSha256 Sha256OfFileNoFollow(const std::string& path, uint64_t* size = nullptr);

}  // namespace ashveil
