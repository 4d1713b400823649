#include "SevenZip.h"
#include "UUtf8.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>

#include "SevenZipIntf.h"
#include "UErrors.h"
#include "UFileUtils.h"

namespace ashveil {

const TSevenZipClassId CLSID_CFormatZip = {
    0x23170F69, 0x40C1, 0x278A, {0x10, 0x00, 0x00, 0x01, 0x10, 0x01, 0x00, 0x00}};

namespace sz {
bool SameGuid(const Guid& a, const Guid& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}
}  // namespace sz

namespace {

using sz::HResult;

std::atomic<TSevenZipFaultHook> g_faultHook{nullptr};

int32_t InjectedFault(TSevenZipCall call) {
  const TSevenZipFaultHook hook = g_faultHook.load(std::memory_order_acquire);
  return hook ? hook(call) : 0;
}

void Check(HResult code) {
  if (code != sz::kOk) throw Exception(sz::ResultText(code));
}

// Text of an extraction result other than success, in the library's own words.
std::string OperationResultText(int32_t result) {
  switch (result) {
    case sz::kOpUnsupportedMethod:
      return "Unsupported compression method";
    case sz::kOpDataError:
      return "Data error";
    case sz::kOpCrcError:
      return "CRC failed";
    case sz::kOpUnavailable:
      return "Unavailable data";
    case sz::kOpUnexpectedEnd:
      return "Unexpected end of data";
    case sz::kOpDataAfterEnd:
      return "There are some data after the end of the payload data";
    case sz::kOpIsNotArc:
      return "Is not archive";
    case sz::kOpHeadersError:
      return "Headers Error";
    case sz::kOpWrongPassword:
      return "Wrong password";
    default:
      return "Extraction failed (result " + std::to_string(result) + ")";
  }
}

// ---- objects the library calls back ----
//
// Each is a plain struct whose first member is its function table, created on
// the heap with one reference and deleted by its last Release. Nothing thrown
// may reach the library: every entry point catches.

template <class T>
uint32_t ASHVEIL_SZCALL AddRefOf(void* self) {
  return static_cast<T*>(self)->refs.fetch_add(1, std::memory_order_relaxed) + 1;
}

template <class T>
uint32_t ASHVEIL_SZCALL ReleaseOf(void* self) {
  T* obj = static_cast<T*>(self);
  const uint32_t left = obj->refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete obj;
  return left;
}

template <class T>
HResult ASHVEIL_SZCALL QueryInterfaceOf(void* self, const sz::Guid* iid, void** object) {
  if (!object) return sz::kInvalidArg;
  *object = nullptr;
  if (!iid) return sz::kInvalidArg;
  for (const sz::Guid* known : T::kInterfaces) {
    if (sz::SameGuid(*iid, *known)) {
      AddRefOf<T>(self);
      *object = self;
      return sz::kOk;
    }
  }
  return sz::kNoInterface;
}

template <class T>
constexpr sz::UnknownVtbl UnknownOf() {
  return sz::UnknownVtbl{&QueryInterfaceOf<T>, &AddRefOf<T>, &ReleaseOf<T>};
}

// Read-only file stream of the archive (IInStream). The handler reads every
// item it extracts in small pieces (signature, header, name, data), each after
// a seek; a read-ahead buffer serves most of them from memory, since the items
// a worker takes lie close together in a package. Requests of a buffer's size
// or more go to the file directly.
struct FileInStream {
  static constexpr const sz::Guid* kInterfaces[] = {&sz::kIidUnknown, &sz::kIidSequentialInStream,
                                                    &sz::kIidInStream};
  static constexpr uint32_t kBufferSize = 64 * 1024;

  static HResult ASHVEIL_SZCALL Read(void* self, void* data, uint32_t size, uint32_t* processed) {
    if (processed) *processed = 0;
    if (size == 0) return sz::kOk;
    uint32_t got = 0;
    const HResult r = static_cast<FileInStream*>(self)->ReadAt(static_cast<uint8_t*>(data), size, &got);
    if (processed) *processed = got;
    return r;
  }

