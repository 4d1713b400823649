// The platform half of the record: looks at, reads and dates files without following links.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "UBinaryOps.h"
#include "UErrors.h"
#include "UInstallRecord.h"
#include "record/URecordInternal.h"

namespace ashveil {

namespace {

std::string Trimmed(const std::string& path) {
  std::string p = NativePath(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

TNativeEntry KindOf(mode_t mode) {
  if (S_ISLNK(mode)) return TNativeEntry::Link;
  if (S_ISDIR(mode)) return TNativeEntry::Directory;
  return TNativeEntry::File;
}

int64_t MtimeOf(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// utimensat's pair for "set the modification time to mtime (ns), leave the access time".
void ModificationTimeOnly(int64_t mtime, struct timespec (&times)[2]) {
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(mtime / 1000000000);
  times[1].tv_nsec = static_cast<long>(mtime % 1000000000);
  if (times[1].tv_nsec < 0) {
    times[1].tv_nsec += 1000000000;
    --times[1].tv_sec;
  }
}

struct TFd {
  int fd;
  ~TFd() {
    if (fd >= 0) close(fd);
  }
};

// Opens the file for reading without following a link at its name and
// without waiting on a pipe planted there (O_NONBLOCK); -1 when nothing is
// there or a link is (look says so).
int OpenNoFollow(const std::string& path, RFileLook& look) {
  const int fd = open(Trimmed(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) return fd;
  const int error = errno;
  if (error == ENOENT || error == ENOTDIR) return -1;
  if (error == ELOOP) {
    look.kind = TNativeEntry::Link;
    return -1;
  }
  throw EInOutError("Cannot open file \"" + PathForMessage(path) + "\". " + std::strerror(error));
}

// What the open descriptor is; true for a plain file. Anything but a regular
// file is "something else".
bool DescribeOpenFile(int fd, const std::string& path, RFileLook& look) {
  struct stat st;
  if (fstat(fd, &st) != 0)
    throw EInOutError("Cannot read file \"" + PathForMessage(path) + "\". " + std::strerror(errno));
  look.kind = S_ISREG(st.st_mode) ? TNativeEntry::File : TNativeEntry::Directory;
  look.size = static_cast<uint64_t>(st.st_size);
  look.mtime = MtimeOf(st);
  look.mode = static_cast<uint32_t>(st.st_mode & 07777);
  return S_ISREG(st.st_mode);
}

EInOutError LargerThan(const std::string& path, uint64_t maxBytes) {
  return EInOutError("File \"" + PathForMessage(path) + "\" is larger than " + std::to_string(maxBytes) +
                     " bytes.");
}

// The file at the open descriptor, hashed in pieces; false when it is no
// plain file or larger than maxBytes (look says what it is).
bool HashOpenFile(int fd, const std::string& path, uint64_t maxBytes, RFileLook& look, TSha256& hash) {
  if (!DescribeOpenFile(fd, path, look) || look.size > maxBytes) return false;
  std::vector<char> buffer(1 << 20);
  TSha256Hasher hasher;
  uint64_t done = 0;
  for (;;) {
    const ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      throw EInOutError("Cannot read file \"" + PathForMessage(path) + "\". " + std::strerror(errno));
    }
    if (got == 0) break;
    done += static_cast<uint64_t>(got);
    if (done > maxBytes) return false;  // it grew since fstat
    hasher.Update(buffer.data(), static_cast<size_t>(got));
  }
  look.size = done;
  hash = hasher.Finish();
  return true;
}

}  // namespace

RFileLook LookAtFile(const std::string& path) {
  RFileLook look;
  struct stat st;
  if (lstat(Trimmed(path).c_str(), &st) != 0) return look;
  look.kind = KindOf(st.st_mode);
  look.mode = static_cast<uint32_t>(st.st_mode & 07777);
  // Only a regular file is a file here: a device or pipe is "something else".
  if (look.kind == TNativeEntry::File && !S_ISREG(st.st_mode)) look.kind = TNativeEntry::Directory;
  look.size = static_cast<uint64_t>(st.st_size);
  look.mtime = MtimeOf(st);
  return look;
}

bool ReadFileNoFollow(const std::string& path, uint64_t maxBytes, std::string& bytes, RFileLook& look) {
  bytes.clear();
  look = RFileLook();
  TFd file{OpenNoFollow(path, look)};
  if (file.fd < 0) return false;
  const int fd = file.fd;
  if (!DescribeOpenFile(fd, path, look)) return false;
  if (look.size > maxBytes) throw LargerThan(path, maxBytes);
  bytes.resize(static_cast<size_t>(look.size));
  size_t done = 0;
  for (;;) {
    if (done == bytes.size()) {
      // The file may have grown since fstat: look for more, within the bound.
      if (bytes.size() >= maxBytes) {
        char probe;
        const ssize_t more = read(fd, &probe, 1);
        if (more == 0) break;
        if (more > 0) throw LargerThan(path, maxBytes);
        if (errno == EINTR) continue;
        throw EInOutError("Cannot read file \"" + PathForMessage(path) + "\". " + std::strerror(errno));
      }
      bytes.resize(std::min<size_t>(static_cast<size_t>(maxBytes), bytes.size() + 65536));
    }
    const ssize_t got = read(fd, &bytes[done], bytes.size() - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw EInOutError("Cannot read file \"" + PathForMessage(path) + "\". " + std::strerror(errno));
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  bytes.resize(done);
  look.size = done;
  return true;
}

bool SetFileTimeNoFollow(const std::string& path, int64_t mtime) {
  struct timespec times[2];
  ModificationTimeOnly(mtime, times);
  return utimensat(AT_FDCWD, Trimmed(path).c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

namespace record {

std::unique_ptr<TJournalFile> TJournalFile::Open(const std::string& root, const std::string& path) {
  if (PathLeadsThroughLink(root, path))
    throw EInOutError("Cannot write the install record \"" + PathForMessage(path) +
                      "\": a link or junction stands on its way.");
  // O_NONBLOCK: a pipe planted at the name must not hang the run.
  const int fd = open(Trimmed(path).c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    throw EInOutError("Cannot write the install record \"" + PathForMessage(path) + "\". " +
                      std::strerror(errno));
  std::unique_ptr<TJournalFile> journal(new TJournalFile);
  journal->FFd = fd;
  journal->FPath = path;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    throw EInOutError("Cannot write the install record \"" + PathForMessage(path) + "\": it is no file.");
  return journal;
}

TJournalFile::~TJournalFile() {
  if (FFd >= 0) close(FFd);
}

void TJournalFile::Append(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    if (FileCallFails(TFileCall::Write, FPath))
      throw EInOutError("Cannot write the install record \"" + PathForMessage(FPath) + "\". " +
                        std::strerror(ENOSPC));
    const ssize_t written = write(FFd, text.data() + done, text.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw EInOutError("Cannot write the install record \"" + PathForMessage(FPath) + "\". " +
                        std::strerror(errno));
    }
    done += static_cast<size_t>(written);
  }
}

bool HashFileNoFollow(const std::string& path, uint64_t maxBytes, RFileLook& look, TSha256& hash) {
  look = RFileLook();
  TFd file{OpenNoFollow(path, look)};
  if (file.fd < 0) return false;
  if (HashOpenFile(file.fd, path, maxBytes, look, hash)) return true;
  // A plain file that is still no hash was (or grew) past the bound.
  if (look.kind == TNativeEntry::File) throw LargerThan(path, maxBytes);
  return false;
}

namespace {

std::string LastPart(const std::string& rel) {
  const size_t sep = rel.rfind('\\');
  return sep == std::string::npos ? rel : rel.substr(sep + 1);
}

bool Matches(const std::vector<RContent>& own, const RFileLook& look, const TSha256& hash) {
  for (const RContent& c : own) {
    if (c.size == look.size && c.hash == hash) return true;
  }
  return false;
}

bool SizeFits(const std::vector<RContent>& own, uint64_t size) {
  for (const RContent& c : own) {
    if (c.size == size) return true;
  }
  return false;
}

// Opens a plain file by name in a held folder, never through a link; -1 with
// look.kind telling what stands there (Missing: nothing).
int OpenInFolder(int dir, const std::string& name, const std::string& path, RFileLook& look) {
  const int fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) return fd;
  const int error = errno;
  if (error == ENOENT) {
    look.kind = TNativeEntry::Missing;
    return -1;
  }
  if (error == ELOOP) {
    look.kind = TNativeEntry::Link;
    return -1;
  }
  throw EInOutError("Cannot open file \"" + PathForMessage(path) + "\". " + std::strerror(error));
}

}  // namespace

TRemoval RemoveFileIfOwn(const std::string& root, const std::string& rel, const std::vector<RContent>& own,
                         uint64_t maxBytes, RFileLook& look) {
  look = RFileLook();
  const std::string full = root + rel;
  TFolderStatus status;
  const std::shared_ptr<const TOpenFolder> dir = OpenFolderBelow(root, full, false, nullptr, &status);
  if (!dir) return status == TFolderStatus::Missing ? TRemoval::Missing : TRemoval::Failed;
  const std::string name = LastPart(rel);
  TFd file{-1};
  try {
    file.fd = OpenInFolder(dir->Descriptor(), name, full, look);
    if (file.fd < 0) return look.kind == TNativeEntry::Missing ? TRemoval::Missing : TRemoval::NotOwn;
    struct stat st;
    if (fstat(file.fd, &st) != 0) return TRemoval::Failed;
    if (!S_ISREG(st.st_mode) || !SizeFits(own, static_cast<uint64_t>(st.st_size))) {
      look.kind = S_ISREG(st.st_mode) ? TNativeEntry::File : TNativeEntry::Directory;
      look.size = static_cast<uint64_t>(st.st_size);
      return TRemoval::NotOwn;
    }
    TSha256 hash;
    if (!HashOpenFile(file.fd, full, maxBytes, look, hash) || !Matches(own, look, hash))
      return TRemoval::NotOwn;
  } catch (const std::exception&) {
    return TRemoval::Failed;
  }
  if (FileCallFails(TFileCall::Delete, full)) return TRemoval::Failed;
  // The name in the folder held open: a folder on the way swapped for a link
  // since is not followed. The entry is the file hashed unless it was
  // swapped itself, in this very folder, in between.
  struct stat now;
  if (fstatat(dir->Descriptor(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return TRemoval::Failed;
  struct stat hashed;
  if (fstat(file.fd, &hashed) != 0 || now.st_dev != hashed.st_dev || now.st_ino != hashed.st_ino)
    return TRemoval::Failed;
  return unlinkat(dir->Descriptor(), name.c_str(), 0) == 0 ? TRemoval::Removed : TRemoval::Failed;
}

TRestore RestoreCopy(const std::string& root, const std::string& copyRel, const std::string& placeRel,
                     const RContent& content, int64_t mtime) {
  const std::vector<RContent> own{content};
  const std::string copyFull = root + copyRel;
  const std::string placeFull = root + placeRel;
  const std::string copyName = LastPart(copyRel);
  const std::string placeName = LastPart(placeRel);
  // Whether the place holds the bytes already (a replace that never happened).
  const auto placeHoldsThem = [&](int placeDir) {
    RFileLook look;
    TFd fd{-1};
    try {
      fd.fd = OpenInFolder(placeDir, placeName, placeFull, look);
      TSha256 hash;
      return fd.fd >= 0 && HashOpenFile(fd.fd, placeFull, content.size, look, hash) &&
             Matches(own, look, hash);
    } catch (const std::exception&) {
      return false;
    }
  };
  TFolderStatus status;
  const std::shared_ptr<const TOpenFolder> copyDir = OpenFolderBelow(root, copyFull, false, nullptr, &status);
  TFd copy{-1};
  RFileLook look;
  if (copyDir) {
    try {
      copy.fd = OpenInFolder(copyDir->Descriptor(), copyName, copyFull, look);
    } catch (const std::exception&) {
      return TRestore::Failed;
    }
  } else if (status != TFolderStatus::Missing) {
    return TRestore::Failed;
  }
  if (copy.fd < 0 && (!copyDir || look.kind == TNativeEntry::Missing)) {
    TFolderStatus placeStatus;
    const std::shared_ptr<const TOpenFolder> placeDir =
        OpenFolderBelow(root, placeFull, false, nullptr, &placeStatus);
    return placeDir && placeHoldsThem(placeDir->Descriptor()) ? TRestore::AlreadyThere
                                                              : TRestore::CopyMissing;
  }
  if (copy.fd < 0) return TRestore::CopyDamaged;  // a link or other entry at the copy's name
  try {
    TSha256 hash;
    if (!HashOpenFile(copy.fd, copyFull, content.size, look, hash) || !Matches(own, look, hash))
      return TRestore::CopyDamaged;
  } catch (const std::exception&) {
    return TRestore::Failed;
  }
  const std::shared_ptr<const TOpenFolder> placeDir =
      OpenFolderBelow(root, placeFull, true, nullptr, &status);
  if (!placeDir) return TRestore::Failed;
  if (FileCallFails(TFileCall::Delete, copyFull)) return TRestore::Failed;
  struct stat hashed, now;
  if (fstat(copy.fd, &hashed) != 0 ||
      fstatat(copyDir->Descriptor(), copyName.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      now.st_dev != hashed.st_dev || now.st_ino != hashed.st_ino)
    return TRestore::Failed;
  // The time goes on before the move: an uninstall that dies right after it
  // leaves the file as it was, time and all.
  struct timespec times[2];
  ModificationTimeOnly(mtime, times);
  futimens(copy.fd, times);
  int moved = renameat2(copyDir->Descriptor(), copyName.c_str(), placeDir->Descriptor(), placeName.c_str(),
                        RENAME_NOREPLACE);
  if (moved != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // No such move on this file system: a second name, then the first goes.
    moved = linkat(copyDir->Descriptor(), copyName.c_str(), placeDir->Descriptor(), placeName.c_str(), 0);
    if (moved == 0) unlinkat(copyDir->Descriptor(), copyName.c_str(), 0);
  }
  if (moved != 0) {
    if (errno != EEXIST) return TRestore::Failed;
    if (!placeHoldsThem(placeDir->Descriptor())) return TRestore::PlaceTaken;
    unlinkat(copyDir->Descriptor(), copyName.c_str(), 0);
    return TRestore::AlreadyThere;
  }
  return TRestore::Restored;
}

void SetFileModeNoFollow(const std::string& path, uint32_t mode) {
  TFd fd{open(Trimmed(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  struct stat st;
  if (fd.fd >= 0 && fstat(fd.fd, &st) == 0 && S_ISREG(st.st_mode))
    fchmod(fd.fd, static_cast<mode_t>(mode & 07777));
}

std::string CurrentRunId() {
  return TemporaryNameRunId();
}

}  // namespace record

}  // namespace ashveil
