#include <errno.h>
#include <unistd.h>

#include <cstdint>

#include "PyComm.h"

namespace {

int ToFd(PipeHandle pipe) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(pipe));
}

bool FdRead(PipeHandle pipe, std::uint8_t* buffer, std::uint32_t wanted, std::uint32_t* got,
            std::uint32_t* error) {
  ssize_t n;
  do {
    n = ::read(ToFd(pipe), buffer, wanted);
  } while (n < 0 && errno == EINTR);
  // A closed writer ends the stream, as a broken pipe does on Windows.
  if (n <= 0) {
    *error = n == 0 ? EPIPE : static_cast<std::uint32_t>(errno);
    return false;
  }
  *got = static_cast<std::uint32_t>(n);
  return true;
}

bool FdWrite(PipeHandle pipe, const std::uint8_t* bytes, std::uint32_t size, std::uint32_t* written,
             std::uint32_t* error) {
  ssize_t n;
  do {
    n = ::write(ToFd(pipe), bytes, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    *error = static_cast<std::uint32_t>(errno);
    return false;
  }
  *written = static_cast<std::uint32_t>(n);
  return true;
}

const PipeIo kFdIo = {FdRead, FdWrite};

}  // namespace

const PipeIo& PlatformPipeIo() {
  return kFdIo;
}

void CPyComm::ReaderThread() {
  // Only a descriptor a test has handed over can be read.
  if (m_hPipeIn == reinterpret_cast<PipeHandle>(static_cast<std::intptr_t>(-1))) return;
  m_parser.Process();
}

void CPyComm::WriterThread() {}
