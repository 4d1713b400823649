#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "UBinaryOps.h"
#include "UErrors.h"
#include "UFileUtils.h"

namespace ashveil {

namespace {

// Owns a file descriptor (invalid at -1); Close() reports the result, the
// destructor only cleans up after errors.
class TFileDescriptor {
 public:
  explicit TFileDescriptor(int fd) : FFd(fd) {}
  ~TFileDescriptor() {
    if (Valid()) ::close(FFd);
  }
  TFileDescriptor(TFileDescriptor&& other) noexcept : FFd(std::exchange(other.FFd, -1)) {}
  TFileDescriptor& operator=(TFileDescriptor&& other) noexcept {
    if (this != &other) {
      if (Valid()) ::close(FFd);
      FFd = std::exchange(other.FFd, -1);
    }
    return *this;
  }
  TFileDescriptor(const TFileDescriptor&) = delete;
  TFileDescriptor& operator=(const TFileDescriptor&) = delete;

  bool Valid() const { return FFd >= 0; }
  int Get() const { return FFd; }
  bool Close() { return ::close(std::exchange(FFd, -1)) == 0; }

 private:
  int FFd;
};

}  // namespace

void WriteBytesToFile(const std::string& fileName, const uint8_t* data, size_t size) {
  TFileDescriptor file(::open(NativePath(fileName).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file.Valid()) throw EInOutError("Cannot create file \"" + fileName + "\". " + std::strerror(errno));
  size_t done = 0;
  while (done < size) {
    const ssize_t written = ::write(file.Get(), data + done, size - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw EInOutError("Cannot write file \"" + fileName + "\". " + std::strerror(errno));
    }
    if (written == 0) throw EInOutError("Cannot write file \"" + fileName + "\". Nothing was written.");
    done += static_cast<size_t>(written);
  }
  if (!file.Close()) throw EInOutError("Cannot close file \"" + fileName + "\". " + std::strerror(errno));
}

}  // namespace ashveil
