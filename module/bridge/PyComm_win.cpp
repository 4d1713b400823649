#include <windows.h>

#include <sddl.h>

#include <memory>
#include <string>

#include "Handles_win.h"
#include "Log.h"
#include "PyComm.h"

namespace {

bool PipeRead(PipeHandle pipe, std::uint8_t* buffer, std::uint32_t wanted, std::uint32_t* got,
              std::uint32_t* error) {
  DWORD n = 0;
  if (!ReadFile(pipe, buffer, wanted, &n, nullptr)) {
    *error = GetLastError();
    return false;
  }
  *got = n;
  return true;
}

bool PipeWrite(PipeHandle pipe, const std::uint8_t* bytes, std::uint32_t size, std::uint32_t* written,
               std::uint32_t* error) {
  DWORD n = 0;
  if (!WriteFile(pipe, bytes, size, &n, nullptr)) {
    *error = GetLastError();
    return false;
  }
  *written = n;
  return true;
}

const PipeIo kPipeIo = {PipeRead, PipeWrite};

constexpr DWORD kPipeBufferSize = 65536;

// Current number of instances of the pipe, or 0 when it cannot be told.
DWORD CountInstances(HANDLE pipe) {
  DWORD instances = 0;
  if (GetNamedPipeHandleStateW(pipe, nullptr, &instances, nullptr, nullptr, nullptr, 0)) return instances;
  // A write-only server end lacks the right to ask; a second handle to the
  // same pipe with that right can.
  HANDLE raw = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), pipe, GetCurrentProcess(), &raw, FILE_READ_ATTRIBUTES, FALSE,
                       0)) {
    return 0;
  }
  CUniqueHandle query(raw);
  if (GetNamedPipeHandleStateW(query.get(), nullptr, &instances, nullptr, nullptr, nullptr, 0))
    return instances;
  return 0;
}

struct LocalMemoryFreer {
  void operator()(void* memory) const { LocalFree(memory); }
};

// The default descriptor of a pipe lets every local account open it: another
// account could take the single outbound instance before the scripts and
// swallow the replies, or feed commands in. Only the user the game runs as
// (and SYSTEM) may open these.
class COwnerOnlySecurity {
 public:
  COwnerOnlySecurity() {
    // Building the text allocates; lack of memory on a pipe thread must not
    // end the game: no descriptor then, and so no pipe.
    try {
      Build();
    } catch (...) {
      m_outOfMemory = true;
    }
  }
  ~COwnerOnlySecurity() {
    if (m_descriptor) LocalFree(m_descriptor);
  }
  COwnerOnlySecurity(const COwnerOnlySecurity&) = delete;
  COwnerOnlySecurity& operator=(const COwnerOnlySecurity&) = delete;

  // nullptr when the descriptor could not be built.
  SECURITY_ATTRIBUTES* Attributes() {
    if (!m_descriptor) return nullptr;
    m_attributes = {sizeof(m_attributes), m_descriptor, FALSE};
    return &m_attributes;
  }
  bool OutOfMemory() const { return m_outOfMemory; }

 private:
  void Build() {
    HANDLE rawToken = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &rawToken)) return;
    CUniqueHandle token(rawToken);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return;
    std::string buffer(size, '\0');
    if (!GetTokenInformation(token.get(), TokenUser, &buffer[0], size, &size)) return;
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    wchar_t* rawSid = nullptr;
    if (!ConvertSidToStringSidW(user->User.Sid, &rawSid)) return;
    const std::unique_ptr<wchar_t, LocalMemoryFreer> sid(rawSid);
    const std::wstring sddl = std::wstring(L"D:P(A;;GA;;;") + sid.get() + L")(A;;GA;;;SY)";
    ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &m_descriptor,
                                                         nullptr);
  }

  PSECURITY_DESCRIPTOR m_descriptor = nullptr;
  SECURITY_ATTRIBUTES m_attributes = {};
  bool m_outOfMemory = false;
};

