/*
 * Checks CPyComm from single calls up to whole sessions, judging it by the log lines it writes,
 * the commands it queues and the bytes that reach its pipe. The fixture routes the log into g_log,
 * which channel threads fill and test threads read under g_logMutex. Tests of partial writes and
 * failures swap in FakePipe, which follows a script. The native build then runs the parser on a
 * real pipe, while the Windows build runs the channel's thread bodies on named pipes, with a
 * second process as the peer. There InitQueue comes before the threads start, because the reader
 * queues commands as soon as packets arrive.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Log.h"
#include "PyComm.h"

#ifdef _WIN32
#include <windows.h>

#include <fstream>
#include <iterator>

#include "Handles_win.h"
#else
#include <unistd.h>
#endif

#ifdef _WIN32
// Storage refused to one thread alone: a test thread that runs a pipe
// thread's body sets it; the log capture lifts it for its own bookkeeping.
thread_local bool t_refuseNew = false;

// These replace the global allocation functions as a pair, malloc with free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  // The flag belongs to one thread, so the test framework and the other threads keep allocating
  // while the thread under test gets bad_alloc.
  if (t_refuseNew) throw std::bad_alloc();
  // malloc(0) may return null, which would look like exhausted storage, so a request for zero
  // bytes asks for one.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Going through the scalar form makes array allocations obey the refusal flag as well.
void* operator new[](std::size_t size) {
  return operator new(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
// The compiler may choose the sized forms, so they are replaced too; every block came from malloc
// and must go back through free, which needs no size.
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop
#endif

namespace {

using Bytes = std::vector<std::uint8_t>;

// Log messages (prefixes dropped) in the order they were written.
std::mutex g_logMutex;
// Written by whichever thread logs, so every access takes g_logMutex.
std::vector<std::string> g_log;
// Called inside the log call, so a test can look at the channel's state at
// the very moment a line is written.
void (*g_onLine)(const std::string&) = nullptr;

// A constant time gives every log line the same prefix, which lets CaptureLog recognise it by
// plain comparison.
LogTime FixedClock() {
  return LogTime{2014, 12, 19, 19, 57, 43, 0};
}
// The text for FixedClock's value, smallest unit first: 0000, then second 43, minute 57, hour 19,
// then the date.
const char kPrefix[] = "[0000:43:57:19 - 19.12.2014] ";

void CaptureLog(const char* text) {
#ifdef _WIN32
  // The string and the list below allocate, so a refused thread would throw from inside its own
  // log call. Declared first, the lift is destroyed last and puts the flag back after the other
  // locals are gone, on the early return too.
  struct StorageLift {
    bool refused = t_refuseNew;
    StorageLift() { t_refuseNew = false; }
    ~StorageLift() { t_refuseNew = refused; }
  } lift;
#endif
  std::string line(text);
  // The prefix arrives as a call of its own and is dropped here, so g_log holds messages only.
  if (line == kPrefix) return;
  // Runs before the lock is taken, so the hook may call Log() without deadlocking on the
  // non-recursive mutex. It also runs before the line is stored: once a line shows in g_log, its
  // hook has finished.
  if (g_onLine) g_onLine(line);
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_log.push_back(line);
}

// Returns a copy, so a test can walk the lines while channel threads go on logging.
std::vector<std::string> Log() {
  std::lock_guard<std::mutex> lock(g_logMutex);
  return g_log;
}

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      // A channel thread started by an earlier test can still be alive, so even the clearing takes
      // the lock.
      std::lock_guard<std::mutex> lock(g_logMutex);
      g_log.clear();
    }
    g_onLine = nullptr;
    LogSetClockForTest(FixedClock);
    LogSetDebugOutputForTest(CaptureLog);
    LogSetFileNameForTest("log_channel.txt");
  }
  void TearDown() override {
    g_onLine = nullptr;
    LogSetClockForTest(nullptr);
    LogSetDebugOutputForTest(nullptr);
    LogSetFileNameForTest(nullptr);
  }
};

// Builds one framed packet: 7E, the data length as two bytes with the low one first, the command,
// the data, then BD. Command 0x84 with data {1} gives 7E 01 00 84 01 BD; 4000 data bytes give the
// length bytes A0 0F. The length field holds at most 65535.
Bytes Packet(std::uint8_t command, const Bytes& data) {
  Bytes p(data.size() + 5);
  p[0] = 0x7E;
  p[1] = static_cast<std::uint8_t>(data.size() & 0xFF);
  p[2] = static_cast<std::uint8_t>(data.size() >> 8);
  p[3] = command;
  std::copy(data.begin(), data.end(), p.begin() + 4);
  p.back() = 0xBD;
  return p;
}

// A queued copy is the command byte followed by the data, without the start byte, length and end
// byte of the packet.
Bytes CopyBytes(const CommandCopy& c) {
  return Bytes(c.Bytes(), c.Bytes() + c.Size());
}

// Scripted pipe calls: each write call takes at most the next chunk size, or
// fails when the script says 0; reads fail with error 109.
struct FakePipe {
  static std::vector<std::uint32_t> writeChunks;  // 0 = fail, 0xFFFFFFFF = report one byte too many
  static std::vector<PipeHandle> seenHandles;
  static Bytes written;
  static bool Read(PipeHandle pipe, std::uint8_t*, std::uint32_t, std::uint32_t*, std::uint32_t* error) {
    seenHandles.push_back(pipe);
    *error = 109;
    return false;
  }
  static bool Write(PipeHandle pipe, const std::uint8_t* bytes, std::uint32_t size, std::uint32_t* done,
                    std::uint32_t* error) {
    seenHandles.push_back(pipe);
    // A script that has run out also fails, so a caller that loops too often ends with an error
    // instead of spinning.
    if (writeChunks.empty()) {
      *error = 232;
      return false;
    }
    std::uint32_t chunk = writeChunks.front();
    writeChunks.erase(writeChunks.begin());
    if (chunk == 0) {
      *error = 232;
      return false;
    }
    // Claims one byte more than was offered and stores nothing; a caller that subtracted this from
    // its remaining count would wrap below zero.
    if (chunk == 0xFFFFFFFFu) {
      *done = size + 1;
      return true;
    }
    *done = std::min(chunk, size);
    // Only the accepted part is kept, so a caller that resumes at the wrong offset after a partial
    // write leaves a visible gap or repeat.
    written.insert(written.end(), bytes, bytes + *done);
    return true;
  }
};
std::vector<std::uint32_t> FakePipe::writeChunks;
std::vector<PipeHandle> FakePipe::seenHandles;
Bytes FakePipe::written;
const PipeIo kFakeIo = {FakePipe::Read, FakePipe::Write};

// Wraps a plain number as a handle: a mere marker for FakePipe, a file descriptor for the native
// pipe calls.
PipeHandle FakeHandle(std::intptr_t n) {
  return reinterpret_cast<PipeHandle>(n);
}

}  // namespace

// The size passed in counts the command byte, so {13, 1, 2, 3} has size 4. Copies come out in the
// order they went in, and a command without a name is queued like the others, logged as UNKNOWN.
TEST_F(ChannelTest, HandleCommandLogsAndQueuesCopies) {
  CPyComm comm;
  ASSERT_TRUE(comm.InitQueue());
  const Bytes a = {13, 1, 2, 3};
  const Bytes b = {7, 9};
  const Bytes c = {6};
  comm.HandleCommand(a.data(), 4);
  comm.HandleCommand(b.data(), 2);
  comm.HandleCommand(c.data(), 1);
  EXPECT_EQ(CopyBytes(*comm.PopCommand()), a);
  EXPECT_EQ(CopyBytes(*comm.PopCommand()), b);
  EXPECT_EQ(CopyBytes(*comm.PopCommand()), c);
  EXPECT_EQ(Log(), (std::vector<std::string>{"[PyComm] CPyComm::HandleCommand PYCMD_POST_PIC_VK(13)\n",
                                             "[PyComm] CPyComm::HandleCommand UNKNOWN(7)\n",
                                             "[PyComm] CPyComm::HandleCommand PYCMD_DO_INIT(6)\n"}));
}

TEST_F(ChannelTest, CopyWithoutMemoryIsDropped) {
  CPyComm comm;
  ASSERT_TRUE(comm.InitQueue());
  SetCommandCopyAllocatorForTest([](std::size_t) -> void* { return nullptr; });
  const Bytes a = {14, 0};
  comm.HandleCommand(a.data(), 2);
  // The allocator hook is global, so it is put back before the checks and before another test
  // makes a copy.
  SetCommandCopyAllocatorForTest(nullptr);
  // Looks at the queue's signal instead of popping, since PopCommand waits for a command and none
  // was queued.
  EXPECT_FALSE(comm.QueueForTest().IsNotEmptySignalled());
  EXPECT_EQ(Log(), (std::vector<std::string>{"[PyComm] CPyComm::HandleCommand PYCMD_CHECK_AUTH_FB(14)\n",
                                             "[PyComm] MakeCommandCopy command 14 ignored - out of memory"}));
}

TEST_F(ChannelTest, StreamWriteLoopsUntilEverythingIsWritten) {
  // Each case offers ten bytes. Chunks of 3 are taken as 3, 3, 3 and 1; with {4, 0} the second
  // call fails while 6 bytes remain, and that remainder is the number in the log line. A count
  // above the request makes the call return false without a log line.
  struct Case {
    const char* name;
    std::vector<std::uint32_t> chunks;
    bool result;
    std::size_t written;
    std::vector<std::string> log;
  } cases[] = {
      {"one write", {100}, true, 10, {}},
      {"pieces", {3, 3, 3, 3}, true, 10, {}},
      {"one byte at a time", std::vector<std::uint32_t>(10, 1), true, 10, {}},
      {"fails after four bytes",
       {4, 0},
       false,
       4,
       {"[PyComm] CPyComm::StreamWrite Write failed 6 GLE=232\n"}},
      {"fails at once", {0}, false, 0, {"[PyComm] CPyComm::StreamWrite Write failed 10 GLE=232\n"}},
      {"reports more than asked", {0xFFFFFFFFu}, false, 0, {}},
  };
  const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(g_logMutex);
      g_log.clear();
    }
    CPyComm comm;
    comm.SetPipeIoForTest(&kFakeIo);
    comm.SetPipesForTest(FakeHandle(11), FakeHandle(22));
    FakePipe::writeChunks = c.chunks;
    FakePipe::written.clear();
    FakePipe::seenHandles.clear();
    EXPECT_EQ(comm.StreamWrite(data.data(), 10), c.result);
    EXPECT_EQ(FakePipe::written, Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(c.written)));
    // 11 is the inbound handle and 22 the outbound one, so a write to the wrong pipe shows here.
    for (PipeHandle h : FakePipe::seenHandles) EXPECT_EQ(h, FakeHandle(22));
    EXPECT_EQ(Log(), c.log);
  }
  CPyComm comm;
  comm.SetPipeIoForTest(&kFakeIo);
  FakePipe::seenHandles.clear();
  // An empty write succeeds without a pipe call; the script is used up by now, so a call would
  // have failed.
  EXPECT_TRUE(comm.StreamWrite(data.data(), 0));
  EXPECT_TRUE(FakePipe::seenHandles.empty());
}

// The 4 in the log is the packet header (7E, two length bytes, command), which goes out in a write
// of its own before the data. StreamWrite reports the failed call first, then the parser reports
// the lost reply.
TEST_F(ChannelTest, ReplyOnFailingPipeLogsBothLayers) {
  CPyComm comm;
  comm.SetPipeIoForTest(&kFakeIo);
  FakePipe::writeChunks = {0};
  std::uint8_t one = 1;
  EXPECT_FALSE(comm.Parser().SendCommand(&one, PYCMD_CHECK_AUTH_VK_DONE));
  EXPECT_EQ(Log(), (std::vector<std::string>{"[PyComm] CPyComm::StreamWrite Write failed 4 GLE=232\n",
                                             "[PyProtocol] ERROR send - error 1\n"}));
}

TEST_F(ChannelTest, ReadFailureStopsTheParser) {
  CPyComm comm;
  comm.SetPipeIoForTest(&kFakeIo);
  comm.SetPipesForTest(FakeHandle(11), FakeHandle(22));
  FakePipe::seenHandles.clear();
  comm.Parser().Process();
  // Exactly one read, on the inbound handle: the parser gives up at the first failure and does not
  // retry.
  EXPECT_EQ(FakePipe::seenHandles, std::vector<PipeHandle>{FakeHandle(11)});
  EXPECT_EQ(Log(), (std::vector<std::string>{"[PyComm] CPyComm::StreamRead Read failed 4096 GLE=109\n",
                                             "[PyProtocol] ERROR stream read error\n"}));
}

TEST_F(ChannelTest, ShutdownOnlyLogs) {
  CPyComm comm;
  comm.Shutdown();
  EXPECT_EQ(Log(), std::vector<std::string>{"[PyComm] CPyComm::Shutdown +\n"});
}

#ifndef _WIN32

// The native build's pipe calls on a real pipe: packets in, copies out.
TEST_F(ChannelTest, NativePipeCarriesPacketsToTheQueue) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  CPyComm comm;
  ASSERT_TRUE(comm.InitQueue());
  comm.SetPipesForTest(FakeHandle(fds[0]), FakeHandle(-1));
  const Bytes first = Packet(PYCMD_DO_INIT, {0});
  const Bytes second = Packet(PYCMD_CHECK_AUTH_FB, {4, 0, 0, 0, 'a', 'b', 'c', 0});
  Bytes both = first;
  both.insert(both.end(), second.begin(), second.end());
  ASSERT_EQ(write(fds[1], both.data(), both.size()), static_cast<ssize_t>(both.size()));
  // With the write end closed, the read after the last packet reports the end of the stream; left
  // open, Process would wait forever on this same thread.
  close(fds[1]);
  comm.Parser().Process();
  close(fds[0]);
  EXPECT_EQ(CopyBytes(*comm.PopCommand()), Bytes(first.begin() + 3, first.end() - 1));
  EXPECT_EQ(CopyBytes(*comm.PopCommand()), Bytes(second.begin() + 3, second.end() - 1));
  std::vector<std::string> log = Log();
  // Two handled commands, then the read failure and the parser's own error line.
  ASSERT_EQ(log.size(), 4u);
  // Compares the start of the line only, leaving the error number open.
  EXPECT_EQ(log[2].rfind("[PyComm] CPyComm::StreamRead Read failed 4096 GLE=", 0), 0u);
}

#else

namespace {

// Widens char by char, which is right for ASCII text only.
std::wstring Widen(const std::string& s) {
  return std::wstring(s.begin(), s.end());
}

// Fresh pipe names per test: the module keeps its pipes for the life of the
// process, and so would a test that reused a name.
std::wstring PipeName(const char* role) {
  // The process id keeps parallel test runs apart and the counter keeps names within one run
  // apart, giving endings such as _1In and _2Out.
  static int counter = 0;
  return L"\\\\.\\pipe\\ShareletTest" + std::to_wstring(GetCurrentProcessId()) + L"_" +
         std::to_wstring(++counter) + Widen(role);
}

// The peer program is expected in the same folder as the test executable.
std::wstring PeerPath() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, n);
  return path.substr(0, path.find_last_of(L'\\') + 1) + L"sharelet_pipe_peer.exe";
}

CUniqueHandle StartPeer(const std::wstring& args) {
  // The path is quoted because its folder may contain spaces. The line is a local, writable string
  // because CreateProcessW may modify the buffer it is given.
  std::wstring line = L"\"" + PeerPath() + L"\" " + args;
  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    // Marks the test as failed but does not end it, so callers must check for the empty handle.
    ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
    return CUniqueHandle();
  }
  CloseHandle(pi.hThread);
  return CUniqueHandle(pi.hProcess);
}

// Exit code of a process or thread, failing the test when it does not end in time.
DWORD WaitFor(const CUniqueHandle& h, bool isProcess) {
  if (WaitForSingleObject(h.get(), 30000) != WAIT_OBJECT_0) {
    ADD_FAILURE() << "did not end within 30 s";
    // Differs from the 0 that callers expect, so their own comparison fails as well.
    return 0xFFFFFFFF;
  }
  DWORD code = 0;
  if (isProcess) {
    GetExitCodeProcess(h.get(), &code);
  } else {
    GetExitCodeThread(h.get(), &code);
  }
  return code;
}

// Gives 0 when the pipe could be opened, otherwise the Windows error of the attempt, which the
// peer passes on as its exit code.
DWORD RunProbe(const std::wstring& pipe) {
  CUniqueHandle peer = StartPeer(L"probe " + pipe);
  return peer ? WaitFor(peer, true) : 0xFFFFFFFF;
}

std::wstring HexArg(const Bytes& b) {
  std::wstring s;
  wchar_t pair[3];
  for (std::uint8_t v : b) {
    swprintf(pair, 3, L"%02X", v);
    s += pair;
  }
  return s;
}

// Gives the static entry the signature CreateThread wants; the 0 shows the waiting test that the
// body returned normally.
DWORD WINAPI RunReader(LPVOID comm) {
  CPyComm::ReaderThreadEntry(comm);
  return 0;
}
DWORD WINAPI RunWriter(LPVOID comm) {
  CPyComm::WriterThreadEntry(comm);
  return 0;
}

DWORD WINAPI RunReaderWithoutStorage(LPVOID comm) {
  // Set inside the new thread because the flag is per thread; set by the creator, it would refuse
  // storage to the test itself.
  t_refuseNew = true;
  CPyComm::ReaderThreadEntry(comm);
  t_refuseNew = false;
  return 0;
}
DWORD WINAPI RunWriterWithoutStorage(LPVOID comm) {
  t_refuseNew = true;
  CPyComm::WriterThreadEntry(comm);
  t_refuseNew = false;
  return 0;
}

CUniqueHandle StartThread(LPTHREAD_START_ROUTINE body, CPyComm* comm) {
  return CUniqueHandle(CreateThread(nullptr, 0, body, comm, 0, nullptr));
}

// Matches the whole message, including its line end.
bool HasLine(const std::string& line) {
  std::vector<std::string> log = Log();
  return std::find(log.begin(), log.end(), line) != log.end();
}

// The log hook is a plain function pointer and its lambda cannot capture, so the channel and the
// result pass through globals.
CPyComm* g_comm = nullptr;
bool g_pipeOutReadyAtLog = false;

}  // namespace

TEST_F(ChannelTest, PeerProcessSessionOverRealPipes) {
  const std::wstring in = PipeName("In");
  const std::wstring out = PipeName("Out");
  // Threads of the channel never stop, so the object lives on with them.
  CPyComm* comm = new CPyComm(in.c_str(), out.c_str());
  ASSERT_TRUE(comm->InitQueue());
  g_comm = comm;
  // Runs on the writer thread in the middle of its log call, and so proves that the outbound
  // handle is already set when the connection is announced.
  g_onLine = [](const std::string& line) {
    if (line == "[PyComm] CPyComm::WriterThread New connection.\n") {
      PipeHandle h = g_comm->PipeOut();
      g_pipeOutReadyAtLog = h != nullptr && h != INVALID_HANDLE_VALUE;
    }
  };

  CUniqueHandle reader = StartThread(RunReader, comm);
  CUniqueHandle writer = StartThread(RunWriter, comm);
  ASSERT_TRUE(reader && writer);

  Bytes big(4000);
  // Multiplying by 7 repeats only every 256 bytes, so a lost or shifted piece of the big packet
  // changes the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  // The packets take 6, 8, 13, 4005 and 541 bytes, 4573 in all. The last starts at offset 4032, so
  // a full read of 4096 bytes ends inside it and the parser has to join the pieces.
  const std::vector<Bytes> packets = {
      Packet(PYCMD_DO_INIT, {0}),
      Packet(7, {1, 2, 3}),
      Packet(PYCMD_CHECK_AUTH_FB, {4, 0, 0, 0, 't', 'o', 'k', 0}),
      Packet(PYCMD_POST_PIC_FB, big),
      Packet(PYCMD_PREPARE_PIC, Bytes(536, 0x5A)),
  };
  // The 12 is the number of reply bytes to wait for: two replies of six bytes each.
  std::wstring args = L"session " + in + L" " + out + L" peer_result.txt 12";
  for (const Bytes& p : packets) args += L" " + HexArg(p);
  // A result file left by an earlier run must not satisfy the check further down.
  std::remove("peer_result.txt");
  CUniqueHandle peer = StartPeer(args);
  ASSERT_TRUE(peer);

  for (const Bytes& p : packets) {
    // Waits until the reader thread has queued the next command, so no other synchronisation with
    // the peer is needed.
    UniqueCommandCopy copy = comm->PopCommand();
    ASSERT_TRUE(copy);
    EXPECT_EQ(CopyBytes(*copy), Bytes(p.begin() + 3, p.end() - 1));
  }

  // While the first peer holds the pipes, nobody else gets in.
  EXPECT_EQ(RunProbe(in), static_cast<DWORD>(ERROR_PIPE_BUSY));

  std::uint8_t yes = 1;
  std::uint8_t no = 0;
  EXPECT_TRUE(comm->Parser().SendCommand(&yes, PYCMD_CHECK_AUTH_FB_DONE));
  EXPECT_TRUE(comm->Parser().SendCommand(&no, PYCMD_PREPARE_PIC_DONE));
  // The peer closes its result file before it exits, so the file is complete once this wait
  // returns.
  EXPECT_EQ(WaitFor(peer, true), 0u);
  std::ifstream result("peer_result.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(result), std::istreambuf_iterator<char>()),
            "7E 01 00 84 01 BD 7E 01 00 81 00 BD");

  // The peer closed: the reader ends, and the name is still not served.
  EXPECT_EQ(WaitFor(reader, false), 0u);
  EXPECT_NE(RunProbe(in), 0u);
  EXPECT_TRUE(g_pipeOutReadyAtLog);

  std::vector<std::string> log = Log();
  EXPECT_TRUE(HasLine("[PyComm] CPyComm::ReaderThread thread started\n"));
  EXPECT_TRUE(HasLine("[PyComm] CPyComm::WriterThread thread started\n"));
  EXPECT_TRUE(HasLine("[PyComm] CPyComm::ReaderThread New connection.\n"));
  EXPECT_TRUE(HasLine("[PyComm] CPyComm::WriterThread New connection.\n"));
  // Reader and writer log side by side, so their lines can mix; only the HandleCommand lines, all
  // from the reader, have a fixed order.
  std::vector<std::string> handled;
  for (const std::string& line : log) {
    if (line.find("HandleCommand") != std::string::npos) handled.push_back(line);
  }
  EXPECT_EQ(handled, (std::vector<std::string>{
                         "[PyComm] CPyComm::HandleCommand PYCMD_DO_INIT(6)\n",
                         "[PyComm] CPyComm::HandleCommand UNKNOWN(7)\n",
                         "[PyComm] CPyComm::HandleCommand PYCMD_CHECK_AUTH_FB(14)\n",
                         "[PyComm] CPyComm::HandleCommand PYCMD_POST_PIC_FB(12)\n",
                         "[PyComm] CPyComm::HandleCommand PYCMD_PREPARE_PIC(11)\n",
                     }));
  ASSERT_GE(log.size(), 2u);
  // 109 is the broken pipe error that a read gets after the peer has closed its end.
  EXPECT_EQ(log[log.size() - 2], "[PyComm] CPyComm::StreamRead Read failed 4096 GLE=109\n");
  EXPECT_EQ(log.back(), "[PyProtocol] ERROR stream read error\n");
  // The writer thread sleeps on for the rest of the process, as it does in the game.
}

// A reply sent with no peer connected is not kept for later: SendCommand returns false at once.
// The error is 6, invalid handle, because the outbound handle is still null. The object is not
// deleted, since its writer thread goes on waiting for a peer.
TEST_F(ChannelTest, ReplyBeforeThePeerConnectedIsLost) {
  const std::wstring in = PipeName("In");
  const std::wstring out = PipeName("Out");
  CPyComm* comm = new CPyComm(in.c_str(), out.c_str());
  CUniqueHandle writer = StartThread(RunWriter, comm);
  ASSERT_TRUE(writer);
  // The writer clears the handle when it starts and keeps it clear until a peer comes.
  while (!HasLine("[PyComm] CPyComm::WriterThread thread started\n") || comm->PipeOut() != nullptr) Sleep(1);
  std::uint8_t yes = 1;
  EXPECT_FALSE(comm->Parser().SendCommand(&yes, PYCMD_POST_PIC_VK_DONE));
  std::vector<std::string> log = Log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "[PyComm] CPyComm::StreamWrite Write failed 4 GLE=6\n");
  EXPECT_EQ(log.back(), "[PyProtocol] ERROR send - error 1\n");
}

TEST_F(ChannelTest, SquattedPipeNameIsRefused) {
  // With one instance the count alone rules out a second pipe of that name. With unlimited
  // instances the count would allow it, so these cases show that the channel also declines to join
  // a name someone else created.
  struct Case {
    const char* name;
    bool inbound;
    DWORD squatterAccess;
    DWORD squatterInstances;
  } cases[] = {
      {"inbound, one instance", true, PIPE_ACCESS_INBOUND, 1},
      {"inbound, unlimited instances", true, PIPE_ACCESS_INBOUND, PIPE_UNLIMITED_INSTANCES},
      {"outbound, one instance", false, PIPE_ACCESS_OUTBOUND, 1},
      {"outbound, unlimited instances", false, PIPE_ACCESS_OUTBOUND, PIPE_UNLIMITED_INSTANCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(g_logMutex);
      g_log.clear();
    }
    const std::wstring in = PipeName("In");
    const std::wstring out = PipeName("Out");
    // Created before the channel's thread starts and held until the end of the round, so the name
    // is taken throughout.
    CUniqueFileHandle squatter(CreateNamedPipeW(c.inbound ? in.c_str() : out.c_str(), c.squatterAccess,
                                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                                c.squatterInstances, 65536, 65536, 0, nullptr));
    ASSERT_TRUE(squatter);
    CPyComm* comm = new CPyComm(in.c_str(), out.c_str());
    CUniqueHandle thread = StartThread(c.inbound ? RunReader : RunWriter, comm);
    ASSERT_TRUE(thread);
    EXPECT_EQ(WaitFor(thread, false), 0u);
    std::vector<std::string> log = Log();
    std::string shown;
    for (const std::string& line : log) shown += line;
    // Exactly the start line and the failure line; the joined text shows what else was logged if
    // the count differs.
    ASSERT_EQ(log.size(), 2u) << shown;
    // Accepts any error number.
    std::regex failed(c.inbound
                          ? R"(\[PyComm\] CPyComm::ReaderThread CreateNamedPipe IN failed, GLE=(\d+)\.\n)"
                          : R"(\[PyComm\] CPyComm::WriterThread CreateNamedPipe OUT failed, GLE=(\d+)\.\n)");
    EXPECT_TRUE(std::regex_match(log[1], failed)) << log[1];
    delete comm;  // its only thread has ended and holds nothing
  }
}

// Building the pipes' access list takes storage; without it the thread goes
// on as when the descriptor cannot be built: the creation-failure line, no
// pipe, and nothing thrown into the host.
TEST_F(ChannelTest, NoStorageForTheAccessListMeansNoPipe) {
  struct Case {
    const char* name;
    bool inbound;
    const char* started;
    const char* failed;
  } cases[] = {
      {"inbound", true, "[PyComm] CPyComm::ReaderThread thread started\n",
       "[PyComm] CPyComm::ReaderThread CreateNamedPipe IN failed, GLE=8.\n"},
      {"outbound", false, "[PyComm] CPyComm::WriterThread thread started\n",
       "[PyComm] CPyComm::WriterThread CreateNamedPipe OUT failed, GLE=8.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(g_logMutex);
      g_log.clear();
    }
    const std::wstring in = PipeName("In");
    const std::wstring out = PipeName("Out");
    CPyComm* comm = new CPyComm(in.c_str(), out.c_str());
    CUniqueHandle thread = StartThread(c.inbound ? RunReaderWithoutStorage : RunWriterWithoutStorage, comm);
    ASSERT_TRUE(thread);
    EXPECT_EQ(WaitFor(thread, false), 0u);
    // Error 8 is the Windows code for not enough memory. An exception leaving the thread body
    // would end the whole process, so reaching this comparison already shows that none escaped.
    EXPECT_EQ(Log(), (std::vector<std::string>{c.started, c.failed}));
    // No pipe of that name was left behind.
    CUniqueFileHandle probe(CreateFileW(c.inbound ? in.c_str() : out.c_str(),
                                        c.inbound ? GENERIC_WRITE : GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                        0, nullptr));
    EXPECT_FALSE(probe);
    // Tells a name that does not exist from one that is merely busy or denied. It is read before
    // any other Windows call can replace the error.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    delete comm;  // its only thread has ended and holds nothing
  }
}

#endif
