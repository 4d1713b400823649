// Binary interface of 7-Zip's archive library, declared from its documented
// COM-style interfaces, and the platform layer of the binding. Internal to the
// SevenZip unit.
//
// The objects are described in the plain COM form (a pointer to a table of
// functions that take the object as their first argument) rather than as C++
// classes with virtual functions. That is the layout the library's vtables
// have on every target we load it on:
//  - Windows: real COM; methods are __stdcall with the object first.
//  - Linux (p7zip-full's 7z.so, 7-Zip 26.x): the library's own IUnknown has no
//    virtual destructor (older p7zip builds had one, which shifted every slot
//    by two; 26.x only adds it when built with
//    Z7_USE_VIRTUAL_DESTRUCTOR_IN_IUNKNOWN, which Debian does not define: the
//    installed ZIP handler's vtable is QueryInterface, AddRef, Release, Open,
//    ...). Methods use the normal calling convention with `this` first.
// Declaring the tables ourselves also keeps the sanitizers' C++ type checks
// out of calls into an uninstrumented library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#ifdef _WIN32
#define ASHVEIL_SZCALL __stdcall
#else
#define ASHVEIL_SZCALL
#endif

namespace ashveil {
namespace sz {

// HRESULT: 32 bits on every target (Windows LONG; the library's own LONG on Linux).
using HResult = int32_t;
// OLECHAR: the library's wide character, UTF-16 on Windows and UTF-32
// (wchar_t) on Linux.
using OleChar = wchar_t;

constexpr HResult kOk = 0;
constexpr HResult kFalse = 1;
constexpr HResult kNotImpl = static_cast<HResult>(0x80004001u);
constexpr HResult kNoInterface = static_cast<HResult>(0x80004002u);
constexpr HResult kFail = static_cast<HResult>(0x80004005u);
constexpr HResult kOutOfMemory = static_cast<HResult>(0x8007000Eu);
constexpr HResult kInvalidArg = static_cast<HResult>(0x80070057u);
constexpr HResult kNegativeSeek = static_cast<HResult>(0x80070083u);  // ERROR_NEGATIVE_SEEK

struct Guid {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
bool SameGuid(const Guid& a, const Guid& b);

// 7-Zip's identifiers: {23170F69-40C1-278A-0000-00gg00ii0000} for interface
// group gg, member ii.
constexpr Guid SevenZipIid(uint8_t group, uint8_t member) {
  return Guid{0x23170F69, 0x40C1, 0x278A, {0, 0, 0, group, 0, member, 0, 0}};
}
constexpr Guid kIidUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr Guid kIidProgress = SevenZipIid(0x00, 0x05);
constexpr Guid kIidSequentialInStream = SevenZipIid(0x03, 0x01);
constexpr Guid kIidSequentialOutStream = SevenZipIid(0x03, 0x02);
constexpr Guid kIidInStream = SevenZipIid(0x03, 0x03);
constexpr Guid kIidArchiveExtractCallback = SevenZipIid(0x06, 0x20);
constexpr Guid kIidInArchive = SevenZipIid(0x06, 0x60);

// PROPVARIANT: the type tag, three reserved words, then the value at offset 8.
// The library copies whole PROPVARIANTs into the caller's, so the size must be
// the library's: Windows' union holds a {count, pointer} pair (24 bytes on
// 64-bit Windows); 7-Zip's emulation on Linux holds 8-byte values only.
enum : uint16_t { kVtEmpty = 0, kVtBstr = 8, kVtBool = 11, kVtUi4 = 19, kVtUi8 = 21 };
struct BlobValue {
  uint32_t cbSize;
  void* pBlobData;
};
struct PropVariant {
  uint16_t vt;
  uint16_t reserved1;
  uint16_t reserved2;
  uint16_t reserved3;
  union {
    int16_t boolVal;  // VARIANT_BOOL: -1 true, 0 false
    uint32_t ulVal;
    uint64_t uhVal;
    OleChar* bstrVal;
#ifdef _WIN32
    BlobValue blob;
#endif
  };
};
static_assert(offsetof(PropVariant, bstrVal) == 8, "PROPVARIANT value at offset 8");
#ifdef _WIN32
static_assert(sizeof(PropVariant) == 8 + 2 * sizeof(void*), "PROPVARIANT size of Windows");
#else
static_assert(sizeof(PropVariant) == 16, "PROPVARIANT size of 7-Zip's emulation");
#endif

// Item properties used, and the archive's error flags after opening.
enum : uint32_t { kpidPath = 3, kpidIsDir = 6, kpidSize = 7, kpidErrorFlags = 71 };
// Extraction modes and results (IArchiveExtractCallback).
enum : int32_t { kAskExtract = 0 };
enum : int32_t {
  kOpOk = 0,
  kOpUnsupportedMethod,
  kOpDataError,
  kOpCrcError,
  kOpUnavailable,
  kOpUnexpectedEnd,
  kOpDataAfterEnd,
  kOpIsNotArc,
  kOpHeadersError,
  kOpWrongPassword
};

// IUnknown: the first three slots of every table.
struct UnknownVtbl {
  HResult(ASHVEIL_SZCALL* QueryInterface)(void* self, const Guid* iid, void** object);
  uint32_t(ASHVEIL_SZCALL* AddRef)(void* self);
  uint32_t(ASHVEIL_SZCALL* Release)(void* self);
};

// IInArchive, up to the last slot the binding calls (the table goes on with
// the property descriptions, which are not used).
struct InArchiveVtbl {
  UnknownVtbl unknown;
  HResult(ASHVEIL_SZCALL* Open)(void* self, void* inStream, const uint64_t* maxCheckStartPosition,
                                void* openCallback);
  HResult(ASHVEIL_SZCALL* Close)(void* self);
  HResult(ASHVEIL_SZCALL* GetNumberOfItems)(void* self, uint32_t* numItems);
  HResult(ASHVEIL_SZCALL* GetProperty)(void* self, uint32_t index, uint32_t propId, PropVariant* value);
  HResult(ASHVEIL_SZCALL* Extract)(void* self, const uint32_t* indices, uint32_t numItems, int32_t testMode,
                                   void* extractCallback);
  HResult(ASHVEIL_SZCALL* GetArchiveProperty)(void* self, uint32_t propId, PropVariant* value);
};
struct InArchive {
  const InArchiveVtbl* vtbl;
};

// ISequentialInStream + IInStream (implemented by the binding).
struct InStreamVtbl {
  UnknownVtbl unknown;
  HResult(ASHVEIL_SZCALL* Read)(void* self, void* data, uint32_t size, uint32_t* processedSize);
  HResult(ASHVEIL_SZCALL* Seek)(void* self, int64_t offset, uint32_t seekOrigin, uint64_t* newPosition);
};

// ISequentialOutStream (implemented by the binding).
struct OutStreamVtbl {
  UnknownVtbl unknown;
  HResult(ASHVEIL_SZCALL* Write)(void* self, const void* data, uint32_t size, uint32_t* processedSize);
};

// IProgress + IArchiveExtractCallback (implemented by the binding).
struct ExtractCallbackVtbl {
  UnknownVtbl unknown;
  HResult(ASHVEIL_SZCALL* SetTotal)(void* self, uint64_t total);
  HResult(ASHVEIL_SZCALL* SetCompleted)(void* self, const uint64_t* completeValue);
  HResult(ASHVEIL_SZCALL* GetStream)(void* self, uint32_t index, void** outStream, int32_t askExtractMode);
  HResult(ASHVEIL_SZCALL* PrepareOperation)(void* self, int32_t askExtractMode);
  HResult(ASHVEIL_SZCALL* SetOperationResult)(void* self, int32_t opRes);
};

// Library exports.
using CreateObjectFunc = HResult(ASHVEIL_SZCALL*)(const Guid* classId, const Guid* iid, void** object);
using SysFreeStringFunc = void(ASHVEIL_SZCALL*)(OleChar* text);

// ---- platform layer (SevenZip_win.cpp / SevenZip_posix.cpp) ----

// Any exported function, before it is cast to its real type.
using ProcAddress = void (*)();

// A loaded library; null when loading failed.
void* LoadLib(const std::string& path);
ProcAddress GetProc(void* lib, const char* name);
void FreeLib(void* lib);

// The function that frees texts the library hands out (BSTR): the library's
// allocator owns them.
SysFreeStringFunc FindSysFreeString(void* lib);
#ifndef _WIN32
// Frees a text laid out as the library's Linux emulation of BSTR does it: one
// malloc block holding a 32-bit byte count followed by the characters. Used
// only if a library does not export its own SysFreeString.
void FreeEmulatedBstr(OleChar* text);
#endif

// The system's text for a failure code of the library or of the platform.
std::string ResultText(HResult code);

// Read-only file that other readers and writers may share. Move-only owner.
class NativeFile {
 public:
  NativeFile() = default;
  NativeFile(const NativeFile&) = delete;
  NativeFile& operator=(const NativeFile&) = delete;
  ~NativeFile() { Close(); }

  // kOk, or the failure code of the platform (with the message in `error`).
  // Only a regular file opens: a FIFO or device at the name is refused at
  // once (kFail), never waited for.
  HResult Open(const std::string& path, std::string* error = nullptr);
  HResult Read(void* data, uint32_t size, uint32_t* processed);
  HResult Seek(int64_t offset, uint32_t origin, uint64_t* newPosition);
  void Close();

 private:
#ifdef _WIN32
  void* FHandle = nullptr;  // INVALID_HANDLE_VALUE is never stored
#else
  int FFd = -1;
#endif
};

}  // namespace sz
}  // namespace ashveil
