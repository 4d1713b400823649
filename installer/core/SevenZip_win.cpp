/*
 * Provides the binding's library loading and read-only file access through Win32. Failed file
 * calls become HRESULTs with the Win32 code in the low 16 bits, and ResultText asks for the
 * system's text for such a code. Read and Seek work on the handle a successful Open stored and
 * share its file position; a null handle means closed.
 */
#include <windows.h>

#include <oleauto.h>

#include "SevenZipIntf.h"
#include "UFileUtils.h"

namespace ashveil {
namespace sz {

namespace {
// Has to run straight after the failed call, because another API call can overwrite the last
// error. Code 131, for example, becomes 0x80070083, which is kNegativeSeek.
HResult FromLastError() {
  const DWORD e = GetLastError();
  return e == 0 ? kFail : static_cast<HResult>(0x80070000u | (e & 0xFFFFu));
}
}  // namespace

void* LoadLib(const std::string& path) {
  // No "insert disk" or "bad image" boxes for a missing or broken file: the
  // caller reports the failure itself.
  DWORD oldMode = 0;
  // The mode belongs to the calling thread, so other threads keep theirs while this load runs.
  SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &oldMode);
  HMODULE lib = LoadLibraryW(Utf8ToWide(path).c_str());
  SetThreadErrorMode(oldMode, nullptr);
  return lib;
}

ProcAddress GetProc(void* lib, const char* name) {
  return reinterpret_cast<ProcAddress>(GetProcAddress(static_cast<HMODULE>(lib), name));
}

void FreeLib(void* lib) {
  FreeLibrary(static_cast<HMODULE>(lib));
}

// The Windows library allocates its texts with OLEAUT32's SysAllocString.
SysFreeStringFunc FindSysFreeString(void*) {
  return &::SysFreeString;
}

std::string ResultText(HResult code) {
  return SystemErrorText(static_cast<uint32_t>(code));
}

HResult NativeFile::Open(const std::string& path, std::string* error) {
  Close();
  TRegularFile file;
  if (!file.Open(path, TOpenFor::Read, false, error)) {
    const uint32_t e = file.SystemError();
    return e ? static_cast<HResult>(0x80070000u | (e & 0xFFFFu)) : kFail;
  }
  FHandle = file.Release();
  return kOk;
}

HResult NativeFile::Read(void* data, uint32_t size, uint32_t* processed) {
  DWORD got = 0;
  if (!ReadFile(static_cast<HANDLE>(FHandle), data, size, &got, nullptr)) {
    *processed = 0;
    return FromLastError();
  }
  *processed = got;
  return kOk;
}

HResult NativeFile::Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) {
  if (origin > FILE_END) return static_cast<HResult>(0x80030001u);  // STG_E_INVALIDFUNCTION
  LARGE_INTEGER distance, result;
  distance.QuadPart = offset;
  // The origin goes through unchanged, since FILE_BEGIN, FILE_CURRENT and FILE_END are 0, 1 and 2.
  if (!SetFilePointerEx(static_cast<HANDLE>(FHandle), distance, &result, origin)) return FromLastError();
  if (newPosition) *newPosition = static_cast<uint64_t>(result.QuadPart);
  return kOk;
}

void NativeFile::Close() {
  if (FHandle) {
    CloseHandle(static_cast<HANDLE>(FHandle));
    FHandle = nullptr;
  }
}

}  // namespace sz
}  // namespace ashveil
