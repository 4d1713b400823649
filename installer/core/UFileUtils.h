// File-system and text helpers shared by the installer.
//
// Paths inside the installer are UTF-8 texts that use the backslash as the
// separator (folders handed around end with one). The platform files turn
// them into the OS form at the boundary: UTF-16 for the wide Windows API, and
// forward slashes for the native Linux program.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ashveil {

#ifdef _WIN32
std::wstring Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::wstring& text);
// The system's message text for a Windows error code, without the final line end.
std::string SystemErrorText(uint32_t code);
// FILETIME counts 100 ns steps from 1601; file times elsewhere in the
// installer count nanoseconds from 1970.
constexpr int64_t kUnixEpochFileTimeTicks = 116444736000000000LL;
int64_t UnixNanosOfFileTime(uint32_t low, uint32_t high);
#endif

// The path as the OS wants it (see above). Windows: unchanged.
std::string NativePath(const std::string& path);

// Texts of an 8-bit file in the system code page, as UTF-8. On Linux the
// locale's encoding is taken as UTF-8 (the natural equivalent), so the text
// passes unchanged.
std::string SystemCodePageToUtf8(const std::string& text);

bool FileExists(const std::string& path);       // an existing file (not a folder)
bool DirectoryExists(const std::string& path);  // an existing folder
// Creates the folder and every missing parent. True when it exists afterwards.
bool ForceDirectories(const std::string& dir);
bool DeleteFileUtf8(const std::string& path);
// Removes a folder only when it is empty; false otherwise.
bool RemoveEmptyDirectory(const std::string& dir);

struct TDirEntry {
  std::string name;
  bool isDirectory;  // a real folder: never a link or junction to one
  bool isLink;       // a symbolic link, junction or other name-surrogate reparse point
};
// The entries of a folder in the order the file system lists them, all
// attribute kinds, "." and ".." included where the system reports them.
// Links and junctions to folders count as no folder. An unreadable folder
// gives none.
std::vector<TDirEntry> ListDirectory(const std::string& dir);

// Native paths, for walks over what the file system holds: a name read from
// a folder may hold any character but the native separator (on Linux a
// backslash too), so it is joined with kNativeDelim and never split again.
extern const char kNativeDelim;
std::vector<TDirEntry> ListNativeDirectory(const std::string& nativeDir);
bool DeleteNativeFile(const std::string& nativePath);
bool RemoveNativeEmptyDirectory(const std::string& nativeDir);
// A symbolic link, junction or other name-surrogate reparse point, looked at
// itself (never followed). Reparse points that stand in for the data itself
// (cloud placeholders, deduplicated files) are ordinary files and folders.
bool IsNativeLink(const std::string& nativePath);
// What stands at a path, looked at itself: one system call (two for a reparse point).
enum class TNativeEntry { Missing, Link, Directory, File };
TNativeEntry NativeEntryKind(const std::string& nativePath);
// True when `path` does not lie below `root`, or when one of its parts below
// `root` (the last one included) is a link, junction or other reparse point.
// Parts that do not exist yet end the look. The install record and its
// backups are looked at this way before they are read or written by path.
bool PathLeadsThroughLink(const std::string& root, const std::string& path);
// The first symbolic link, junction or other name surrogate on the way from
// the folder `root` (itself trusted: the way to it may hold links) down
// through the parts of `below` ("\" or "/" separated, relative), looked at on
// what is opened rather than on the text: natively each level is opened
// relative to the one above it without following a link; on Windows each
// level is opened as itself (never through a reparse point) and held, so
// that it cannot be renamed or replaced, while the next one is looked at.
// The path of the link in the installer's form, or empty when there is none;
// a missing level (or a file) ends the look. A "." part stays where it is; a
// ".." part is refused as a link would be (it is returned): the way up is the
// file system's to say, not the text's.
std::string LinkOnTheWay(const std::string& root, const std::string& below);
#ifdef _WIN32
// The kind of an entry from its attributes and, for a reparse point, its tag:
// only name surrogates lead elsewhere. A tag that could not be read (0) counts
// as a link, as nothing can be said of where it leads.
TNativeEntry EntryKindOfAttributes(uint32_t attributes, uint32_t reparseTag);
#endif
// Makes one folder (its parent must exist). True when it was made.
bool MakeNativeDirectory(const std::string& nativePath);

