// The module's end of the link with the game's scripts: two named pipes, the
// packet parser on the inbound one, and the queue of received commands that
// the engine thread executes.
#pragma once

#include <atomic>
#include <cstdint>

#include "CommandQueue.h"
#include "ProtocolParser.h"
#include "PyCommands.h"
#include "SocialEngine.h"

#ifdef _WIN32
#include <windows.h>
#endif

// A pipe as the channel stores it: a HANDLE on Windows; natively a file
// descriptor carried in the pointer (only the tests use that build).
using PipeHandle = void*;

// The two OS calls the channel makes on its pipes, behind a seam so tests can
// feed data and make them fail. error receives the platform's error code.
struct PipeIo {
  bool (*read)(PipeHandle pipe, std::uint8_t* buffer, std::uint32_t wanted, std::uint32_t* got,
               std::uint32_t* error);
  bool (*write)(PipeHandle pipe, const std::uint8_t* bytes, std::uint32_t size, std::uint32_t* written,
                std::uint32_t* error);
};
const PipeIo& PlatformPipeIo();

extern const wchar_t kPipeInName[];   // \\.\pipe\ShareletPipeIn6664: commands from the scripts
extern const wchar_t kPipeOutName[];  // \\.\pipe\ShareletPipeOut6664: replies to them

class CPyComm : public IProtocolParserCallbacks {
 public:
  // The names are only ever changed by tests, which need fresh pipes per case.
  explicit CPyComm(const wchar_t* pipeInName = kPipeInName, const wchar_t* pipeOutName = kPipeOutName);
  // Pipes are left open and threads running: they live as long as the process.
  ~CPyComm() override = default;
  CPyComm(const CPyComm&) = delete;
  CPyComm& operator=(const CPyComm&) = delete;

  void HandleCommand(const std::uint8_t* packet, std::int32_t size) override;
  bool StreamRead(std::uint8_t* buffer, std::int32_t wanted, std::uint32_t* read) override;
  bool StreamWrite(const std::uint8_t* bytes, std::int32_t size) override;

  // Makes the queue's lock and event ready; the engine's start does it once,
  // before any thread runs.
  bool InitQueue() { return m_queue.Init(); }
  // Blocking take of the oldest command; the caller owns it.
  UniqueCommandCopy PopCommand() { return m_queue.Pop(); }
  // Replies go out through the parser's SendCommand.
  CProtocolParser& Parser() { return m_parser; }

  static const char* GetCommandName(unsigned int code) { return PyCommandName(code); }
  void Shutdown();

  // The engine that executes the queued commands and answers through Parser().
  CSocialEngine& Engine() { return m_engine; }

  // Bodies of the two pipe threads. Natively there are no named pipes: the
  // reader serves whatever descriptor a test has set, the writer has nothing to do.
  void ReaderThread();
  void WriterThread();
  // Entry points for StartDetachedThread; self is the CPyComm.
  static void ReaderThreadEntry(void* self);
  static void WriterThreadEntry(void* self);

  // Test seams.
  void SetPipeIoForTest(const PipeIo* io) { m_io = io ? io : &PlatformPipeIo(); }
  void SetPipesForTest(PipeHandle in, PipeHandle out) {
    m_hPipeIn = in;
    m_hPipeOut.store(out);
  }
  PipeHandle PipeOut() const { return m_hPipeOut.load(); }
  const CommandQueue& QueueForTest() const { return m_queue; }

 private:
  PipeHandle m_hPipeIn;
  // Published by the writer thread, read by the engine thread without a lock.
  std::atomic<PipeHandle> m_hPipeOut;
  CommandQueue m_queue;
  CSocialEngine m_engine;
  CProtocolParser m_parser;
  // Read only by the Windows pipe code (clang warns about them elsewhere).
  [[maybe_unused]] const wchar_t* m_pipeInName;
  [[maybe_unused]] const wchar_t* m_pipeOutName;
  const PipeIo* m_io;
};