  static HResult ASHVEIL_SZCALL Seek(void* self, int64_t offset, uint32_t origin, uint64_t* newPosition) {
    FileInStream* s = static_cast<FileInStream*>(self);
    int64_t target;
    switch (origin) {
      case 0:  // set
        target = offset;
        break;
      case 1:  // current
        target = static_cast<int64_t>(s->pos + static_cast<uint64_t>(offset));
        break;
      case 2: {  // end: the file knows its size
        uint64_t end = 0;
        const HResult r = s->file.Seek(offset, origin, &end);
        if (r != sz::kOk) return r;
        target = static_cast<int64_t>(end);
        break;
      }
      default:  // the file's own answer to an unknown origin
        return s->file.Seek(offset, origin, newPosition);
    }
    // A position before the start fails as the file itself fails it.
    if (target < 0) return s->file.Seek(target, 0, newPosition);
    s->pos = static_cast<uint64_t>(target);
    if (newPosition) *newPosition = s->pos;
    return sz::kOk;
  }

  HResult ReadAt(uint8_t* data, uint32_t size, uint32_t* processed) {
    uint32_t done = 0;
    HResult r = sz::kOk;
    while (done < size) {
      if (pos >= bufferStart && pos - bufferStart < bufferLength) {
        const uint64_t avail = bufferLength - (pos - bufferStart);
        const uint32_t n = static_cast<uint32_t>(avail < size - done ? avail : size - done);
        std::memcpy(data + done, buffer + (pos - bufferStart), n);
        pos += n;
        done += n;
        continue;
      }
      r = file.Seek(static_cast<int64_t>(pos), 0, nullptr);
      if (r != sz::kOk) break;
      uint32_t got = 0;
      if (size - done >= kBufferSize) {
        r = file.Read(data + done, size - done, &got);
        pos += got;
        done += got;
        break;
      }
      if (!buffer) {
        buffer = new (std::nothrow) uint8_t[kBufferSize];
        if (!buffer) {
          r = sz::kOutOfMemory;
          break;
        }
      }
      bufferLength = 0;
      r = file.Read(buffer, kBufferSize, &got);
      if (r != sz::kOk || got == 0) break;  // an error, or the end of the file
      bufferStart = pos;
      bufferLength = got;
    }
    *processed = done;
    return r;
  }

  FileInStream() = default;
  FileInStream(const FileInStream&) = delete;
  FileInStream& operator=(const FileInStream&) = delete;
  ~FileInStream() { delete[] buffer; }

  static const sz::InStreamVtbl kVtbl;

  const sz::InStreamVtbl* vtbl = &kVtbl;
  std::atomic<uint32_t> refs{1};
  sz::NativeFile file;
  uint64_t pos = 0;  // the stream's position; the file's own is set before each read from it
  // A plain owning pointer: the object must stay standard-layout (its table
  // pointer first, where the library looks), which no standard library
  // promises for std::unique_ptr.
  uint8_t* buffer = nullptr;
  uint64_t bufferStart = 0;
  uint32_t bufferLength = 0;
};
const sz::InStreamVtbl FileInStream::kVtbl = {UnknownOf<FileInStream>(), &FileInStream::Read,
                                              &FileInStream::Seek};

// Output of one extracted item, appended to the caller's memory stream
// (ISequentialOutStream).
struct MemoryOutStream {
  static constexpr const sz::Guid* kInterfaces[] = {&sz::kIidUnknown, &sz::kIidSequentialOutStream};
  static HResult ASHVEIL_SZCALL Write(void* self, const void* data, uint32_t size, uint32_t* processed) {
    if (processed) *processed = 0;
    if (size == 0) return sz::kOk;
    try {
      const size_t n = static_cast<MemoryOutStream*>(self)->target->Write(data, size);
      if (processed) *processed = static_cast<uint32_t>(n);
      return n == size ? sz::kOk : sz::kFail;
    } catch (const std::bad_alloc&) {
      return sz::kOutOfMemory;
    } catch (...) {
      return sz::kFail;
    }
  }
  static const sz::OutStreamVtbl kVtbl;