// Paths and names quoted in messages: in the native form, and cut to at most
// kMessageTextChars characters (start and end kept, the cut marked), so a
// hostile list line or item name cannot make a message of any size. A byte
// that starts no UTF-8 character counts as a character of its own, so the
// cut also bounds the bytes. Control characters and such bytes are shown
// escaped (EscapeControlCharacters), as names from client files or packages
// may hold them.
constexpr size_t kMessageTextChars = 200;
std::string ShortenForMessage(const std::string& text, size_t maxChars = kMessageTextChars);
std::string PathForMessage(const std::string& path);

// The text with every control character (below 0x20, DEL, and U+0080 to
// U+009F) and every byte that starts no UTF-8 character written as \xNN per
// byte: a text read from files can then neither steer a terminal nor break
// a line where it is shown.
std::string EscapeControlCharacters(const std::string& text);
// A whole message or listing for the terminal: as EscapeControlCharacters,
// but its own line breaks (LF, CR LF) and tabs stay (CR LF becomes LF).
std::string TextForTerminal(const std::string& text);

// Test seam in front of file writes, deletions and folder listings: when set,
// the hook is asked before each such call and a true answer makes the call
// fail as the system would (a full disk, a file in use, a folder that cannot
// be read). MoveNoReplace stands for a file system that has no move which
// refuses to replace its target. Create is asked before a save creates its
// temporary file: a test may change the folders there, as another process
// could, and answer false.
enum class TFileCall { Write, Delete, MoveNoReplace, List, Create };
using TFileFaultHook = bool (*)(TFileCall call, const std::string& path);
void SetFileFaultHook(TFileFaultHook hook);
bool FileCallFails(TFileCall call, const std::string& path);

// Full path of the running program's executable, and its folder (ending with a separator).
std::string ProgramFile();
std::string ProgramDir();
// The user's temporary folder, ending with a separator.
std::string TempDir();

// Delphi-style path pieces; separators are "\", "/" and ":".
std::string ExtractFilePath(const std::string& path);  // up to and including the last separator
std::string ExtractFileName(const std::string& path);  // after the last separator
std::string ExtractFileExt(const std::string& path);   // from the last "." after the last separator
size_t ExtractFileNameStart(const std::string& path);  // index of the name: length of ExtractFilePath
std::string IncludeTrailingBackslash(const std::string& path);

// Case folding of A-Z only; every other byte stays as it is.
std::string LowerAZ(std::string text);
// Compares in place, without folded copies: some callers ask for every file a run saves.
bool SameTextAZ(std::string_view a, std::string_view b);
// Removes leading and trailing blanks and control characters (bytes <= 0x20).
std::string TrimText(const std::string& text);

// ---- files opened only when they are regular files ----
//
// A name in the client folder, beside the program or at the log's place may
// hold a FIFO, a device or a socket instead of a file: an open or read of one
// waits for a peer that may never come, and nothing (not Ctrl+C, not the
// progress window) could end that wait. Such names are opened here without
// waiting and refused unless a regular file stands there.

enum class TOpenFor {
  Read,    // reading, shared with other readers and writers
  Append,  // appending; made when missing (natively mode 0600: only the user reads it)
};
enum class TRegularStatus {
  Opened,
  Missing,     // nothing at the name, or a part of its way is missing
  Link,        // a symbolic link, junction or other name surrogate at the name (only with noFollow)
  Folder,      // a folder
  NotRegular,  // a FIFO, socket, device or pipe
  Failed,      // the system refused the open (SystemError says why)
};

class TRegularFile {
 public:
  TRegularFile() = default;
  ~TRegularFile();
  TRegularFile(TRegularFile&& other) noexcept;
  TRegularFile& operator=(TRegularFile&& other) noexcept;
  TRegularFile(const TRegularFile&) = delete;
  TRegularFile& operator=(const TRegularFile&) = delete;

