// File-system and text helpers shared by the installer.
//
// Paths inside the installer are UTF-8 texts that use the backslash as the
// separator (folders handed around end with one). The platform files turn
// them into the OS form at the boundary: UTF-16 for the wide Windows API, and
// forward slashes for the native Linux program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ashveil {

#ifdef _WIN32
std::wstring Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::wstring& text);
// The system's message text for a Windows error code, without the final line end.
std::string SystemErrorText(uint32_t code);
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
  bool isLink;       // a symbolic link, junction or other reparse point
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
// A symbolic link, junction or other reparse point, looked at itself (never followed).
bool IsNativeLink(const std::string& nativePath);
// What stands at a path, looked at itself: one system call.
enum class TNativeEntry { Missing, Link, Directory, File };
TNativeEntry NativeEntryKind(const std::string& nativePath);
// Makes one folder (its parent must exist). True when it was made.
bool MakeNativeDirectory(const std::string& nativePath);

// True when `path` does not lie below `root`, or when one of its parts below
// `root` (the last one included) is a link, junction or other reparse point.
// Parts that do not exist yet end the look. Saving and removal refuse such
// paths: a link planted in the target folder must not carry them elsewhere.
bool PathLeadsThroughLink(const std::string& root, const std::string& path);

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

// Test seam in front of file writes and deletions: when set, the hook is
// asked before each such call and a true answer makes the call fail as the
// system would (a full disk, a file in use). MoveNoReplace stands for a file
// system that has no move which refuses to replace its target.
enum class TFileCall { Write, Delete, MoveNoReplace };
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
bool SameTextAZ(const std::string& a, const std::string& b);
// Removes leading and trailing blanks and control characters (bytes <= 0x20).
std::string TrimText(const std::string& text);

// Reads a whole file; throws EFOpenError / EInOutError with the OS message.
std::string ReadWholeFile(const std::string& path);

}  // namespace ashveil
