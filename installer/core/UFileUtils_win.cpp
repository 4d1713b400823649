/*
 * Carries out the same file and folder work with the wide-character Windows calls, converting
 * UTF-8 text at each call. EntryKindOfAttributes is the one place that decides between link,
 * folder and file, and the listings, TRegularFile, TOpenFolder and LinkOnTheWay rely on it.
 * TRegularFile owns a handle and judges the file through it, while TOpenFolder holds only a path
 * and a flag and looks at the disk again at each step. LinkOnTheWay keeps each level open while it
 * walks down. Code that reads GetLastError does so before another system call can change it.
 */
#include <windows.h>

#include <algorithm>
#include <memory>
#include <vector>
#include <utility>

#include "UErrors.h"
#include "UFileUtils.h"

namespace ashveil {

// The first call measures and the second fills. The length is passed explicitly, so no terminator
// is counted and the result has exactly n units. Empty text returns early because the call fails
// on length 0.
std::wstring Utf8ToWide(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
  return out;
}

// Measures, then fills, like Utf8ToWide. The size can grow: one character outside the basic plane
// is 2 wide units and becomes 4 bytes.
std::string WideToUtf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
  return out;
}

// Windows calls accept both separators in ordinary paths, so nothing is converted and the plain
// and Native functions can share their paths.
std::string NativePath(const std::string& path) {
  return path;
}

// There is no direct way from the system code page to UTF-8, so the text goes through UTF-16. Use
// it only on text in that code page; UTF-8 passed in would be converted twice.
std::string SystemCodePageToUtf8(const std::string& text) {
  if (text.empty()) return std::string();
  const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &wide[0], n);
  return WideToUtf8(wide);
}

