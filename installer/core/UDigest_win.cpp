#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "UDigest.h"
#include "UErrors.h"
#include "USystemLibrary_win.h"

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

// bcrypt.dll is no known DLL: importing it would have Windows look for it
// in the program's folder first. It is taken from the system folder while
// the program runs, once.
struct TBCryptApi {
  decltype(&BCryptOpenAlgorithmProvider) OpenAlgorithmProvider =
      SystemProc<decltype(&BCryptOpenAlgorithmProvider)>(L"bcrypt.dll", "BCryptOpenAlgorithmProvider");
  decltype(&BCryptGetProperty) GetProperty =
      SystemProc<decltype(&BCryptGetProperty)>(L"bcrypt.dll", "BCryptGetProperty");
  decltype(&BCryptCloseAlgorithmProvider) CloseAlgorithmProvider =
      SystemProc<decltype(&BCryptCloseAlgorithmProvider)>(L"bcrypt.dll", "BCryptCloseAlgorithmProvider");
  decltype(&BCryptCreateHash) CreateHash =
      SystemProc<decltype(&BCryptCreateHash)>(L"bcrypt.dll", "BCryptCreateHash");
  decltype(&BCryptHashData) HashData = SystemProc<decltype(&BCryptHashData)>(L"bcrypt.dll", "BCryptHashData");
  decltype(&BCryptFinishHash) FinishHash =
      SystemProc<decltype(&BCryptFinishHash)>(L"bcrypt.dll", "BCryptFinishHash");
  decltype(&BCryptDestroyHash) DestroyHash =
      SystemProc<decltype(&BCryptDestroyHash)>(L"bcrypt.dll", "BCryptDestroyHash");
  bool Complete() const {
    return OpenAlgorithmProvider && GetProperty && CloseAlgorithmProvider && CreateHash && HashData && FinishHash &&
           DestroyHash;
  }
};

const TBCryptApi& BCrypt() {
  static const TBCryptApi api;
  return api;
}

// STATUS_DLL_NOT_FOUND: what the loader says of a library it cannot find.
constexpr NTSTATUS kNoLibrary = static_cast<NTSTATUS>(0xC0000135);

// The provider is opened once and shared: CNG allows hash objects of one
// algorithm handle to be made and used on several threads at once.
class TSha256Provider {
 public:
  TSha256Provider() {
    if (!BCrypt().Complete()) {
      FStatus = kNoLibrary;
      return;
    }
    FStatus = BCrypt().OpenAlgorithmProvider(&FAlg, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (!Ok(FStatus)) return;
    ULONG got = 0;
    FStatus = BCrypt().GetProperty(FAlg, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&FObjectLength),
                                sizeof FObjectLength, &got, 0);
  }
  ~TSha256Provider() {
    if (FAlg) BCrypt().CloseAlgorithmProvider(FAlg, 0);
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
    if (FHandle) BCrypt().DestroyHash(FHandle);
  }
  THashHandle(const THashHandle&) = delete;
  THashHandle& operator=(const THashHandle&) = delete;
  BCRYPT_HASH_HANDLE FHandle = nullptr;
};

const TSha256Provider& Provider() {
  static const TSha256Provider provider;
  if (!Ok(provider.FStatus)) HashFailed("BCryptOpenAlgorithmProvider", provider.FStatus);
  return provider;
}

}  // namespace

struct TSha256Hasher::TState {
  // Windows 7 wants the caller's buffer for the hash object.
  std::vector<UCHAR> object;
  THashHandle hash;
};

TSha256Hasher::TSha256Hasher() : FState(new TState) {
  const TSha256Provider& provider = Provider();
  FState->object.resize(provider.FObjectLength);
  const NTSTATUS status = BCrypt().CreateHash(provider.FAlg, &FState->hash.FHandle, FState->object.data(),
                                              static_cast<ULONG>(FState->object.size()), nullptr, 0, 0);
  if (!Ok(status)) HashFailed("BCryptCreateHash", status);
}

TSha256Hasher::~TSha256Hasher() = default;

void TSha256Hasher::Update(const void* data, size_t size) {
  const UCHAR* p = static_cast<const UCHAR*>(data);
  while (size > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(size, std::numeric_limits<ULONG>::max()));
    // The input is only read; the parameter is not const in the declaration.
    const NTSTATUS status = BCrypt().HashData(FState->hash.FHandle, const_cast<PUCHAR>(p), chunk, 0);
    if (!Ok(status)) HashFailed("BCryptHashData", status);
    p += chunk;
    size -= chunk;
  }
}

TSha256 TSha256Hasher::Finish() {
  TSha256 out;
  const NTSTATUS status = BCrypt().FinishHash(FState->hash.FHandle, out.data(), static_cast<ULONG>(out.size()), 0);
  if (!Ok(status)) HashFailed("BCryptFinishHash", status);
  return out;
}

TSha256 Sha256Of(const void* data, size_t size) {
  TSha256Hasher hasher;
  hasher.Update(data, size);
  return hasher.Finish();
}

}  // namespace ashveil
