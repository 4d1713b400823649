/*
 * Carries out the program's file and folder work with POSIX calls. Functions with Native in their
 * name take a path whose separators are already slashes, and the others convert through NativePath
 * first. TRegularFile opens a path and then judges the descriptor it got, so the thing checked is
 * the thing read or written. TOpenFolder holds a directory descriptor and acts on single names
 * below it, with Child stepping down one level at a time; LinkOnTheWay walks a path by such steps
 * to find the first link. Failures come back as false, an empty value or a status.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "UErrors.h"
#include "UFileUtils.h"

namespace ashveil {

// Turns each backslash into a slash, so "a\b" becomes "a/b". A name read from a listing may hold a
// backslash of its own here, which is why the Native functions and TOpenFolder take names
// unconverted.
std::string NativePath(const std::string& path) {
  std::string out = path;
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// Text is passed on as it stands: no code page is applied here, unlike on Windows.
std::string SystemCodePageToUtf8(const std::string& text) {
  return text;
}

// stat follows links, so a link to a regular file counts and a dangling link does not. Devices,
// FIFOs and sockets are not files in this sense.
bool FileExists(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(NativePath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A link that leads to a folder counts as a folder here; NativeEntryKind is the one that tells
// them apart.
bool DirectoryExists(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(NativePath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes the folder and the missing levels above it. With only "a" present, "a/b/c" first fails
// with ENOENT, the recursion makes "a/b", and the second mkdir makes "c".
bool ForceDirectories(const std::string& dir) {
  std::string p = NativePath(dir);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // An empty name is no folder; "/" is kept by the loop above and ends as an existing folder.
  if (p.empty()) return false;
  // Creating first and looking only when that fails: a missing folder's
  // parent usually exists, and saving many files into new folders then costs
  // one call per folder instead of a look at every level.
  if (mkdir(p.c_str(), 0777) == 0) return true;
  // EEXIST is also reported when a file or a dangling link has the name, so only a real folder, or
  // a link to one, passes as success.
  if (errno == EEXIST) return DirectoryExists(p);
  if (errno != ENOENT) return false;
  const size_t slash = p.rfind('/');
  // Without a slash, or with the only one in front, there is no parent left to make, which ends
  // the recursion.
  if (slash == std::string::npos || slash == 0 || !ForceDirectories(p.substr(0, slash))) return false;
  // Another process may make the folder between the two mkdir calls, and that is as good as having
  // made it here.
  return mkdir(p.c_str(), 0777) == 0 || (errno == EEXIST && DirectoryExists(p));
}

const char kNativeDelim = '/';

// FileCallFails is asked first and can make the call fail with the file left alone. unlink takes
// away a link itself, not what it leads to.
bool DeleteNativeFile(const std::string& nativePath) {
  if (FileCallFails(TFileCall::Delete, nativePath)) return false;
  return unlink(nativePath.c_str()) == 0;
}

bool DeleteFileUtf8(const std::string& path) {
  return DeleteNativeFile(NativePath(path));
}

// rmdir refuses a folder that still has entries, so no content is lost through this call, and it
// refuses a symbolic link too.
bool RemoveNativeEmptyDirectory(const std::string& nativeDir) {
  std::string p = nativeDir;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return rmdir(p.c_str()) == 0;
}

bool RemoveEmptyDirectory(const std::string& dir) {
  return RemoveNativeEmptyDirectory(NativePath(dir));
}

// Trailing slashes must go first: lstat on "link/" would follow the link and report the folder
// behind it. FIFOs, sockets and devices count as File, and any failure of lstat, denied access
// included, reads as Missing.
TNativeEntry NativeEntryKind(const std::string& nativePath) {
  std::string p = nativePath;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) return TNativeEntry::Missing;
  if (S_ISLNK(st.st_mode)) return TNativeEntry::Link;
  return S_ISDIR(st.st_mode) ? TNativeEntry::Directory : TNativeEntry::File;
}

bool IsNativeLink(const std::string& nativePath) {
  return NativeEntryKind(nativePath) == TNativeEntry::Link;
}

// Makes one level only and returns false when anything stands at the name already, so true means
// that this call made the folder.
bool MakeNativeDirectory(const std::string& nativePath) {
  std::string p = nativePath;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return mkdir(p.c_str(), 0777) == 0;
}

// The result includes "." and "..", which a caller that walks down must skip. A folder that cannot
// be opened gives an empty list, with no sign of the failure; TOpenFolder::List reports it.
std::vector<TDirEntry> ListNativeDirectory(const std::string& nativeDir) {
  std::vector<TDirEntry> out;
  DIR* d = opendir(nativeDir.c_str());
  if (!d) return out;
  std::string base = nativeDir;
  if (base.empty() || base.back() != '/') base += '/';
  while (dirent* e = readdir(d)) {
    TDirEntry entry{e->d_name, false, false};
    // The type in the directory record saves a call per entry. Some file systems leave it unknown,
    // and then lstat decides; if that fails too, both flags stay false and the entry looks like a
    // plain file.
    if (e->d_type == DT_DIR) {
      entry.isDirectory = true;
    } else if (e->d_type == DT_LNK) {
      entry.isLink = true;
    } else if (e->d_type == DT_UNKNOWN) {
      // lstat: a link to a folder is not walked into, as on Windows.
      struct stat st;
      if (lstat((base + entry.name).c_str(), &st) == 0) {
        entry.isDirectory = S_ISDIR(st.st_mode);
        entry.isLink = S_ISLNK(st.st_mode);
      }
    }
    out.push_back(std::move(entry));
  }
  closedir(d);
  return out;
}

std::vector<TDirEntry> ListDirectory(const std::string& dir) {
  return ListNativeDirectory(NativePath(dir));
}

// readlink writes no terminator, so the buffer is cut to the returned length. At most 4095 bytes
// are taken, and a failure gives an empty string.
std::string ProgramFile() {
  std::string buf(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", &buf[0], buf.size() - 1);
  if (n <= 0) return std::string();
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// The final slash is kept, so a name can be appended directly: "/opt/app/setup" gives "/opt/app/".
// With no known program path the current folder is used.
std::string ProgramDir() {
  const std::string file = ProgramFile();
  return file.empty() ? "./" : file.substr(0, file.rfind('/') + 1);
}

// An unset and an empty TMPDIR both fall back to /tmp, so dir is not empty when its last character
// is looked at. The result ends in a slash.
std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  std::string dir = (t && *t) ? t : "/tmp";
  if (dir.back() != '/') dir += '/';
  return dir;
}

namespace {

// Gives the words that follow "It is " in the messages of TRegularFile::Open.
const char* WhatStandsThere(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "no regular file";
}

}  // namespace

TRegularFile::~TRegularFile() {
  Close();
}

// The descriptor is exchanged for -1, so just one of the two objects closes it. The source keeps
// its old FStatus; Valid tells whether it still has a file.
TRegularFile::TRegularFile(TRegularFile&& other) noexcept
    : FPath(std::move(other.FPath)),
      FWhy(std::move(other.FWhy)),
      FStatus(other.FStatus),
      FSystemError(other.FSystemError),
      FSize(other.FSize),
      FMtime(other.FMtime),
      FMode(other.FMode),
      FFd(std::exchange(other.FFd, -1)) {}

// The file held so far is closed before the new one is taken over. Without the self check, moving
// an object onto itself would close its own file.
TRegularFile& TRegularFile::operator=(TRegularFile&& other) noexcept {
  if (this != &other) {
    Close();
    FPath = std::move(other.FPath);
    FWhy = std::move(other.FWhy);
    FStatus = other.FStatus;
    FSystemError = other.FSystemError;
    FSize = other.FSize;
    FMtime = other.FMtime;
    FMode = other.FMode;
    FFd = std::exchange(other.FFd, -1);
  }
  return *this;
}

bool TRegularFile::Valid() const {
  return FFd >= 0;
}

// FFd is set to -1 before the close, so a second call, or the destructor after it, does nothing.
void TRegularFile::Close() {
  if (FFd >= 0) ::close(std::exchange(FFd, -1));
}

// Hands the descriptor to the caller, who must close it from then on; this object becomes invalid.
int TRegularFile::Release() {
  return std::exchange(FFd, -1);
}

// Opens first and asks afterwards what was opened; a look before the open could be outdated by the
// time of the open. On any refusal the descriptor is closed and FFd is not set.
bool TRegularFile::Open(const std::string& path, TOpenFor mode, bool noFollow, std::string* error) {
  BeginOpen(path);
  const auto fail = [&](TRegularStatus status, const std::string& why) { return FailOpen(status, why, error); };
  std::string native = NativePath(path);
  // O_NONBLOCK: the open of a FIFO returns at once (for writing with no
  // reader: ENXIO) instead of waiting for its other end; fstat then refuses it.
  int flags = O_NONBLOCK | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0);
  // Writing creates a missing file with mode 0600, less the umask, and puts each write at the end.
  // Existing content is not truncated.
  flags |= mode == TOpenFor::Read ? O_RDONLY : (O_WRONLY | O_APPEND | O_CREAT);
  const int fd = native.empty() ? -1 : ::open(native.c_str(), flags, 0600);
  if (fd < 0) {
    // errno is saved before lstat, which may overwrite it. An empty path is treated like a missing
    // file.
    const int e = native.empty() ? ENOENT : errno;
    struct stat st;
    const bool seen = !native.empty() && ::lstat(native.c_str(), &st) == 0;
    // ELOOP also stands for too many links along the way, so lstat confirms that the last part
    // itself is the link.
    if (e == ELOOP && noFollow && seen && S_ISLNK(st.st_mode))
      return fail(TRegularStatus::Link, "It is a symbolic link, which is not followed here.");
    if (e == ENXIO && seen && !S_ISREG(st.st_mode))
      return fail(TRegularStatus::NotRegular, std::string("It is ") + WhatStandsThere(st.st_mode) +
                                                  ", not a regular file.");
    // A folder gives EISDIR only when opened for writing. Opened for reading it succeeds, and the
    // fstat check below refuses it.
    if (e == EISDIR) return fail(TRegularStatus::Folder, "It is a folder, not a regular file.");
    FSystemError = static_cast<uint32_t>(e);
    // ENOTDIR means that a part of the way is not a folder, so nothing can exist at the path and
    // it counts as missing.
    return fail(e == ENOENT || e == ENOTDIR ? TRegularStatus::Missing : TRegularStatus::Failed,
                std::strerror(e));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved before close, which may change errno.
    const int e = errno;
    ::close(fd);
    FSystemError = static_cast<uint32_t>(e);
    return fail(TRegularStatus::Failed, std::strerror(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(S_ISDIR(st.st_mode) ? TRegularStatus::Folder : TRegularStatus::NotRegular,
                std::string("It is ") + WhatStandsThere(st.st_mode) + ", not a regular file.");
  }
  // Reads of a regular file never wait on the flag, but a descriptor handed
  // on should behave as any other.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FFd = fd;
  FStatus = TRegularStatus::Opened;
  FSize = static_cast<uint64_t>(st.st_size);
  // Seconds and nanoseconds are joined into nanoseconds since 1970: 2 s and 5 ns give 2000000005.
  FMtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type bits.
  FMode = static_cast<uint32_t>(st.st_mode & 07777);
  return true;
}

// Does one successful read, which may deliver less than size. A true result with got at 0 is the
// end of the file, so callers loop until then.
bool TRegularFile::Read(void* data, size_t size, size_t& got, std::string* error) {
  got = 0;
  for (;;) {
    const ssize_t n = ::read(FFd, data, size);
    if (n >= 0) {
      got = static_cast<size_t>(n);
      return true;
    }
    // A signal came before any byte was read; the read is simply repeated.
    if (errno == EINTR) continue;
    if (error) *error = "Cannot read file \"" + PathForMessage(FPath) + "\". " + std::strerror(errno);
    return false;
  }
}

// lseek returns the new position, so any other value is a failure. A position past the end is
// accepted, and reads there give 0 bytes.
bool TRegularFile::SeekTo(uint64_t offset) {
  return ::lseek(FFd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

// ---- folders held open ----

namespace {

// Stops at one character, so "/" stays the root instead of becoming empty.
std::string WithoutTrailingSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Why a folder could not be opened, looked at without following a link.
TFolderStatus StatusAt(int dirFd, const char* name, int openError) {
  // openError must be the errno of the failed open. It does not reliably tell a link from a file,
  // so the entry is looked at again; a folder that is there but would not open counts as Failed.
  if (openError == ENOENT) return TFolderStatus::Missing;
  struct stat st;
  if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? TFolderStatus::Missing : TFolderStatus::Failed;
  if (S_ISLNK(st.st_mode)) return TFolderStatus::Link;
  return S_ISDIR(st.st_mode) ? TFolderStatus::Failed : TFolderStatus::NotFolder;
}

// Keeps each call relative to FFd inside the held folder: "..", "a/b" or an absolute path would
// lead elsewhere.
bool IsOnePart(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

TOpenFolder::~TOpenFolder() {
  if (FFd >= 0) ::close(FFd);
}

// The source is left with -1, so the descriptor is closed once.
TOpenFolder::TOpenFolder(TOpenFolder&& other) noexcept
    : FNativeDir(std::move(other.FNativeDir)), FFd(std::exchange(other.FFd, -1)) {}

TOpenFolder& TOpenFolder::operator=(TOpenFolder&& other) noexcept {
  if (this != &other) {
    if (FFd >= 0) ::close(FFd);
    FFd = std::exchange(other.FFd, -1);
    FNativeDir = std::move(other.FNativeDir);
  }
  return *this;
}

bool TOpenFolder::Valid() const {
  return FFd >= 0;
}

// The result is invalid on failure and status, if given, says why. With refuseLink only the last
// part may not be a link; links earlier in the path are still followed.
TOpenFolder TOpenFolder::Open(const std::string& path, bool refuseLink, TFolderStatus* status) {
  TFolderStatus ignored;
  TFolderStatus& st = status ? *status : ignored;
  TOpenFolder f;
  const std::string p = WithoutTrailingSlashes(NativePath(path));
  if (p.empty()) {
    st = TFolderStatus::Failed;
    return f;
  }
  const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (refuseLink ? O_NOFOLLOW : 0));
  if (fd < 0) {
    st = StatusAt(AT_FDCWD, p.c_str(), errno);
    return f;
  }
  f.FFd = fd;
  // FNativeDir ends in one slash, so a name can be appended; the root stays "/" and does not
  // become "//".
  f.FNativeDir = p == "/" ? p : p + "/";
  st = TFolderStatus::Opened;
  return f;
}

// Opens, and with make first creates, one folder directly below this one. A name that is not a
// single part gives Failed without touching the disk.
TOpenFolder TOpenFolder::Child(const std::string& name, bool make, TFolderStatus* status, bool* made) const {
  TFolderStatus ignored;
  TFolderStatus& st = status ? *status : ignored;
  TOpenFolder f;
  st = TFolderStatus::Failed;
  if (made) *made = false;
  if (!Valid() || !IsOnePart(name)) return f;
  // Making never follows a link standing at the name (it fails with EEXIST);
  // the open below then refuses the link.
  if (make) {
    if (::mkdirat(FFd, name.c_str(), 0777) == 0) {
      // Set before the open below, so it stays true even if that open fails and the caller can
      // still know of the new folder.
      if (made) *made = true;
    } else if (errno != EEXIST) {
      // ENOENT here means that the held folder itself has been removed, so nothing can be made in
      // it.
      st = errno == ENOENT ? TFolderStatus::Missing : TFolderStatus::Failed;
      return f;
    }
  }
  // Resolved against the descriptor and not the path, so renaming or replacing a level above does
  // not lead the call elsewhere.
  const int fd = ::openat(FFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    st = StatusAt(FFd, name.c_str(), errno);
    return f;
  }
  f.FFd = fd;
  f.FNativeDir = FNativeDir + name + "/";
  st = TFolderStatus::Opened;
  return f;
}

// False means the listing is not complete, though entries may hold what was read before the error.
// "." and ".." are included.
bool TOpenFolder::List(std::vector<TDirEntry>& entries) const {
  entries.clear();
  if (!Valid() || FileCallFails(TFileCall::List, FNativeDir)) return false;
  // A descriptor of its own: the listing's position is not shared with FFd.
  const int fd = ::openat(FFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // On success the stream owns fd and closedir closes it; only on failure must it be closed here.
  DIR* d = fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  bool complete = true;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared on each round because the fstatat below may have set it.
    errno = 0;
    const dirent* e = readdir(d);
    if (!e) {
      complete = errno == 0;
      break;
    }
    TDirEntry entry{e->d_name, e->d_type == DT_DIR, e->d_type == DT_LNK};
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(FFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        entry.isDirectory = S_ISDIR(st.st_mode);
        entry.isLink = S_ISLNK(st.st_mode);
      }
    }
    entries.push_back(std::move(entry));
  }
  closedir(d);
  return complete;
}

// A name that is not a single part, an invalid folder and any failed look all read as Missing.
TNativeEntry TOpenFolder::EntryKind(const std::string& name) const {
  struct stat st;
  if (!Valid() || !IsOnePart(name) || fstatat(FFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return TNativeEntry::Missing;
  if (S_ISLNK(st.st_mode)) return TNativeEntry::Link;
  return S_ISDIR(st.st_mode) ? TNativeEntry::Directory : TNativeEntry::File;
}

// With flag 0 unlinkat removes a file or a link itself, not a folder.
bool TOpenFolder::RemoveFile(const std::string& name) const {
  if (!Valid() || !IsOnePart(name) || FileCallFails(TFileCall::Delete, FNativeDir + name)) return false;
  return ::unlinkat(FFd, name.c_str(), 0) == 0;
}

// AT_REMOVEDIR makes this act like rmdir: it takes empty folders only and fails on a link.
bool TOpenFolder::RemoveEmptyChild(const std::string& name) const {
  return Valid() && IsOnePart(name) && ::unlinkat(FFd, name.c_str(), AT_REMOVEDIR) == 0;
}

// Returns the path up to the first link or ".." in below, or an empty string if none is met. For
// "a\b\c" with b a link, that is root plus "a\b". The root itself may be a link.
std::string LinkOnTheWay(const std::string& root, const std::string& below) {
  TOpenFolder folder = TOpenFolder::Open(root, false);
  std::string path = IncludeTrailingBackslash(root);
  size_t start = 0;
  while (folder.Valid() && start < below.size()) {
    size_t sep = below.find_first_of("\\/", start);
    if (sep == std::string::npos) sep = below.size();
    const std::string part = below.substr(start, sep - start);
    start = sep + 1;
    // Doubled separators and "." stay on the same level and add nothing to the path.
    if (part.empty() || part == ".") continue;
    path += part;
    // ".." leads back up, so it is reported like a link.
    if (part == "..") return path;
    TFolderStatus status;
    TOpenFolder child = folder.Child(part, false, &status);
    if (status == TFolderStatus::Link) return path;
    // A missing part or a plain file makes child invalid, which ends the loop: no link can lie
    // below it.
    folder = std::move(child);
    path += "\\";
  }
  return std::string();
}

// Device and inode number together identify the folder, whatever path led to it. known is set only
// when fstat has answered.
TOpenFolder::TId TOpenFolder::Id() const {
  TId id;
  struct stat st;
  if (Valid() && fstat(FFd, &st) == 0) {
    id.known = true;
    id.device = static_cast<uint64_t>(st.st_dev);
    id.number = static_cast<uint64_t>(st.st_ino);
  }
  return id;
}

}  // namespace ashveil