  // Opens the file at `path` (the installer's form). Never waits: anything
  // but a regular file at the name fails at once, and with noFollow so does a
  // link at the name itself (the way to it is followed). False with the
  // status and, in `error`, a message naming the path and what stands there
  // ("Cannot open file "...". It is a FIFO (named pipe), not a regular file.").
  bool Open(const std::string& path, TOpenFor mode, bool noFollow, std::string* error = nullptr);
  bool Valid() const;
  void Close();
  TRegularStatus Status() const { return FStatus; }
  const std::string& Path() const { return FPath; }
  // The system's error code of a failed open (errno / GetLastError); 0 when
  // the open was refused for what stands at the name.
  uint32_t SystemError() const { return FSystemError; }
  // The reason of a failed open alone ("It is a FIFO (named pipe), not a
  // regular file."), for a message that names the path itself.
  const std::string& Why() const { return FWhy; }
  // The file's size, last-write time (nanoseconds since 1970) and, natively,
  // its permission bits, as the open found them.
  uint64_t Size() const { return FSize; }
  int64_t Mtime() const { return FMtime; }
  uint32_t Mode() const { return FMode; }
  // Reads up to `size` bytes at the file's position; `got` 0 at its end.
  // False with the reason in `error`.
  bool Read(void* data, size_t size, size_t& got, std::string* error = nullptr);
  // Moves the position to `offset` from the start.
  bool SeekTo(uint64_t offset);
#ifdef _WIN32
  void* Handle() const { return FHandle; }
  // Hands the handle over to the caller, who closes it.
  void* Release();
#else
  int Descriptor() const { return FFd; }
  int Release();
#endif

 private:
  // An open's start: the earlier file closed, what it found forgotten.
  void BeginOpen(const std::string& path);
  // A failed open: the status and reason kept, the message in `error`; false.
  bool FailOpen(TRegularStatus status, const std::string& why, std::string* error);

  std::string FPath, FWhy;
  TRegularStatus FStatus = TRegularStatus::Failed;
  uint32_t FSystemError = 0;
  uint64_t FSize = 0;
  int64_t FMtime = 0;
  uint32_t FMode = 0;
#ifdef _WIN32
  void* FHandle = nullptr;  // INVALID_HANDLE_VALUE is never stored
#else
  int FFd = -1;
#endif
};

// The same for reading, raising EFOpenError with that message.
TRegularFile OpenRegularFileForReading(const std::string& path, bool noFollow = false);

// Reads a whole file (only a regular file: see TRegularFile); throws
// EFOpenError / EInOutError with the OS message, and EInOutError for a file
// longer than maxBytes (reading stops there).
std::string ReadWholeFile(const std::string& path, size_t maxBytes = SIZE_MAX);
// The rest of a file opened already, from its position, the same way.
std::string ReadWholeFile(TRegularFile& file, size_t maxBytes = SIZE_MAX);
// A whole regular file of at most `limit` bytes into text; false (text
// empty) when it is larger, no regular file (a pipe or device is never
// waited on) or cannot be read. For files that may be absent or hostile.
bool ReadBoundedFile(const std::string& path, size_t limit, std::string& text);
// The file's first line (up to the first CR or LF, which is not part of
// it), reading no more than maxBytes of it: a longer line comes back cut at
// maxBytes. `whole` tells whether the line ended within the bound (or the
// file ended). Raises as ReadWholeFile.
std::string ReadFirstLine(const std::string& path, size_t maxBytes, bool* whole = nullptr);
std::string ReadFirstLine(TRegularFile& file, size_t maxBytes, bool* whole = nullptr);

// True when the text holds a control character (below 0x20, or 0x7F). The
// system reads a path only up to a NUL, so such a path from a client file
// would name another folder than the one checked.
bool HasControlCharacter(const std::string& text);

// ---- folders held open ----

enum class TFolderStatus { Opened, Missing, Link, NotFolder, Failed };

