#include <windows.h>

#include <utility>

#include "UBinaryOps.h"
#include "UErrors.h"
#include "UFileUtils.h"

namespace ashveil {

namespace {

// Owns a file handle (invalid at INVALID_HANDLE_VALUE); closing is checked by
// the caller through Close(), the destructor only cleans up after errors.
class TFileHandle {
 public:
  explicit TFileHandle(HANDLE h) : FHandle(h) {}
  ~TFileHandle() {
    if (Valid()) CloseHandle(FHandle);
  }
  TFileHandle(TFileHandle&& other) noexcept : FHandle(std::exchange(other.FHandle, INVALID_HANDLE_VALUE)) {}
  TFileHandle& operator=(TFileHandle&& other) noexcept {
    if (this != &other) {
      if (Valid()) CloseHandle(FHandle);
      FHandle = std::exchange(other.FHandle, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  TFileHandle(const TFileHandle&) = delete;
  TFileHandle& operator=(const TFileHandle&) = delete;

  bool Valid() const { return FHandle != INVALID_HANDLE_VALUE; }
  HANDLE Get() const { return FHandle; }
  bool Close() { return CloseHandle(std::exchange(FHandle, INVALID_HANDLE_VALUE)) != 0; }

 private:
  HANDLE FHandle;
};

}  // namespace

void WriteBytesToFile(const std::string& fileName, const uint8_t* data, size_t size) {
  TFileHandle file(CreateFileW(Utf8ToWide(fileName).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid())
    throw EInOutError("Cannot create file \"" + fileName + "\". " + SystemErrorText(GetLastError()));
  size_t done = 0;
  while (done < size) {
    const size_t left = size - done;
    const DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!WriteFile(file.Get(), data + done, chunk, &written, nullptr) || written == 0)
      throw EInOutError("Cannot write file \"" + fileName + "\". " + SystemErrorText(GetLastError()));
    done += written;
  }
  if (!file.Close())
    throw EInOutError("Cannot close file \"" + fileName + "\". " + SystemErrorText(GetLastError()));
}

}  // namespace ashveil