  const sz::OutStreamVtbl* vtbl = &kVtbl;
  std::atomic<uint32_t> refs{1};
  TMemoryStream* target = nullptr;
};
const sz::OutStreamVtbl MemoryOutStream::kVtbl = {UnknownOf<MemoryOutStream>(), &MemoryOutStream::Write};

// Extraction of one item (IArchiveExtractCallback). No password interface is
// offered: packages are never encrypted, and an encrypted item fails.
struct ExtractCallback {
  static constexpr const sz::Guid* kInterfaces[] = {&sz::kIidUnknown, &sz::kIidProgress,
                                                    &sz::kIidArchiveExtractCallback};
  static HResult ASHVEIL_SZCALL SetTotal(void*, uint64_t) { return sz::kOk; }
  static HResult ASHVEIL_SZCALL SetCompleted(void*, const uint64_t*) { return sz::kOk; }
  static HResult ASHVEIL_SZCALL GetStream(void* self, uint32_t index, void** outStream, int32_t askMode) {
    if (!outStream) return sz::kInvalidArg;
    *outStream = nullptr;
    ExtractCallback* cb = static_cast<ExtractCallback*>(self);
    if (askMode != sz::kAskExtract || index != cb->index) return sz::kOk;
    MemoryOutStream* out = new (std::nothrow) MemoryOutStream;
    if (!out) return sz::kOutOfMemory;
    out->target = cb->target;
    cb->streamGiven = true;
    *outStream = out;
    return sz::kOk;
  }
  static HResult ASHVEIL_SZCALL PrepareOperation(void*, int32_t) { return sz::kOk; }
  static HResult ASHVEIL_SZCALL SetOperationResult(void* self, int32_t result) {
    ExtractCallback* cb = static_cast<ExtractCallback*>(self);
    if (cb->result == sz::kOpOk) cb->result = result;
    return sz::kOk;
  }
  static const sz::ExtractCallbackVtbl kVtbl;

  const sz::ExtractCallbackVtbl* vtbl = &kVtbl;
  std::atomic<uint32_t> refs{1};
  uint32_t index = 0;
  TMemoryStream* target = nullptr;
  bool streamGiven = false;
  int32_t result = sz::kOpOk;
};
const sz::ExtractCallbackVtbl ExtractCallback::kVtbl = {
    UnknownOf<ExtractCallback>(), &ExtractCallback::SetTotal,         &ExtractCallback::SetCompleted,
    &ExtractCallback::GetStream,  &ExtractCallback::PrepareOperation, &ExtractCallback::SetOperationResult};

// The library reads the function table from the object's first word.
static_assert(std::is_standard_layout<FileInStream>::value, "table pointer first");
static_assert(std::is_standard_layout<MemoryOutStream>::value, "table pointer first");
static_assert(std::is_standard_layout<ExtractCallback>::value, "table pointer first");

// One reference held by this code, released once.
template <class T>
class ComRef {
 public:
  explicit ComRef(T* obj) : FObj(obj) {}
  ~ComRef() {
    if (FObj) ReleaseOf<T>(FObj);
  }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  T* get() const { return FObj; }
  T* operator->() const { return FObj; }

 private:
  T* FObj;
};

// A property value the library filled in; its text is freed by the library's allocator.
class PropValue {
 public:
  explicit PropValue(sz::SysFreeStringFunc freeText) : FFree(freeText) {
    std::memset(&FValue, 0, sizeof FValue);
  }
  ~PropValue() {
    if (FValue.vt == sz::kVtBstr && FValue.bstrVal && FFree) FFree(FValue.bstrVal);
  }
  PropValue(const PropValue&) = delete;
  PropValue& operator=(const PropValue&) = delete;
  sz::PropVariant* get() { return &FValue; }
  const sz::PropVariant& value() const { return FValue; }