// The attributes are those of the entry itself, so a link to a file counts even when its target is
// gone.
bool FileExists(const std::string& path) {
  if (path.empty()) return false;
  const DWORD a = GetFileAttributesW(Utf8ToWide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(const std::string& path) {
  if (path.empty()) return false;
  // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit included, so it must be ruled out
  // first or a missing path would pass as a folder.
  const DWORD a = GetFileAttributesW(Utf8ToWide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Makes the folder after the missing levels above it, top level first. An existing folder returns
// early, which also ends the recursion.
bool ForceDirectories(const std::string& dir) {
  std::string p = dir;
  while (p.size() > 1 && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  if (p.empty()) return false;
  if (DirectoryExists(p)) return true;
  // The recursion below needs a parent shorter than p, so each step works on less text and it must
  // come to an end.
  const std::string parent = ExtractFilePath(p);
  // Stop at a drive ("C:") or UNC root: those are never created here.
  if (!parent.empty() && parent.size() < p.size() && parent.back() != ':' && !ForceDirectories(parent))
    return false;
  // CreateDirectoryW also fails when another process made the folder in the meantime; the second
  // look accepts that, but not a file of the same name.
  return CreateDirectoryW(Utf8ToWide(p).c_str(), nullptr) || DirectoryExists(p);
}

const char kNativeDelim = '\\';

// A failure asked for by FileCallFails sets the last error as a denied deletion would, so a caller
// reading GetLastError finds a fitting reason and no leftover value.
bool DeleteNativeFile(const std::string& nativePath) {
  if (FileCallFails(TFileCall::Delete, nativePath)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return DeleteFileW(Utf8ToWide(nativePath).c_str()) != 0;
}

bool DeleteFileUtf8(const std::string& path) {
  return DeleteNativeFile(path);
}

#ifndef IsReparseTagNameSurrogate
// This tag bit marks a reparse point that stands for another name, as junctions and symbolic links
// do.
#define IsReparseTagNameSurrogate(tag) (((tag)&0x20000000) != 0)
#endif

// A reparse point counts as a link only if its tag stands for another name: the symbolic link tag
// 0xA000000C has the bit 0x20000000 and does. Others, which only store their data differently,
// remain files or folders. Tag 0 means the tag could not be read, and the entry is then taken for
// a link, so it is not walked into.
TNativeEntry EntryKindOfAttributes(uint32_t attributes, uint32_t reparseTag) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && (reparseTag == 0 || IsReparseTagNameSurrogate(reparseTag)))
    return TNativeEntry::Link;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? TNativeEntry::Directory : TNativeEntry::File;
}

// Any failure to read the attributes, denied access included, reads as Missing.
TNativeEntry NativeEntryKind(const std::string& nativePath) {
  std::string p = nativePath;
  while (p.size() > 1 && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  // The attributes of the entry itself: a reparse point is never followed here.
  const std::wstring wide = Utf8ToWide(p);
  const DWORD a = GetFileAttributesW(wide.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return TNativeEntry::Missing;
  // Stays 0 if the directory record cannot be read, which makes the reparse point a link.
  DWORD tag = 0;
  if (a & FILE_ATTRIBUTE_REPARSE_POINT) {
    // The tag comes with the entry's directory record (a name without wildcards finds the entry itself).
    WIN32_FIND_DATAW fd;
    const HANDLE h = FindFirstFileW(wide.c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
      // dwReserved0 holds the tag only when the record has the reparse attribute; otherwise its
      // value has no meaning.
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) tag = fd.dwReserved0;
      FindClose(h);
    }
  }
  return EntryKindOfAttributes(a, tag);
}

bool IsNativeLink(const std::string& nativePath) {
  return NativeEntryKind(nativePath) == TNativeEntry::Link;
}

// Makes one level only and returns false when the name is taken, so true means that this call made
// the folder.
bool MakeNativeDirectory(const std::string& nativePath) {
  std::string p = nativePath;
  while (p.size() > 1 && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  return CreateDirectoryW(Utf8ToWide(p).c_str(), nullptr) != 0;
}

// A file time counts steps of 100 ns, hence the factor 100: 10000000 ticks past the Unix epoch
// give 1000000000 ns. The result is negative for earlier times.
int64_t UnixNanosOfFileTime(uint32_t low, uint32_t high) {
  // high is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  const int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
  return (ticks - kUnixEpochFileTimeTicks) * 100;
}

// Gives the system's text for an error code, without the line break and blanks at its end so that
// it fits into a message. A code without a text gives, for example, "System error 12345".
// IGNORE_INSERTS leaves placeholders such as %1 alone, as there are no arguments to fill them.
std::string SystemErrorText(uint32_t code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // The text is copied before the buffer, which the system allocated, is given back with
  // LocalFree.
  std::wstring text = n ? std::wstring(buf, n) : L"System error " + std::to_wstring(code);
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
    text.pop_back();
  return WideToUtf8(text);
}

bool RemoveEmptyDirectory(const std::string& dir) {
  return RemoveNativeEmptyDirectory(dir);
}

// RemoveDirectoryW refuses a folder that has entries. On a junction or a link to a folder it
// removes the link itself and leaves the target alone.
bool RemoveNativeEmptyDirectory(const std::string& dir) {
  std::string p = dir;
  while (p.size() > 1 && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  return RemoveDirectoryW(Utf8ToWide(p).c_str()) != 0;
}

std::vector<TDirEntry> ListDirectory(const std::string& dir) {
  return ListNativeDirectory(dir);
}

// Includes "." and "..", which a caller that walks down must skip. A failure to open gives an
// empty list and an error later on a shorter one, without a sign of either; TOpenFolder::List
// reports them.
std::vector<TDirEntry> ListNativeDirectory(const std::string& dir) {
  std::vector<TDirEntry> out;
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(Utf8ToWide(IncludeTrailingBackslash(dir) + "*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return out;
  do {
    // A junction or link to a folder is not walked into: it may lead outside, or back up.
    const TNativeEntry kind = EntryKindOfAttributes(fd.dwFileAttributes, fd.dwReserved0);
    // A link to a folder has isLink set and isDirectory clear, so a test for isDirectory alone is
    // enough to stay out of it.
    out.push_back({WideToUtf8(fd.cFileName), kind == TNativeEntry::Directory, kind == TNativeEntry::Link});
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return out;
}

// The buffer has room for the longest path Windows allows, about 32767 characters. A failure
// returns 0 and so gives an empty string.
std::string ProgramFile() {
  std::wstring buf(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, &buf[0], static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return WideToUtf8(buf);
}

std::string ProgramDir() {
  return ExtractFilePath(ProgramFile());
}

std::string TempDir() {
  // The platform reports the folder with its final backslash; at most 1023 characters are taken.
  wchar_t buf[1024] = {};
  const DWORD n = GetTempPathW(1024, buf);
  // A buffer that is too small makes the call return the size it needs, not the count written, so
  // n at 1024 or more means buf has no usable path.
  if (n == 0 || n >= 1024) return std::string();
  return WideToUtf8(std::wstring(buf, n));
}

TRegularFile::~TRegularFile() {
  Close();
}

// The source is left with null, so the handle is closed once. It keeps its old FStatus; Valid
// tells whether it still has a file.
TRegularFile::TRegularFile(TRegularFile&& other) noexcept
    : FPath(std::move(other.FPath)),
      FWhy(std::move(other.FWhy)),
      FStatus(other.FStatus),
      FSystemError(other.FSystemError),
      FSize(other.FSize),
      FMtime(other.FMtime),
      FMode(other.FMode),
      FHandle(std::exchange(other.FHandle, nullptr)) {}

// Closes the file held so far before taking over the other. The self check keeps an object moved
// onto itself from closing its own file.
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
    FHandle = std::exchange(other.FHandle, nullptr);
  }
  return *this;
}

bool TRegularFile::Valid() const {
  // Null is the only mark of an empty object: Open turns INVALID_HANDLE_VALUE into a failure and
  // does not store it.
  return FHandle != nullptr;
}

// FHandle is cleared before the handle is closed, so a repeated call or the destructor finds
// nothing to do.
void TRegularFile::Close() {
  if (FHandle) CloseHandle(std::exchange(FHandle, nullptr));
}

// The caller owns the handle from here on and must close it with CloseHandle; this object becomes
// invalid.
void* TRegularFile::Release() {
  return std::exchange(FHandle, nullptr);
}

// Opens first, then asks the handle what it is: disk file or not, link, folder, and last a regular
// file. FHandle is set only after all these checks. With noFollow the open stops at a link, so
// that it can be recognised and refused.
bool TRegularFile::Open(const std::string& path, TOpenFor mode, bool noFollow, std::string* error) {
  BeginOpen(path);
  const auto fail = [&](TRegularStatus status, const std::string& why) { return FailOpen(status, why, error); };
  // Backup semantics: a folder opens too, so that it is named as one rather
  // than as "access denied".
  DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS | (noFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  const bool read = mode == TOpenFor::Read;
  // FILE_APPEND_DATA without general write access puts each write at the end, and OPEN_ALWAYS
  // creates a missing file but keeps an existing one. A file open for reading cannot be renamed or
  // deleted by others meanwhile; one open for appending can.
  HANDLE h = path.empty() ? INVALID_HANDLE_VALUE
                          : CreateFileW(Utf8ToWide(path).c_str(), read ? GENERIC_READ : FILE_APPEND_DATA,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | (read ? 0 : FILE_SHARE_DELETE),
                                        nullptr, read ? OPEN_EXISTING : OPEN_ALWAYS, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // Read at once, before another call replaces it. An empty path made no system call, so it gets
    // the code of a missing file.
    const DWORD e = path.empty() ? ERROR_FILE_NOT_FOUND : GetLastError();
    FSystemError = e;
    return fail(e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? TRegularStatus::Missing
                                                                        : TRegularStatus::Failed,
                SystemErrorText(e));
  }
  // Closes the handle on each refusal below; only the release at the end passes it to FHandle.
  std::unique_ptr<void, decltype(&CloseHandle)> owner(h, &CloseHandle);
  // A pipe or device (a named pipe's path, CON, COM1 ...) answers to reads
  // only when its other end writes.
  const DWORD type = GetFileType(h);
  if (type != FILE_TYPE_DISK) {
    const char* what = type == FILE_TYPE_PIPE ? "a pipe" : type == FILE_TYPE_CHAR ? "a device" : "no disk file";
    return fail(TRegularStatus::NotRegular, std::string("It is ") + what + ", not a regular file.");
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) {
    // Kept in FSystemError first, because SystemErrorText makes system calls that may change the
    // last error.
    FSystemError = GetLastError();
    return fail(TRegularStatus::Failed, SystemErrorText(FSystemError));
  }
  DWORD tag = 0;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // If this query fails, tag stays 0, and with noFollow the entry is refused as a link.
    FILE_ATTRIBUTE_TAG_INFO tagInfo;
    if (GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tagInfo, sizeof tagInfo)) tag = tagInfo.ReparseTag;
  }
  // Without noFollow a reparse point was followed by the open: the handle
  // is the file it led to.
  const TNativeEntry kind =
      EntryKindOfAttributes(noFollow ? info.dwFileAttributes : info.dwFileAttributes & ~FILE_ATTRIBUTE_REPARSE_POINT, tag);
  if (kind == TNativeEntry::Link) return fail(TRegularStatus::Link, "It is a link or junction, which is not followed here.");
  if (kind == TNativeEntry::Directory) return fail(TRegularStatus::Folder, "It is a folder, not a regular file.");
  FHandle = owner.release();
  FStatus = TRegularStatus::Opened;
  // The size comes in two 32-bit halves: high 1 and low 0 are 4294967296 bytes.
  FSize = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  FMtime = UnixNanosOfFileTime(info.ftLastWriteTime.dwLowDateTime, info.ftLastWriteTime.dwHighDateTime);
  return true;
}

// Does one read, which may deliver less than size. A true result with got at 0 is the end of the
// file, so callers loop until then.
bool TRegularFile::Read(void* data, size_t size, size_t& got, std::string* error) {
  got = 0;
  DWORD n = 0;
  // ReadFile takes a 32-bit count. Without the cap of 1 GiB a size of 4 GiB would become 0, and
  // the empty read would look like the end of the file.
  const DWORD want = static_cast<DWORD>(size < (1u << 30) ? size : (1u << 30));
  if (!ReadFile(FHandle, data, want, &n, nullptr)) {
    if (error) *error = "Cannot read file \"" + PathForMessage(FPath) + "\". " + SystemErrorText(GetLastError());
    return false;
  }
  got = n;
  return true;
}

// A position past the end is accepted; the reads that follow then deliver 0 bytes.
bool TRegularFile::SeekTo(uint64_t offset) {
  LARGE_INTEGER distance;
  distance.QuadPart = static_cast<LONGLONG>(offset);
  return SetFilePointerEx(FHandle, distance, nullptr, FILE_BEGIN) != 0;
}

// ---- folders held open: by path here, each step looking before it acts ----

namespace {

// Stops at one character, so a lone separator is kept and does not become an empty path.
std::string WithoutTrailingSeparators(std::string p) {
  while (p.size() > 1 && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  return p;
}

// One part of a path: no separator, no drive or stream colon, not "." or "..".
bool IsOnePart(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("\\/:") == std::string::npos;
}

// Opened means here that a real folder stands at the name; no handle is opened.
TFolderStatus StatusOfKind(TNativeEntry kind) {
  switch (kind) {
    case TNativeEntry::Missing:
      return TFolderStatus::Missing;
    case TNativeEntry::Link:
      return TFolderStatus::Link;
    case TNativeEntry::Directory:
      return TFolderStatus::Opened;
    case TNativeEntry::File:
      break;
  }
  return TFolderStatus::NotFolder;
}

}  // namespace

// No handle is held, only a path and a flag, so there is nothing to close.
TOpenFolder::~TOpenFolder() = default;

// FValid moves along and is cleared in the source, whose path is no longer to be relied on.
TOpenFolder::TOpenFolder(TOpenFolder&& other) noexcept
    : FNativeDir(std::move(other.FNativeDir)), FValid(std::exchange(other.FValid, false)) {}

TOpenFolder& TOpenFolder::operator=(TOpenFolder&& other) noexcept {
  if (this != &other) {
    FNativeDir = std::move(other.FNativeDir);
    FValid = std::exchange(other.FValid, false);
  }
  return *this;
}

bool TOpenFolder::Valid() const {
  return FValid;
}

// The first look tells a missing folder from one that cannot be reached; the second decides
// whether it is a folder. Without refuseLink a junction passes, since it has the directory
// attribute itself.
TOpenFolder TOpenFolder::Open(const std::string& path, bool refuseLink, TFolderStatus* status) {
  TFolderStatus ignored;
  TFolderStatus& st = status ? *status : ignored;
  TOpenFolder f;
  const std::string p = WithoutTrailingSeparators(path);
  if (p.empty()) {
    st = TFolderStatus::Failed;
    return f;
  }
  const DWORD a = GetFileAttributesW(Utf8ToWide(p).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    // Must be read right after the failed call.
    const DWORD e = GetLastError();
    st = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? TFolderStatus::Missing : TFolderStatus::Failed;
    return f;
  }
  // The way to a trusted folder may be a junction; only with refuseLink is the folder itself looked at.
  const TNativeEntry kind = refuseLink ? NativeEntryKind(p)
                                       : ((a & FILE_ATTRIBUTE_DIRECTORY) ? TNativeEntry::Directory : TNativeEntry::File);
  st = StatusOfKind(kind);
  if (st != TFolderStatus::Opened) return f;
  f.FNativeDir = IncludeTrailingBackslash(p);
  f.FValid = true;
  return f;
}

// Steps to, and with make creates, one folder directly below this one. The status describes what
// stands at the name and not why making failed: if creation is denied and nothing is there, it is
// Missing.
TOpenFolder TOpenFolder::Child(const std::string& name, bool make, TFolderStatus* status, bool* made) const {
  TFolderStatus ignored;
  TFolderStatus& st = status ? *status : ignored;
  TOpenFolder f;
  st = TFolderStatus::Failed;
  if (made) *made = false;
  if (!FValid || !IsOnePart(name)) return f;
  // FNativeDir ends in a separator, so the name can follow directly.
  const std::string path = FNativeDir + name;
  // Made in one call in the common case of a new level; a call that fails
  // because something stands there already is followed by a look at it
  // (making a folder never follows a link standing at its name).
  if (make && CreateDirectoryW(Utf8ToWide(path).c_str(), nullptr)) {
    if (made) *made = true;
  } else {
    // Reached without make as well, where this look is the whole check. A link or a file at the
    // name is refused here.
    st = StatusOfKind(NativeEntryKind(path));
    if (st != TFolderStatus::Opened) return f;
  }
  st = TFolderStatus::Opened;
  f.FNativeDir = path + "\\";
  f.FValid = true;
  return f;
}

// False means that the listing is not complete, though entries may hold what was read before the
// error. "." and ".." are included when the system lists them.
bool TOpenFolder::List(std::vector<TDirEntry>& entries) const {
  entries.clear();
  if (!FValid || FileCallFails(TFileCall::List, FNativeDir)) return false;
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(Utf8ToWide(FNativeDir + "*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) {
    // No entry at all, or a folder gone meanwhile: nothing is left in it.
    const DWORD e = GetLastError();
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
  }
  do {
    const TNativeEntry kind = EntryKindOfAttributes(fd.dwFileAttributes, fd.dwReserved0);
    entries.push_back({WideToUtf8(fd.cFileName), kind == TNativeEntry::Directory, kind == TNativeEntry::Link});
  } while (FindNextFileW(h, &fd));
  // FindNextFileW returns false both at the end and on an error, and only the last error tells
  // them apart. It is read before FindClose can change it.
  const bool complete = GetLastError() == ERROR_NO_MORE_FILES;
  FindClose(h);
  return complete;
}

// A name that is not a single part reads as Missing without a look at the disk.
TNativeEntry TOpenFolder::EntryKind(const std::string& name) const {
  if (!FValid || !IsOnePart(name)) return TNativeEntry::Missing;
  return NativeEntryKind(FNativeDir + name);
}

// DeleteNativeFile asks FileCallFails itself, so it is not asked here as well.
bool TOpenFolder::RemoveFile(const std::string& name) const {
  return FValid && IsOnePart(name) && DeleteNativeFile(FNativeDir + name);
}

bool TOpenFolder::RemoveEmptyChild(const std::string& name) const {
  return FValid && IsOnePart(name) && RemoveNativeEmptyDirectory(FNativeDir + name);
}

// Returns the path up to the first part of below that is a link, leads upward or has a colon, or
// an empty string if the walk meets none. For "a\b\c" with b a junction, that is root plus "a\b".
std::string LinkOnTheWay(const std::string& root, const std::string& below) {
  using THeld = std::unique_ptr<void, decltype(&CloseHandle)>;
  // Held without FILE_SHARE_DELETE: no level looked at can be renamed or
  // replaced until the look is over.
  const auto open = [](const std::string& path, bool asItself) {
    // The right to read attributes is enough for these looks, and without backup semantics a
    // folder could not be opened at all.
    const HANDLE h = CreateFileW(Utf8ToWide(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | (asItself ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr);
    // INVALID_HANDLE_VALUE becomes null, so a failed open tests as false and CloseHandle is not
    // called on it.
    return THeld(h == INVALID_HANDLE_VALUE ? nullptr : h, &CloseHandle);
  };
  std::vector<THeld> held;
  std::string path = IncludeTrailingBackslash(root);
  // The root is opened through a link if it is one; only the levels below it are examined as
  // themselves.
  held.push_back(open(path, false));
  size_t start = 0;
  while (held.back() && start < below.size()) {
    size_t sep = below.find_first_of("\\/", start);
    if (sep == std::string::npos) sep = below.size();
    const std::string part = below.substr(start, sep - start);
    start = sep + 1;
    // Windows drops trailing dots and blanks of a name: ". " is "." and ". ." is "..".
    const size_t kept = part.find_last_not_of(". ");
    // For a name of only dots and blanks the dots decide: " " and ". " have fewer than two and
    // stay on the same level, while ".." and ". ." have two and are reported below. Three or more
    // are reported as well.
    const size_t dots = static_cast<size_t>(std::count(part.begin(), part.end(), '.'));
    if (part.empty() || (kept == std::string::npos && dots < 2)) continue;
    path += part;
    // A colon may name a drive or a stream of a file, so such a part is not a plain level and is
    // reported like a link.
    if (kept == std::string::npos || part.find(':') != std::string::npos) return path;
    THeld level = open(path, true);
    if (!level) break;  // missing, or not to be opened: nothing is written through it either
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(level.get(), &info)) break;
    // Stays 0 if the tag query fails, and the level is then reported as a link.
    DWORD tag = 0;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      FILE_ATTRIBUTE_TAG_INFO tagInfo;
      if (GetFileInformationByHandleEx(level.get(), FileAttributeTagInfo, &tagInfo, sizeof tagInfo))
        tag = tagInfo.ReparseTag;
    }
    const TNativeEntry kind = EntryKindOfAttributes(info.dwFileAttributes, tag);
    if (kind == TNativeEntry::Link) return path;
    // Nothing can lie below a plain file, so the walk ends without a link found.
    if (kind != TNativeEntry::Directory) break;
    // Wine opens the folder a Unix link leads to even with
    // FILE_FLAG_OPEN_REPARSE_POINT and shows the link only in the entry's own
    // attributes: those are asked too (on Windows they say the same).
    if (NativeEntryKind(path) == TNativeEntry::Link) return path;
    // The handle stays in held until the function returns, so this level cannot be swapped while
    // the ones below are looked at.
    held.push_back(std::move(level));
    path += "\\";
  }
  return std::string();
}

// Gives the default TId for any folder, so equal results here do not show that two folders are the
// same.
TOpenFolder::TId TOpenFolder::Id() const {
  // Nothing is held open here to ask; the removal's depth bound stands in.
  return TId();
}

}  // namespace ashveil
