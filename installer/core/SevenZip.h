// Binding to 7-Zip's archive library (7za.dll on Windows, p7zip's 7z.so on
// Linux), loaded at run time. The package workers read the game's .pkg
// packages (ZIP archives) through it: open a package, count its items, ask
// each item's folder flag and path, and extract one item into memory.
//
// Every failure raises an Exception with a message. One TSevenZipInArchive
// belongs to one thread: each worker creates and releases its own, and any
// number of them may be used on different threads at the same time. The
// library itself is loaded once (TSevenZipLibrary) and shared by them all.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "UStreams.h"

namespace ashveil {

// A format handler's class identifier in the library.
struct TSevenZipClassId {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
// The ZIP handler, {23170F69-40C1-278A-1000-000110010000}.
extern const TSevenZipClassId CLSID_CFormatZip;

// How far into a file the handler looks for the start of an archive.
constexpr uint64_t kSevenZipMaxStartSearch = 1048576;

// The library loaded into the process, its entry points looked up. The
// program loads it once and every worker's handler comes from that one
// handle: the file is not opened again while the program runs, so nothing can
// swap it between one worker's load and the next.
class TSevenZipLibrary {
 public:
  // Raises "Error loading library %s", "%s is not a 7z library" or "%s is
  // not a Format library".
  explicit TSevenZipLibrary(const std::string& path);
  // Unloads the library; its last handler is gone by then (each holds it).
  ~TSevenZipLibrary();
  TSevenZipLibrary(const TSevenZipLibrary&) = delete;
  TSevenZipLibrary& operator=(const TSevenZipLibrary&) = delete;
  const std::string& Path() const;

 private:
  friend class TSevenZipInArchive;
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};
using TSevenZipLibraryPtr = std::shared_ptr<const TSevenZipLibrary>;

// The library the workers share. The first call for a path loads it (the
// program start makes that call) and later calls hand out the same one; a
// library that failed to load raises the same error again without being
// looked for anew. Safe to call from any thread.
TSevenZipLibraryPtr SharedSevenZipLibrary(const std::string& path);
// Makes SharedSevenZipLibrary refuse path with the loading error without
// touching the file: a copy that could not be written privately and whole
// must not be loaded from where it should have been.
void RefuseSharedSevenZipLibrary(const std::string& path);
// Lets the shared library go, so that its file can be deleted; it is
// unloaded once no handler uses it any more.
void ReleaseSharedSevenZipLibrary();

class TSevenZipInArchive {
 public:
  // Creates the format handler from a loaded library. Raises the system's
  // text for the code the library returns.
  explicit TSevenZipInArchive(TSevenZipLibraryPtr library, const TSevenZipClassId& format = CLSID_CFormatZip);
  // The same with a library of its own, loaded from libraryPath first (the
  // errors of TSevenZipLibrary).
  explicit TSevenZipInArchive(const std::string& libraryPath,
                              const TSevenZipClassId& format = CLSID_CFormatZip);
  // Releases the handler, then its hold on the library.
  ~TSevenZipInArchive();
  TSevenZipInArchive(const TSevenZipInArchive&) = delete;
  TSevenZipInArchive& operator=(const TSevenZipInArchive&) = delete;

  // Opens an archive file read-only (other readers and writers allowed).
  void OpenFile(const std::string& path);
  uint32_t ItemCount();
  bool IsFolder(uint32_t index);
  // The item's path inside the archive, UTF-8, with "\" between its parts on
  // every platform (empty for an item without a name).
  std::string ItemPath(uint32_t index);
  // The unpacked size the archive declares for the item; 0 when it declares none.
  uint64_t ItemSize(uint32_t index);
  // Extracts one item (not in test mode) and writes its bytes to `out` at its
  // position. A damaged item (data or CRC error, unsupported method) raises.
  void Extract(uint32_t index, TMemoryStream& out);
  // What the handler found wrong with the open archive's headers (its error
  // flags, kSevenZipError*): it opens a ZIP archive whose central directory
  // is damaged or cut and reads what items it finds elsewhere. 0 when it
  // reports nothing (older libraries report nothing at all).
  uint32_t ErrorFlags();

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

// The handler's error flags, as far as a ZIP archive can have them.
enum : uint32_t {
  kSevenZipErrorIsNotArc = 1u << 0,
  kSevenZipErrorHeaders = 1u << 1,
  kSevenZipErrorUnavailableStart = 1u << 3,
  kSevenZipErrorUnconfirmedStart = 1u << 4,
  kSevenZipErrorUnexpectedEnd = 1u << 5,
};
// The flags in the library's own words, joined by "; " (empty for none).
std::string SevenZipErrorFlagsText(uint32_t flags);

// Test seam in front of every call the binding makes to load or use the
// library. When a hook is set it is asked before each call; a non-zero result
// makes that call fail: the loading calls as if the library or the export were
// missing, the handler calls with the returned code.
enum class TSevenZipCall {
  LoadLibrary,
  GetCreateObject,
  GetHandlerProperty,
  CreateObject,
  OpenFile,
  Open,
  GetNumberOfItems,
  GetProperty,
  Extract,
  GetArchiveProperty
};
using TSevenZipFaultHook = int32_t (*)(TSevenZipCall call);
void SetSevenZipFaultHook(TSevenZipFaultHook hook);

// The UTF-8 form of a library text: UTF-16 (on Linux in 32-bit units, where
// code points may also stand whole); invalid units become U+FFFD.
std::string SevenZipTextToUtf8(const wchar_t* text, size_t length);

}  // namespace ashveil
