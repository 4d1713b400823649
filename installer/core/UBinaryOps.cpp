/*
 * Reads streams into memory, saves bytes to files and patches byte patterns and path strings
 * inside loaded data. The saving functions meet in ReplaceFileInFolder, which gets an opened
 * folder and a bare file name; they raise on failure, except the two SaveBytesToFile forms, which
 * answer false. The patching functions overwrite in place and never change the size of the data,
 * so offsets elsewhere in it stay valid. Their result tells whether anything was replaced, and
 * they raise when a replacement or string would run past the end.
 */
#include "UBinaryOps.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "UErrors.h"
#include "UFileUtils.h"

namespace ashveil {

namespace {

TBytesArray TextBytes(const std::string& text) {
  return TBytesArray(text.begin(), text.end());
}

}  // namespace

// Returns the whole stream from its start, wherever its position was, and leaves it read to the
// end. A null stream gives an empty array.
TBytesArray StreamToBytes(TStream* stream) {
  TBytesArray out;
  if (!stream) return out;
  stream->Seek(0);
  const uint64_t size = stream->Size();
  // The size is 64 bits wide, so on a 32-bit target it could be cut by the cast below; it is
  // checked first.
  if (size > std::numeric_limits<size_t>::max() || size > out.max_size())
    throw EInOutError("Stream of " + std::to_string(size) + " bytes is too large to read into memory");
  out.resize(static_cast<size_t>(size));
  size_t done = 0;
  // A read may deliver less than asked, so the loop goes on behind the bytes it has. Zero bytes
  // before the announced size is an error, which also keeps the loop from spinning.
  while (done < out.size()) {
    const size_t got = stream->Read(out.data() + done, out.size() - done);
    if (got == 0)
      throw EInOutError("Stream read error: got " + std::to_string(done) + " of " + std::to_string(size) +
                        " bytes");
    done += got;
  }
  return out;
}

const char kLinkOnTheWay[] = "A link or junction stands on its way.";

// An empty root selects the branch of SaveBytesBelow that does not confine the file to a
// destination.
bool SaveBytesToFile(const TBytesArray& bytes, const std::string& fileName) {
  return SaveBytesToFileBelow(bytes, std::string(), fileName);
}

namespace {

std::string FolderFailureText(TFolderStatus status) {
  switch (status) {
    case TFolderStatus::Link:
      return kLinkOnTheWay;
    case TFolderStatus::NotFolder:
      return "A file stands where a folder of its way should be.";
    case TFolderStatus::Missing:
      return "A folder of its way is missing.";
    default:
      return "A folder of its way cannot be made or opened.";
  }
}

[[noreturn]] void RefuseSave(const std::string& fileName, const std::string& why) {
  throw EInOutError("Cannot create file \"" + PathForMessage(fileName) + "\". " + why);
}

}  // namespace

void ReplaceFileWithBytes(const std::string& fileName, const uint8_t* data, size_t size, bool refuseLink) {
  // Without a separator find_last_of gives npos, and adding 1 wraps to 0: the folder part is empty
  // and the whole text is the name. For "a\b\c.txt" the result is 4, so the folder keeps its
  // trailing separator.
  const size_t nameStart = fileName.find_last_of("\\/") + 1;  // 0 without a separator
  const std::string dir = fileName.substr(0, nameStart);
  TFolderStatus status;
  const TOpenFolder folder = TOpenFolder::Open(dir.empty() ? std::string(".") : dir, false, &status);
  if (!folder.Valid()) RefuseSave(fileName, FolderFailureText(status));
  ReplaceFileInFolder(folder, fileName.substr(nameStart), fileName, data, size, refuseLink);
}

// Creates the folders on the way and then replaces the file. With a root, OpenFolderBelow makes
// and opens them beneath it; without one, the path is used as it stands and neither known nor
// events takes part. Both pointers may be null.
void SaveBytesBelow(const uint8_t* data, size_t size, const std::string& root, const std::string& fileName,
                    TFolderCache* known, TSaveEvents* events) {
  // Only "\\" and "/" part the path here: on Linux a ":" is part of a name.
  const size_t nameStart = fileName.find_last_of("\\/") + 1;
  const std::string name = fileName.substr(nameStart);
  if (name.empty()) RefuseSave(fileName, "It has no file name.");
  if (root.empty()) {
    const std::string dir = fileName.substr(0, nameStart);
    if (!dir.empty() && !DirectoryExists(dir) && !ForceDirectories(dir))
      RefuseSave(fileName, FolderFailureText(TFolderStatus::Failed));
    ReplaceFileWithBytes(fileName, data, size, false);
    return;
  }
  TFolderStatus status;
  const std::shared_ptr<const TOpenFolder> folder =
      OpenFolderBelow(root, fileName, true, known, &status, events ? &events->madeFolders : nullptr,
                      events && events->beforeMakeFolder ? &events->beforeMakeFolder : nullptr);
  if (!folder) RefuseSave(fileName, FolderFailureText(status));
  // Below a destination, a link standing at the file itself fails the save.
  ReplaceFileInFolder(*folder, name, fileName, data, size, true, events);
}

// Turns every exception of SaveBytesBelow into false, so the reason for the failure is lost here;
// call that function directly where the message matters.
bool SaveBytesToFileBelow(const TBytesArray& bytes, const std::string& root, const std::string& fileName,
                          TFolderCache* known, TSaveEvents* events) {
  try {
    SaveBytesBelow(bytes.data(), bytes.size(), root, fileName, known, events);
    return true;
  } catch (...) {
    // The callers report a failed save themselves; nothing may escape.
    return false;
  }
}

// Fills a replacement shorter than the pattern with zeros: 3 bytes for a pattern of 5 get 2 zeros
// behind them. A longer one is not cut.
TBytesArray PadBytes(const TBytesArray& pattern, const TBytesArray& replacement) {
  TBytesArray out = replacement;
  if (out.size() < pattern.size()) out.resize(pattern.size(), 0);
  return out;
}

// Overwrites the first match, or with all set each further match the scan meets. Without pad, a
// shorter replacement leaves the pattern's tail standing: "XY" over "ABCD" gives "XYCD", with pad
// "XY" and two zeros. If a later match raises, the earlier replacements stay in data.
bool ReplaceBytes(TBytesArray& data, const TBytesArray& pattern, const TBytesArray& replacement, bool pad,
                  bool all) {
  // Signed positions: the bound n - p - 1 is negative for short data.
  const int64_t n = static_cast<int64_t>(data.size());
  const int64_t p = static_cast<int64_t>(pattern.size());
  if (n < 1 || p < 1) return false;
  const TBytesArray r = pad ? PadBytes(pattern, replacement) : replacement;
  const int64_t rlen = static_cast<int64_t>(r.size());

  bool replaced = false;
  int64_t pos = 0;
  while (pos < n - p - 1) {
    // Only a place that starts with the pattern's first byte can match: a
    // model file is hundreds of kilobytes and holds a handful of them.
    const void* next = std::memchr(data.data() + pos, pattern[0], static_cast<size_t>(n - p - 1 - pos));
    if (!next) break;
    pos = static_cast<const uint8_t*>(next) - data.data();
    if (std::memcmp(data.data() + pos, pattern.data(), static_cast<size_t>(p)) == 0) {
      // Only a replacement longer than the pattern can get here with too little room; the check
      // comes before the copy, so nothing is written past the end.
      if (pos + rlen > n)
        throw ERangeError("Replacement of " + std::to_string(rlen) + " bytes at offset " +
                          std::to_string(pos) + " runs past the end of the data (" + std::to_string(n) +
                          " bytes)");
      if (rlen > 0) std::memcpy(data.data() + pos, r.data(), static_cast<size_t>(rlen));
      replaced = true;
      if (!all) break;
      // Resume behind the written bytes; an empty replacement writes nothing
      // and would otherwise match the same place again for ever.
      pos += std::max<int64_t>(rlen, 1) - 1;
    }
    ++pos;
  }
  return replaced;
}

bool ReplaceText(TBytesArray& data, const std::string& pattern, const std::string& replacement, bool pad,
                 bool all) {
  return ReplaceBytes(data, TextBytes(pattern), TextBytes(replacement), pad, all);
}

// Looks for each list entry inside text, not the other way round, after folding both with LowerAZ.
// Empty entries are skipped because an empty text is found in everything.
bool ListContains(const TStrArray& list, const std::string& text) {
  if (text.empty() || list.empty()) return false;
  const std::string folded = LowerAZ(text);
  for (const std::string& item : list) {
    if (!item.empty() && folded.find(LowerAZ(item)) != std::string::npos) return true;
  }
  return false;
}

bool RewritePathStrings(TBytesArray& data, const TStrArray& prefixes, const std::string& newText,
                        const TStrArray& includeByName, const TStrArray& excludeByName,
                        const TStrArray& includeByPath, const TStrArray& excludeByPath) {
  if (data.empty() || prefixes.empty() || newText.empty()) return false;
  const int64_t n = static_cast<int64_t>(data.size());
  int64_t m = 0;
  // The longest prefix limits the scan, so comparing any of the prefixes at a position stays
  // inside the data.
  for (const std::string& prefix : prefixes) m = std::max<int64_t>(m, static_cast<int64_t>(prefix.size()));
  // With both include lists empty, every string qualifies; otherwise one hit in either list is
  // enough.
  const bool includeAll = includeByName.empty() && includeByPath.empty();
  const bool anyExclude = !excludeByName.empty() || !excludeByPath.empty();

  // When every prefix starts with the same byte, only the places holding it
  // are looked at (the common case: one prefix).
  int first = -1;
  for (const std::string& prefix : prefixes) {
    if (prefix.empty()) continue;
    const int c = static_cast<uint8_t>(prefix[0]);
    if (first == -1) {
      first = c;
    } else if (first != c) {
      first = -2;
      break;
    }
  }
  if (first == -1) return false;  // only empty prefixes: they mark no string

  bool rewritten = false;
  int64_t pos = 0;
  while (pos < n - m - 1) {
    if (first >= 0) {
      const void* next = std::memchr(data.data() + pos, first, static_cast<size_t>(n - m - 1 - pos));
      if (!next) break;
      pos = static_cast<const uint8_t*>(next) - data.data();
    }
    const std::string* match = nullptr;
    for (const std::string& prefix : prefixes) {
      // An empty prefix marks no string: it would "match" every position.
      if (!prefix.empty() && std::memcmp(data.data() + pos, prefix.data(), prefix.size()) == 0) {
        // The first match in list order wins, so a longer prefix has to stand before a shorter one
        // that it begins with.
        match = &prefix;
        break;
      }
    }
    if (match) {
      if (pos < 4)
        throw ERangeError("Malformed model file: string \"" + *match + "\" at offset " + std::to_string(pos) +
                          " has no length byte before it");
      // The length is the single byte four places before the string, so it is at most 255, and it
      // counts the prefix as well.
      const int64_t len = data[static_cast<size_t>(pos - 4)];
      if (pos + len > n)
        throw ERangeError("Malformed model file: string of " + std::to_string(len) + " bytes at offset " +
                          std::to_string(pos) + " runs past the end of the data (" + std::to_string(n) +
                          " bytes)");
      // A string of length 0 holds nothing to rewrite: the scan moves on.
      if (len > 0) {
        const size_t plen = match->size();
        std::string rest;
        if (len > static_cast<int64_t>(plen))
          rest.assign(reinterpret_cast<const char*>(data.data() + pos + plen),
                      static_cast<size_t>(len) - plen);
        // Only the copy is normalised, so the path lists can be written with "\" alone. A rest of
        // "units/orc/skin.blp" splits into the folder "units\orc\" and the name "skin.blp".
        std::replace(rest.begin(), rest.end(), '/', '\\');
        const size_t sep = rest.find_last_of("\\:");
        const std::string folder = sep == std::string::npos ? std::string() : rest.substr(0, sep + 1);
        const std::string name = rest.substr(folder.size());

        const bool included =
            includeAll || ListContains(includeByName, name) || ListContains(includeByPath, folder);
        const bool excluded =
            anyExclude && (ListContains(excludeByName, name) || ListContains(excludeByPath, folder));
        // An exclusion beats an inclusion when both lists hit.
        if (included && !excluded) {
          // The new string has to fit the old length, as the length byte is left alone: with a
          // length of 12, a text of 8 bytes gets 4 zeros and one of 15 loses its last 3.
          const std::string t = *match + newText;
          for (int64_t k = 0; k < len; ++k)
            data[static_cast<size_t>(pos + k)] =
                k < static_cast<int64_t>(t.size()) ? static_cast<uint8_t>(t[static_cast<size_t>(k)]) : 0;
          rewritten = true;
          // Together with the increment below, this resumes right behind the string, so the text
          // just written is not scanned again.
          pos += len - 1;
        }
      }
    }
    ++pos;
  }
  return rewritten;
}

// Drops empty texts and keeps the order of the rest. This matters to RewritePathStrings, where an
// include list holding only an empty text would match nothing, while an empty list sets no
// condition.
TStrArray MakeStrArrayOf(std::initializer_list<std::string> texts) {
  TStrArray out;
  for (const std::string& t : texts) {
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

}  // namespace ashveil