// One instance only, and creation fails if any instance of the name exists
// already: a process that took the name first is never mistaken for our own
// pipe, and never gets the scripts' traffic through us. Remote clients are
// refused: the scripts always run on this machine.
// Returns INVALID_HANDLE_VALUE with the last error set on failure.
HANDLE CreateSharedPipe(const wchar_t* name, DWORD access) {
  COwnerOnlySecurity security;
  SECURITY_ATTRIBUTES* attributes = security.Attributes();
  if (!attributes) {
    // Better no pipe than one that any account may open.
    SetLastError(security.OutOfMemory() ? ERROR_NOT_ENOUGH_MEMORY : ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  CUniqueFileHandle pipe(
      CreateNamedPipeW(name, access | FILE_FLAG_FIRST_PIPE_INSTANCE,
                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                       kPipeBufferSize, kPipeBufferSize, 0, attributes));
  if (!pipe) return INVALID_HANDLE_VALUE;
  // Wine (the game under Proton) ignores FILE_FLAG_FIRST_PIPE_INSTANCE and adds
  // us as a further instance of a squatter's pipe: count the instances.
  if (CountInstances(pipe.get()) > 1) {
    pipe.reset();
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return pipe.release();
}

// ERROR_PIPE_CONNECTED: the peer came between creation and the wait.
bool WaitForPeer(HANDLE pipe, DWORD* error) {
  if (ConnectNamedPipe(pipe, nullptr)) return true;
  *error = GetLastError();
  return *error == ERROR_PIPE_CONNECTED;
}

}  // namespace

const PipeIo& PlatformPipeIo() {
  return kPipeIo;
}

void CPyComm::ReaderThread() {
  LogPrintf("[PyComm] CPyComm::ReaderThread thread started\n");
  m_hPipeIn = nullptr;
  CUniqueFileHandle pipe(CreateSharedPipe(m_pipeInName, PIPE_ACCESS_INBOUND));
  if (!pipe) {
    LogPrintf("[PyComm] CPyComm::ReaderThread CreateNamedPipe IN failed, GLE=%d.\n",
              static_cast<int>(GetLastError()));
    return;
  }
  DWORD error = 0;
  if (!WaitForPeer(pipe.get(), &error)) {
    pipe.reset();
    LogPrintf("[PyComm] CPyComm::ReaderThread ConnectNamedPipe IN failed, GLE=%d.\n",
              static_cast<int>(error));
    return;
  }
  LogPrintf("[PyComm] CPyComm::ReaderThread New connection.\n");
  // Kept open for the rest of the process even after the stream fails: the one
  // instance stays taken, so no later client is served.
  m_hPipeIn = pipe.release();
  m_parser.Process();
}

void CPyComm::WriterThread() {
  LogPrintf("[PyComm] CPyComm::WriterThread thread started\n");
  m_hPipeOut.store(nullptr);
  CUniqueFileHandle pipe(CreateSharedPipe(m_pipeOutName, PIPE_ACCESS_OUTBOUND));
  if (!pipe) {
    LogPrintf("[PyComm] CPyComm::WriterThread CreateNamedPipe OUT failed, GLE=%d.\n",
              static_cast<int>(GetLastError()));
    return;
  }
  DWORD error = 0;
  if (!WaitForPeer(pipe.get(), &error)) {
    LogPrintf("[PyComm] CPyComm::WriterThread ConnectNamedPipe OUT failed, GLE=%d.\n",
              static_cast<int>(error));
    pipe.reset();
    return;
  }
  // Published before the line is logged: a peer that sees both connections in
  // the log (or has simply connected both pipes) must never lose a reply to a
  // not-yet-stored handle.
  m_hPipeOut.store(pipe.release());
  LogPrintf("[PyComm] CPyComm::WriterThread New connection.\n");
  for (;;) Sleep(10000);
}
