#include "PyComm.h"

#include "Log.h"

const wchar_t kPipeInName[] = L"\\\\.\\pipe\\ShareletPipeIn6664";
const wchar_t kPipeOutName[] = L"\\\\.\\pipe\\ShareletPipeOut6664";

namespace {

// The value a pipe member holds before its thread has started.
PipeHandle InvalidPipe() {
  return reinterpret_cast<PipeHandle>(static_cast<std::intptr_t>(-1));
}

}  // namespace

CPyComm::CPyComm(const wchar_t* pipeInName, const wchar_t* pipeOutName)
    : m_hPipeIn(InvalidPipe()),
      m_hPipeOut(InvalidPipe()),
      m_engine(*this),
      m_parser(this),
      m_pipeInName(pipeInName),
      m_pipeOutName(pipeOutName),
      m_io(&PlatformPipeIo()) {}

void CPyComm::ReaderThreadEntry(void* self) {
  static_cast<CPyComm*>(self)->ReaderThread();
}

void CPyComm::WriterThreadEntry(void* self) {
  static_cast<CPyComm*>(self)->WriterThread();
}

void CPyComm::HandleCommand(const std::uint8_t* packet, std::int32_t size) {
  if (!packet || size < 1) return;  // the parser always hands over the command byte
  LogPrintf("[PyComm] CPyComm::HandleCommand %s(%d)\n", GetCommandName(packet[0]), packet[0]);
  CommandCopy* copy = MakeCommandCopy(packet, size);
  if (!copy) return;  // logged by MakeCommandCopy; the packet is dropped
  m_queue.Push(copy);
}

bool CPyComm::StreamRead(std::uint8_t* buffer, std::int32_t wanted, std::uint32_t* read) {
  *read = 0;
  std::uint32_t got = 0;
  std::uint32_t error = 0;
  if (!m_io->read(m_hPipeIn, buffer, wanted > 0 ? static_cast<std::uint32_t>(wanted) : 0, &got, &error)) {
    LogPrintf("[PyComm] CPyComm::StreamRead Read failed %d GLE=%d\n", wanted, static_cast<int>(error));
    return false;
  }
  *read = got;
  return true;
}

bool CPyComm::StreamWrite(const std::uint8_t* bytes, std::int32_t size) {
  if (size < 1) return true;
  const PipeHandle pipe = m_hPipeOut.load();
  std::uint32_t remaining = static_cast<std::uint32_t>(size);
  while (remaining > 0) {
    std::uint32_t written = 0;
    std::uint32_t error = 0;
    if (!m_io->write(pipe, bytes, remaining, &written, &error)) {
      LogPrintf("[PyComm] CPyComm::StreamWrite Write failed %d GLE=%d\n", static_cast<int>(remaining),
                static_cast<int>(error));
      return false;
    }
    // More than asked is a broken pipe layer; nothing at all would spin here
    // for ever. Neither can be trusted to finish the packet.
    if (written > remaining || written == 0) return false;
    bytes += written;
    remaining -= written;
  }
  return true;
}

void CPyComm::Shutdown() {
  LogPrintf("[PyComm] CPyComm::Shutdown +\n");
}