 private:
  sz::PropVariant FValue;
  sz::SysFreeStringFunc FFree;
};

}  // namespace

void SetSevenZipFaultHook(TSevenZipFaultHook hook) {
  g_faultHook.store(hook, std::memory_order_release);
}

std::string SevenZipTextToUtf8(const wchar_t* text, size_t length) {
  // The library works in UTF-16 even where wchar_t has 32 bits: characters
  // outside the Basic Multilingual Plane arrive as surrogate pairs there too.
  const uint32_t mask = sizeof(wchar_t) == 2 ? 0xFFFFu : 0xFFFFFFFFu;
  // Item paths are ASCII as a rule (every item of every package passes
  // here): copied as they are up to the first other character.
  std::string out(length, '\0');
  size_t i = 0;
  for (; i < length; ++i) {
    const uint32_t cp = static_cast<uint32_t>(text[i]) & mask;
    if (cp >= 0x80) break;
    out[i] = static_cast<char>(cp);
  }
  if (i == length) return out;
  out.resize(i);
  for (; i < length; ++i) {
    uint32_t cp = static_cast<uint32_t>(text[i]) & mask;
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < length) {
      const uint32_t low = static_cast<uint32_t>(text[i + 1]) & mask;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
    AppendUtf8(out, cp);
  }
  return out;
}

struct TSevenZipLibrary::TImpl {
  ~TImpl() {
    if (lib) sz::FreeLib(lib);
  }
  std::string path;
  void* lib = nullptr;
  sz::ProcAddress create = nullptr;
  sz::SysFreeStringFunc freeText = nullptr;
};

TSevenZipLibrary::TSevenZipLibrary(const std::string& path) : FImpl(new TImpl) {
  TImpl& d = *FImpl;
  d.path = path;
  if (InjectedFault(TSevenZipCall::LoadLibrary) == 0) d.lib = sz::LoadLib(path);
  if (!d.lib) throw Exception("Error loading library " + PathForMessage(path));
  if (InjectedFault(TSevenZipCall::GetCreateObject) == 0) d.create = sz::GetProc(d.lib, "CreateObject");
  if (!d.create) throw Exception(PathForMessage(path) + " is not a 7z library");
  sz::ProcAddress handlerProperty = nullptr;
  if (InjectedFault(TSevenZipCall::GetHandlerProperty) == 0)
    handlerProperty = sz::GetProc(d.lib, "GetHandlerProperty");
  if (!handlerProperty) throw Exception(PathForMessage(path) + " is not a Format library");
  d.freeText = sz::FindSysFreeString(d.lib);
}

TSevenZipLibrary::~TSevenZipLibrary() = default;

const std::string& TSevenZipLibrary::Path() const {
  return FImpl->path;
}

namespace {
// The one library of the process, or why it could not be had.
struct TSharedLibrary {
  std::mutex lock;
  std::string path;
  TSevenZipLibraryPtr library;
  std::string error;  // set when path failed (or was refused)
};
TSharedLibrary& Shared() {
  static TSharedLibrary s;
  return s;
}
}  // namespace

TSevenZipLibraryPtr SharedSevenZipLibrary(const std::string& path) {
  TSharedLibrary& s = Shared();
  std::lock_guard<std::mutex> g(s.lock);
  if (path != s.path || (!s.library && s.error.empty())) {
    s.path = path;
    s.library.reset();
    s.error.clear();
    try {
      s.library = std::make_shared<const TSevenZipLibrary>(path);
    } catch (const std::exception& e) {
      s.error = e.what();
    }
  }
  if (!s.library) throw Exception(s.error);
  return s.library;
}

void RefuseSharedSevenZipLibrary(const std::string& path) {
  TSharedLibrary& s = Shared();
  std::lock_guard<std::mutex> g(s.lock);
  s.path = path;
  s.library.reset();
  s.error = "Error loading library " + PathForMessage(path);
}

void ReleaseSharedSevenZipLibrary() {
  TSharedLibrary& s = Shared();
  TSevenZipLibraryPtr last;
  {
    std::lock_guard<std::mutex> g(s.lock);
    last.swap(s.library);
    s.path.clear();
    s.error.clear();
  }
  // Unloaded here (outside the lock) unless a handler still holds it.
}

struct TSevenZipInArchive::TImpl {
  ~TImpl() {
    if (archive) {
      if (opened) archive->vtbl->Close(archive);
      archive->vtbl->unknown.Release(archive);
    }
    // The handler is gone before the library may be unloaded (with `library`, after this).
  }

