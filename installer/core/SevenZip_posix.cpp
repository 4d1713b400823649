/*
 * Loads the archive library with dlopen and gives the binding a read-only file on a POSIX
 * descriptor. LoadLib returns the handle that GetProc, FindSysFreeString and FreeLib work on, so
 * FreeLib has to come last. NativeFile turns errno values into failure codes through FromErrno,
 * and ResultText recognises that bit pattern and turns it back into the system's words. Read and
 * Seek need a successful Open first and share the descriptor's file position.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "SevenZipIntf.h"
#include "UFileUtils.h"

namespace ashveil {
namespace sz {

namespace {

// The library reports system errors as errno values in its own facility
// (0x800), and so does this file.
constexpr uint32_t kErrnoFacility = 0x800;

// The top bit marks a failure and the facility sits above the low 16 bits, so ENOENT (2) becomes
// 0x88000002. An errno of 0 names no cause and becomes kFail.
HResult FromErrno(int e) {
  if (e == 0) return kFail;
  return static_cast<HResult>(0x80000000u | (kErrnoFacility << 16) | (static_cast<uint32_t>(e) & 0xFFFFu));
}

}  // namespace

// The text starts just behind its 32-bit count, so the malloc block begins four bytes earlier.
// Null is accepted.
void ASHVEIL_SZCALL FreeEmulatedBstr(OleChar* text) {
  if (text) std::free(reinterpret_cast<uint32_t*>(text) - 1);
}

void* LoadLib(const std::string& path) {
  std::string native = NativePath(path);
  // dlopen searches the library path for a bare name; the binding loads
  // exactly the file it was given.
  if (native.find('/') == std::string::npos) native = "./" + native;
  // RTLD_NOW makes unresolved functions fail here instead of at a later call. RTLD_LOCAL keeps the
  // library's symbols from serving libraries loaded afterwards.
  return dlopen(native.c_str(), RTLD_NOW | RTLD_LOCAL);
}

ProcAddress GetProc(void* lib, const char* name) {
  void* sym = dlsym(lib, name);
  ProcAddress proc = nullptr;
  static_assert(sizeof proc == sizeof sym, "function and data pointers of one size");
  // Copying the bits avoids a cast between data and function pointers, which C++ supports only
  // conditionally. A missing export stays null.
  std::memcpy(&proc, &sym, sizeof proc);
  return proc;
}

void FreeLib(void* lib) {
  dlclose(lib);
}

SysFreeStringFunc FindSysFreeString(void* lib) {
  if (ProcAddress own = GetProc(lib, "SysFreeString")) return reinterpret_cast<SysFreeStringFunc>(own);
  return &FreeEmulatedBstr;
}

std::string ResultText(HResult code) {
  const uint32_t c = static_cast<uint32_t>(code);
  if ((c & 0xFFFF0000u) == (0x80000000u | (kErrnoFacility << 16)))
    return std::strerror(static_cast<int>(c & 0xFFFF));
  // The texts Windows gives for the codes the library and this binding use.
  switch (c) {
    case 0x00000001u:
      return "Incorrect function.";
    case 0x80004001u:
      return "Not implemented";
    case 0x80004002u:
      return "No such interface supported";
    case 0x80004004u:
      return "Operation aborted";
    case 0x80004005u:
      return "Unspecified error";
    case 0x80030001u:
      return "Unable to perform requested operation.";
    case 0x80040111u:
      return "ClassFactory cannot supply requested class";
    case 0x8007000Eu:
      return "Not enough memory resources are available to complete this operation.";
    case 0x80070057u:
      return "The parameter is incorrect.";
    case 0x80070083u:
      return "An attempt was made to move the file pointer before the beginning of the file.";
    default:
      break;
  }
  char text[32];
  std::snprintf(text, sizeof text, "System error 0x%08X", static_cast<unsigned>(c));
  return text;
}

HResult NativeFile::Open(const std::string& path, std::string* error) {
  Close();
  TRegularFile file;
  if (!file.Open(path, TOpenFor::Read, false, error))
    return file.SystemError() ? FromErrno(static_cast<int>(file.SystemError())) : kFail;
  FFd = file.Release();
  return kOk;
}

HResult NativeFile::Read(void* data, uint32_t size, uint32_t* processed) {
  for (;;) {
    const ssize_t got = ::read(FFd, data, size);
    // Zero bytes at the end of the file is a success too, and a short read is passed on as it is.
    if (got >= 0) {
      *processed = static_cast<uint32_t>(got);
      return kOk;
    }
    // A signal can interrupt the call before any byte arrives; that is no failure, so the read is
    // tried again.
    if (errno != EINTR) {
      *processed = 0;
      return FromErrno(errno);
    }
  }
}

HResult NativeFile::Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) {
  static const int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  // The origin indexes the table above, so anything past 2 has to be refused before the lookup.
  if (origin > 2) return static_cast<HResult>(0x80030001u);  // STG_E_INVALIDFUNCTION
  const off_t result = ::lseek(FFd, static_cast<off_t>(offset), kWhence[origin]);
  if (result < 0) return FromErrno(errno);
  if (newPosition) *newPosition = static_cast<uint64_t>(result);
  return kOk;
}

void NativeFile::Close() {
  if (FFd >= 0) {
    ::close(FFd);
    FFd = -1;
  }
}

}  // namespace sz
}  // namespace ashveil
