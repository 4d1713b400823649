// Byte patcher for model files: the files are changed as plain bytes, never
// parsed, and never change their length (shorter replacements are filled up
// with zero bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "UConst.h"
#include "UFileUtils.h"
#include "UStreams.h"

namespace ashveil {

using TBytesArray = std::vector<uint8_t>;

// The whole content of the stream, read from position 0. No stream (nullptr)
// or an empty one gives an empty array. A stream that delivers fewer bytes
// than its size raises EInOutError.
TBytesArray StreamToBytes(TStream* stream);

// Writes the bytes to the file, creating missing folders. The bytes go to a
// temporary file in the same folder, which replaces the file only once every
// byte is written: a failed save leaves the old file (or none), never a
// truncated one. True when the file was written; never raises.
bool SaveBytesToFile(const TBytesArray& bytes, const std::string& fileName);

// What a save tells its caller on the way, so that nobody has to look at the
// file again: the install record takes what it keeps from here.
struct TSaveEvents {
  // Called when a file (not a link) stands at the target, after the new bytes
  // are written and just before they replace it; what it raises fails the
  // save, and the target stays as it was. A save that does not first try to
  // move without replacing (no refuseLink, or a system that cannot) calls it
  // before every move.
  std::function<void()> beforeReplace;
  // Called with a folder's path (in the form of fileName, ending with a
  // separator) before the save makes that folder below the root; what it
  // raises fails the save before the folder is made.
  std::function<void(const std::string&)> beforeMakeFolder;
  // Out: the folders the save made (see OpenFolderBelow).
  std::vector<std::string> madeFolders;
  // Out: the saved file's last-write time, in nanoseconds since 1970, taken
  // from the written file itself.
  int64_t mtime = 0;
};

// The save of every file the installer writes below a destination folder
// (model files and textures): the folders below `root` are made and opened
// one level at a time, and the file is written whole into the folder so
// opened (a temporary file, then moved into place). A symbolic link, junction
// or other name-surrogate reparse point on the way, the file itself
// included, fails the save: a link in the destination never carries a save
// elsewhere. With an empty root only the folders are made and the file
// written whole. Raises EInOutError with the reason; the target is then as
// it was.
//
// With `known`, the folders opened are kept there for the next saves of the
// run (a run saves thousands of files into a few thousand folders).
void SaveBytesBelow(const uint8_t* data, size_t size, const std::string& root, const std::string& fileName,
                    TFolderCache* known = nullptr, TSaveEvents* events = nullptr);
// The same, true when the file was written; never raises.
bool SaveBytesToFileBelow(const TBytesArray& bytes, const std::string& root, const std::string& fileName,
                          TFolderCache* known = nullptr, TSaveEvents* events = nullptr);

// Writes the bytes to a new temporary file in `folder` and moves it over the
// file `name` there (replacing it in one step where the system allows).
// `fileName` is the file's full path, for messages and the file seam. On any
// failure the temporary file is removed and EInOutError raised; the file is
// then as it was. With `refuseLink`, a symbolic link, junction or other
// name-surrogate reparse point standing at the name is such a failure (a link
// is otherwise replaced itself, never followed).
void ReplaceFileInFolder(const TOpenFolder& folder, const std::string& name, const std::string& fileName,
                         const uint8_t* data, size_t size, bool refuseLink, TSaveEvents* events = nullptr);
// The same in the folder of `fileName`, which must exist.
void ReplaceFileWithBytes(const std::string& fileName, const uint8_t* data, size_t size,
                          bool refuseLink = false);

// The id in the names of the temporary files this process's saves make
// ("<name>.<id>-<n>.tmp"): what a run that dies leaves is found by it.
std::string TemporaryNameRunId();

// The message end of a save refused because a level of its way is a link.
extern const char kLinkOnTheWay[];

// The replacement, filled up with zero bytes to the pattern's length when it
// is shorter (it is never cut).
TBytesArray PadBytes(const TBytesArray& pattern, const TBytesArray& replacement);

// Overwrites occurrences of `pattern` in `data` (only the first one unless
// `all`). Occurrences ending in the last two bytes of the data are not found.
// After a replacement the search resumes behind the written bytes. True when
// something was replaced. A replacement that would run past the end of the
// data raises Exception.
bool ReplaceBytes(TBytesArray& data, const TBytesArray& pattern, const TBytesArray& replacement, bool pad,
                  bool all);
// As ReplaceBytes, on the texts' bytes.
bool ReplaceText(TBytesArray& data, const std::string& pattern, const std::string& replacement, bool pad,
                 bool all);

// True when `text` contains one of the list's non-empty items, folding A-Z only.
bool ListContains(const TStrArray& list, const std::string& text);

// Rewrites the texture path strings of a model file: a string starts with one
// of `prefixes` and its length is the byte four positions before it. The part
// after the prefix is the old path; its file name and folder ("/" read as "\")
// go through the four filters. A string that passes becomes prefix + newText,
// cut or zero-filled to its old length. True when a string was rewritten.
// A string whose length byte lies before the data or whose characters run past
// its end raises Exception (malformed file).
bool RewritePathStrings(TBytesArray& data, const TStrArray& prefixes, const std::string& newText,
                        const TStrArray& includeByName, const TStrArray& excludeByName,
                        const TStrArray& includeByPath, const TStrArray& excludeByPath);

// The non-empty texts, in argument order; MakeStrArray() is the empty list.
TStrArray MakeStrArrayOf(std::initializer_list<std::string> texts);
template <typename... Texts>
TStrArray MakeStrArray(const Texts&... texts) {
  static_assert(sizeof...(Texts) <= 10, "MakeStrArray takes up to ten texts");
  return MakeStrArrayOf({std::string(texts)...});
}

}  // namespace ashveil