  TSevenZipLibraryPtr library;
  sz::InArchive* archive = nullptr;
  sz::SysFreeStringFunc freeText = nullptr;
  bool opened = false;
};

TSevenZipInArchive::TSevenZipInArchive(TSevenZipLibraryPtr library, const TSevenZipClassId& format)
    : FImpl(new TImpl) {
  TImpl& d = *FImpl;
  d.library = std::move(library);
  const TSevenZipLibrary::TImpl& lib = *d.library->FImpl;
  d.freeText = lib.freeText;

  sz::Guid classId;
  static_assert(sizeof classId == sizeof format, "class identifier layout");
  std::memcpy(&classId, &format, sizeof classId);
  void* object = nullptr;
  HResult r = InjectedFault(TSevenZipCall::CreateObject);
  if (r == 0) r = reinterpret_cast<sz::CreateObjectFunc>(lib.create)(&classId, &sz::kIidInArchive, &object);
  Check(r);
  if (!object) Check(sz::kNoInterface);
  d.archive = static_cast<sz::InArchive*>(object);
}

TSevenZipInArchive::TSevenZipInArchive(const std::string& libraryPath, const TSevenZipClassId& format)
    : TSevenZipInArchive(std::make_shared<const TSevenZipLibrary>(libraryPath), format) {}

TSevenZipInArchive::~TSevenZipInArchive() = default;

void TSevenZipInArchive::OpenFile(const std::string& path) {
  TImpl& d = *FImpl;
  FileInStream* raw = new FileInStream;
  ComRef<FileInStream> stream(raw);
  HResult r = InjectedFault(TSevenZipCall::OpenFile);
  std::string why;
  if (r == 0) r = stream->file.Open(path, &why);
  if (r != sz::kOk)
    throw Exception(!why.empty() ? why : "Cannot open file \"" + PathForMessage(path) + "\". " + sz::ResultText(r));

  if (d.opened) {
    d.archive->vtbl->Close(d.archive);
    d.opened = false;
  }
  const uint64_t maxStartSearch = kSevenZipMaxStartSearch;
  r = InjectedFault(TSevenZipCall::Open);
  // The handler keeps its own reference to the stream while the archive is open.
  if (r == 0) r = d.archive->vtbl->Open(d.archive, raw, &maxStartSearch, nullptr);
  // The handler's "false" means it found no archive it can read; the system's
  // text for that code ("Incorrect function.") would only puzzle.
  if (r == sz::kFalse) throw Exception("The package holds no items or could not be opened as a ZIP archive");
  Check(r);
  d.opened = true;
}

uint32_t TSevenZipInArchive::ItemCount() {
  TImpl& d = *FImpl;
  uint32_t count = 0;
  HResult r = InjectedFault(TSevenZipCall::GetNumberOfItems);
  if (r == 0) r = d.archive->vtbl->GetNumberOfItems(d.archive, &count);
  Check(r);
  return count;
}

bool TSevenZipInArchive::IsFolder(uint32_t index) {
  TImpl& d = *FImpl;
  PropValue value(d.freeText);
  HResult r = InjectedFault(TSevenZipCall::GetProperty);
  if (r == 0) r = d.archive->vtbl->GetProperty(d.archive, index, sz::kpidIsDir, value.get());
  Check(r);
  switch (value.value().vt) {
    case sz::kVtEmpty:
      return false;
    case sz::kVtBool:
      return value.value().boolVal != 0;
    default:
      throw Exception("Unexpected type of the folder flag of item " + std::to_string(index));
  }
}

std::string TSevenZipInArchive::ItemPath(uint32_t index) {
  TImpl& d = *FImpl;
  PropValue value(d.freeText);
  HResult r = InjectedFault(TSevenZipCall::GetProperty);
  if (r == 0) r = d.archive->vtbl->GetProperty(d.archive, index, sz::kpidPath, value.get());
  Check(r);
  const sz::PropVariant& v = value.value();
  if (v.vt == sz::kVtEmpty) return std::string();
  if (v.vt != sz::kVtBstr) throw Exception("Unexpected type of the path of item " + std::to_string(index));
  if (!v.bstrVal) return std::string();
  size_t length = 0;
  while (v.bstrVal[length] != 0) ++length;
  std::string path = SevenZipTextToUtf8(v.bstrVal, length);
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

uint64_t TSevenZipInArchive::ItemSize(uint32_t index) {
  TImpl& d = *FImpl;
  PropValue value(d.freeText);
  HResult r = InjectedFault(TSevenZipCall::GetProperty);
  if (r == 0) r = d.archive->vtbl->GetProperty(d.archive, index, sz::kpidSize, value.get());
  Check(r);
  switch (value.value().vt) {
    case sz::kVtUi8:
      return value.value().uhVal;
    case sz::kVtUi4:
      return value.value().ulVal;
    default:
      return 0;
  }
}

uint32_t TSevenZipInArchive::ErrorFlags() {
  TImpl& d = *FImpl;
  PropValue value(d.freeText);
  HResult r = InjectedFault(TSevenZipCall::GetArchiveProperty);
  if (r == 0) r = d.archive->vtbl->GetArchiveProperty(d.archive, sz::kpidErrorFlags, value.get());
  Check(r);
  switch (value.value().vt) {
    case sz::kVtUi4:
      return value.value().ulVal;
    case sz::kVtEmpty:
      return 0;
    default:
      throw Exception("Unexpected type of the archive's error flags");
  }
}

std::string SevenZipErrorFlagsText(uint32_t flags) {
  // The texts 7-Zip itself prints for these flags.
  static const struct {
    uint32_t flag;
    const char* text;
  } kTexts[] = {
      {kSevenZipErrorIsNotArc, "Is not archive"},
      {kSevenZipErrorHeaders, "Headers Error"},
      {kSevenZipErrorUnavailableStart, "Unavailable start of archive"},
      {kSevenZipErrorUnconfirmedStart, "Unconfirmed start of archive"},
      {kSevenZipErrorUnexpectedEnd, "Unexpected end of archive"},
  };
  std::string out;
  uint32_t known = 0;
  for (const auto& t : kTexts) {
    known |= t.flag;
    if (flags & t.flag) out += (out.empty() ? "" : "; ") + std::string(t.text);
  }
  if (flags & ~known) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%X", static_cast<unsigned>(flags & ~known));
    out += (out.empty() ? "" : "; ") + std::string("Archive errors ") + hex;
  }
  return out;
}

void TSevenZipInArchive::Extract(uint32_t index, TMemoryStream& out) {
  TImpl& d = *FImpl;
  ExtractCallback* raw = new ExtractCallback;
  ComRef<ExtractCallback> callback(raw);
  raw->index = index;
  raw->target = &out;
  HResult r = InjectedFault(TSevenZipCall::Extract);
  if (r == 0) r = d.archive->vtbl->Extract(d.archive, &index, 1, 0, raw);
  Check(r);
  if (raw->result != sz::kOpOk) throw Exception(OperationResultText(raw->result));
  if (!raw->streamGiven) throw Exception("Item " + std::to_string(index) + " was not extracted");
}

}  // namespace ashveil