// A folder held open for work inside it. Natively it is an open descriptor:
// names are looked up in that very folder, so a folder swapped for a link
// after it was opened is never followed, and no path is walked again. On
// Windows it is the folder's path, and each step looks at an entry by path
// just before it acts on it (a swap between the look and the act is still
// followed there).
class TOpenFolder {
 public:
  TOpenFolder() = default;
  ~TOpenFolder();
  TOpenFolder(TOpenFolder&& other) noexcept;
  TOpenFolder& operator=(TOpenFolder&& other) noexcept;
  TOpenFolder(const TOpenFolder&) = delete;
  TOpenFolder& operator=(const TOpenFolder&) = delete;

  // The folder at a path in the installer's form. Its own way there is
  // trusted (links followed) unless refuseLink, which refuses a link standing
  // at the path itself.
  static TOpenFolder Open(const std::string& path, bool refuseLink, TFolderStatus* status = nullptr);
  // A subfolder by name, never through a link or junction; with make a
  // missing one is made first (`made` then tells whether this call made it).
  // The name is one part: no separator, "." or "..".
  TOpenFolder Child(const std::string& name, bool make, TFolderStatus* status = nullptr,
                    bool* made = nullptr) const;

  bool Valid() const;
  // The native path, ending with the native separator: for messages and the seam.
  const std::string& NativeDir() const { return FNativeDir; }
  // The entries as the file system lists them; false when the folder could
  // not be read to its end (the entries read so far are kept).
  bool List(std::vector<TDirEntry>& entries) const;
  TNativeEntry EntryKind(const std::string& name) const;
  bool RemoveFile(const std::string& name) const;
  // Removes an empty subfolder (a link standing there is never removed through).
  bool RemoveEmptyChild(const std::string& name) const;
  // Which folder of which file system this is (natively: device and inode);
  // unknown where the platform cannot tell. Equal known ids: the same folder.
  struct TId {
    bool known = false;
    uint64_t device = 0, number = 0;
    bool operator==(const TId& o) const { return known && o.known && device == o.device && number == o.number; }
  };
  TId Id() const;
#ifndef _WIN32
  int Descriptor() const { return FFd; }
#endif

 private:
  std::string FNativeDir;
#ifndef _WIN32
  int FFd = -1;
#else
  bool FValid = false;
#endif
};

// Folders opened by the saves of a run, by their path in the installer's
// form (ending with a separator), the most recently used kept up to a
// bound. A folder found here is not looked at again: natively it is still
// the folder that was opened and checked; on Windows its path was checked
// once in the run. Not safe for use by several threads at once: each package
// worker keeps its own.
class TFolderCache {
 public:
  static constexpr size_t kCapacity = 64;
  std::shared_ptr<const TOpenFolder> Find(const std::string& path);
  void Add(const std::string& path, std::shared_ptr<const TOpenFolder> folder);
  bool Contains(const std::string& path) const { return FIndex.count(path) != 0; }
  void Clear();

 private:
  using TEntry = std::pair<std::string, std::shared_ptr<const TOpenFolder>>;
  std::list<TEntry> FEntries;  // most recently used first
  std::unordered_map<std::string, std::list<TEntry>::iterator> FIndex;
};

// Opens the folder of `fileName` below the folder `root` one level at a time,
// never through a link; with make, missing levels (and the root) are made.
// With a cache, the deepest level it holds is the start. Null, with the
// status of the level that failed, when a level is missing, a link, no
// folder, or cannot be opened, and when fileName does not lie below root.
// With `made`, the folders this call made are added to it (paths in the form
// of fileName, ending with a separator; the root as given). With
// `beforeMake`, a folder below the root is first opened without making it,
// and only a missing one is told to it (its path in the same form) and then
// made; what it raises leaves the folder unmade.
std::shared_ptr<const TOpenFolder> OpenFolderBelow(
    const std::string& root, const std::string& fileName, bool make, TFolderCache* cache,
    TFolderStatus* status = nullptr, std::vector<std::string>* made = nullptr,
    const std::function<void(const std::string&)>* beforeMake = nullptr);

}  // namespace ashveil
