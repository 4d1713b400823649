#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "UDigest.h"
#include "UErrors.h"

namespace ashveil {

namespace {

bool Ok(NTSTATUS status) {
  return status >= 0;
}

[[noreturn]] void HashFailed(const char* step, NTSTATUS status) {
  char code[16];
  wsprintfA(code, "0x%08lX", static_cast<unsigned long>(status));
  throw EInOutError(std::string("SHA-256 is not available: ") + step + " failed with " + code);
}

// The provider is opened once and shared: CNG allows hash objects of one
// algorithm handle to be made and used on several threads at once.
class TSha256Provider {
 public:
  TSha256Provider() {
    FStatus = BCryptOpenAlgorithmProvider(&FAlg, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (!Ok(FStatus)) return;
    ULONG got = 0;
    FStatus = BCryptGetProperty(FAlg, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&FObjectLength),
                                sizeof FObjectLength, &got, 0);
  }
  ~TSha256Provider() {
    if (FAlg) BCryptCloseAlgorithmProvider(FAlg, 0);
  }
  TSha256Provider(const TSha256Provider&) = delete;
  TSha256Provider& operator=(const TSha256Provider&) = delete;

  BCRYPT_ALG_HANDLE FAlg = nullptr;
  DWORD FObjectLength = 0;
  NTSTATUS FStatus = 0;
};

class THashHandle {
 public:
  THashHandle() = default;
  ~THashHandle() {
    if (FHandle) BCryptDestroyHash(FHandle);
  }
  THashHandle(const THashHandle&) = delete;
  THashHandle& operator=(const THashHandle&) = delete;
  BCRYPT_HASH_HANDLE FHandle = nullptr;
};

}  // namespace

TSha256 Sha256Of(const void* data, size_t size) {
  static const TSha256Provider provider;
  if (!Ok(provider.FStatus)) HashFailed("BCryptOpenAlgorithmProvider", provider.FStatus);
  // Windows 7 wants the caller's buffer for the hash object.
  std::vector<UCHAR> object(provider.FObjectLength);
  THashHandle hash;
  NTSTATUS status = BCryptCreateHash(provider.FAlg, &hash.FHandle, object.data(),
                                     static_cast<ULONG>(object.size()), nullptr, 0, 0);
  if (!Ok(status)) HashFailed("BCryptCreateHash", status);
  const UCHAR* p = static_cast<const UCHAR*>(data);
  while (size > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(size, std::numeric_limits<ULONG>::max()));
    // The input is only read; the parameter is not const in the declaration.
    status = BCryptHashData(hash.FHandle, const_cast<PUCHAR>(p), chunk, 0);
    if (!Ok(status)) HashFailed("BCryptHashData", status);
    p += chunk;
    size -= chunk;
  }
  TSha256 out;
  status = BCryptFinishHash(hash.FHandle, out.data(), static_cast<ULONG>(out.size()), 0);
  if (!Ok(status)) HashFailed("BCryptFinishHash", status);
  return out;
}

}  // namespace ashveil
