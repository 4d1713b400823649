/*
 * Drives CProtocolParser with scripted input and compares everything it does with an expected
 * trace. FakeStream plays the pipe and the packet receiver, and CaptureLog receives the log text;
 * both append to g_events, so one comparison checks the calls and their order. A script ends when
 * its chunks run out: the next read fails and Process returns. Because g_events is global, it has
 * to be cleared before each case.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "Log.h"
#include "ProtocolParser.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Everything the parser does, in order: reads, delivered packets, log lines.
std::vector<std::string> g_events;

LogTime FixedClock() {
  return LogTime{2015, 3, 3, 9, 5, 7, 4};
}
const char kPrefix[] = "[0004:07:05:09 - 03.03.2015] ";
// The logger passes the prefix and the message in separate calls. Prefixes are dropped here, which
// works by exact comparison because the clock is fixed.
void CaptureLog(const char* text) {
  if (std::string(text) != kPrefix) g_events.push_back(std::string("log ") + text);
}

std::string Hex(const std::uint8_t* p, std::size_t n) {
  std::string s;
  // Room for a space, two digits and the NUL.
  char b[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof(b), i ? " %02X" : "%02X", p[i]);
    s += b;
  }
  return s;
}

// Reads pairs of hex digits and skips spaces, so "7E 03" gives two bytes and an empty string gives
// none. Text that isn't hex makes std::stoi throw.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size() + 1;) {
    while (i < hex.size() && hex[i] == ' ') ++i;
    if (i >= hex.size()) break;
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Frames data as start byte, length low byte, length high byte, command, data and end byte. The
// length counts the data only: 4091 bytes (0x0FFB) are written as FB 0F, and the whole packet
// takes 4096. Data above 65535 bytes would not fit the two length bytes.
Bytes Packet(std::uint8_t command, const Bytes& data) {
  // Sized first: GCC 12 at -O3 misreads an insert after a braced list as out of bounds.
  Bytes p(data.size() + 5);
  p[0] = kPacketStart;
  p[1] = static_cast<std::uint8_t>(data.size() & 0xFF);
  p[2] = static_cast<std::uint8_t>(data.size() >> 8);
  p[3] = command;
  std::copy(data.begin(), data.end(), p.begin() + 4);
  p.back() = kPacketEnd;
  return p;
}

// A stream made of scripted read results. A chunk larger than the free space
// is handed out in pieces, as a pipe would; when the script runs out, reads fail.
class FakeStream : public IProtocolParserCallbacks {
 public:
  explicit FakeStream(std::vector<Bytes> chunks) : m_chunks(chunks.begin(), chunks.end()) {}
  // The parser strips the start, length and end bytes before this call, so size counts the command
  // byte plus the data: "7E 00 00 06 BD" arrives as "06".
  void HandleCommand(const std::uint8_t* packet, std::int32_t size) override {
    g_events.push_back("packet " + Hex(packet, static_cast<std::size_t>(size)));
  }
  bool StreamRead(std::uint8_t* buffer, std::int32_t wanted, std::uint32_t* read) override {
    // Logged before the script is checked, so the failing read at the end of a script also appears
    // in the trace.
    g_events.push_back("read");
    *read = 0;
    if (m_chunks.empty()) return false;
    Bytes& chunk = m_chunks.front();
    std::size_t n = std::min(chunk.size(), static_cast<std::size_t>(wanted));
    std::copy(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n), buffer);
    chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    if (chunk.empty()) m_chunks.pop_front();
    *read = static_cast<std::uint32_t>(n);
    return true;
  }
  // The bytes are recorded before the result is decided, so a failing write is listed too. The
  // count is at least 1 here, so an m_failingWrite of 0 lets every write succeed.
  bool StreamWrite(const std::uint8_t* bytes, std::int32_t size) override {
    m_writes.push_back(Hex(bytes, static_cast<std::size_t>(size)));
    return static_cast<int>(m_writes.size()) != m_failingWrite;
  }

  std::deque<Bytes> m_chunks;
  std::vector<std::string> m_writes;
  int m_failingWrite = 0;  // 1-based number of the write that fails
};

class Parser : public ::testing::Test {
 protected:
  void SetUp() override {
    g_events.clear();
    LogSetClockForTest(FixedClock);
    LogSetDebugOutputForTest(CaptureLog);
    LogSetFileNameForTest("log_protocol.txt");
  }
  void TearDown() override {
    LogSetClockForTest(nullptr);
    LogSetDebugOutputForTest(nullptr);
    LogSetFileNameForTest(nullptr);
  }
};

const std::string kReadError = "log [PyProtocol] ERROR stream read error\n";

}  // namespace

TEST_F(Parser, StreamsAgainstDeliveredPacketsAndLogLines) {
  // The packet is 5005 bytes, cut into four chunks of 1024 and one of 909. The first four fill the
  // 4096-byte buffer, which is emptied without a log line. The last 909 bytes hold no start byte
  // and are reset as rubbish, and the short packet added below then gets through.
  const Bytes longData(5000, 0x41);
  const Bytes longPacket = Packet(0x0C, longData);
  std::vector<Bytes> longChunks;
  for (std::size_t i = 0; i < longPacket.size(); i += 1024) {
    longChunks.emplace_back(
        longPacket.begin() + static_cast<std::ptrdiff_t>(i),
        longPacket.begin() + static_cast<std::ptrdiff_t>(std::min(i + 1024, longPacket.size())));
  }
  longChunks.push_back(FromHex("7E 00 00 06 BD"));
  std::vector<std::string> longEvents = {
      "read",    "read",      "read",
      "read",    "read",      "log [PyProtocol] ERROR rubbish in the buffer - reset. filled=909\n",
      "read",    "packet 06", "read",
      kReadError};

  // 4091 data bytes plus five framing bytes fill the 4096-byte buffer exactly; overData has one
  // byte more.
  const Bytes fullData(4091, 0x33);
  const Bytes fullPacket = Packet(0x0D, fullData);
  std::string fullDelivered = "packet 0D";
  for (int i = 0; i < 4091; ++i) fullDelivered += " 33";
  const Bytes overData(4092, 0x33);
  const Bytes overPacket = Packet(0x0D, overData);

  // The filled and packet_len numbers follow from the bytes. In "7E 02 00 0B 01 02 00" the length
  // 2 gives a packet_len of 7, but the seventh byte is not the end marker. The parser gives up
  // only the leading 7E and searches the other six bytes, hence filled=6 in the second message.
  // When a 7E is found among them, as in the damaged packet with another inside, parsing resumes
  // there.
  struct Case {
    const char* name;
    std::vector<Bytes> reads;
    std::vector<std::string> expected;
  } cases[] = {
      {"smallest packet", {FromHex("7E 00 00 06 BD")}, {"read", "packet 06", "read", kReadError}},
      {"split over two reads",
       {FromHex("7E 03 00 0B"), FromHex("01 02 03 BD")},
       {"read", "read", "packet 0B 01 02 03", "read", kReadError}},
      {"split inside the head",
       {FromHex("7E"), FromHex("01 00"), FromHex("0E 09"), FromHex("BD")},
       {"read", "read", "read", "read", "packet 0E 09", "read", kReadError}},
      {"two packets in one read",
       {FromHex("7E 01 00 06 01 BD 7E 02 00 0F AA BB BD")},
       {"read", "packet 06 01", "packet 0F AA BB", "read", kReadError}},
      {"packet and the head of the next",
       {FromHex("7E 00 00 06 BD 7E 01 00"), FromHex("07 55 BD")},
       {"read", "packet 06", "read", "packet 07 55", "read", kReadError}},
      {"rubbish only",
       {FromHex("00 01 02 03 04 05 06 07 08 09")},
       {"read", "log [PyProtocol] ERROR rubbish in the buffer - reset. filled=10\n", "read", kReadError}},
      {"garbage before a packet is dropped silently",
       {FromHex("11 22 33 7E 00 00 06 BD")},
       {"read", "packet 06", "read", kReadError}},
      {"wrong end marker, nothing to resynchronise on",
       {FromHex("7E 02 00 0B 01 02 00")},
       {"read", "log [PyProtocol] ERROR wrong packet end: packet_len=7 filled=7\n",
        "log [PyProtocol] ERROR rubbish in the buffer - reset. filled=6\n", "read", kReadError}},
      {"wrong end marker, packet inside the damaged one",
       {FromHex("7E 05 00 0B 7E 00 00 06 BD 00")},
       {"read", "log [PyProtocol] ERROR wrong packet end: packet_len=10 filled=10\n", "packet 06", "read",
        kReadError}},
      {"fewer than five bytes are never searched",
       {FromHex("01 02"), FromHex("03")},
       {"read", "read", "read", kReadError}},
      {"read fails inside a packet", {FromHex("7E 03 00 0B 01")}, {"read", "read", kReadError}},
      {"over-long packet is dropped, the next one survives", longChunks, longEvents},
      {"largest packet that fits",
       {Bytes(fullPacket.begin(), fullPacket.begin() + 2000),
        Bytes(fullPacket.begin() + 2000, fullPacket.end())},
       {"read", "read", fullDelivered, "read", kReadError}},
      // 4096 bytes fill the buffer, which is emptied; the end marker left
      // over is too short to search.
      {"one byte too long", {overPacket}, {"read", "read", "read", kReadError}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_events.clear();
    FakeStream stream(c.reads);
    // The parser works through a pointer to the stream, so the stream is declared first and
    // destroyed last.
    CProtocolParser parser(&stream);
    EXPECT_EQ(parser.GetState(), CProtocolParser::Stopped);
    // A failed read is the normal way out of Process and gives 0, with the state back at Stopped.
    EXPECT_EQ(parser.Process(), 0);
    EXPECT_EQ(parser.GetState(), CProtocolParser::Stopped);
    EXPECT_EQ(g_events, c.expected);
  }
}

// Process returns 0 here as it does after a failed read, so only the log line tells the two apart.
// Both messages come without a line feed.
TEST_F(Parser, MissingCallbacks) {
  CProtocolParser parser(nullptr);
  EXPECT_EQ(parser.Process(), 0);
  std::uint8_t one = 1;
  EXPECT_FALSE(parser.SendCommand(&one, 0x81));
  EXPECT_EQ(g_events,
            (std::vector<std::string>{"log [PyProtocol] ERROR process - callback interface is invalid",
                                      "log [PyProtocol] ERROR SendCommand - callback interface is invalid"}));
}

// The head, the single data byte and the end marker are separate writes. A failed write stops the
// rest, and the error number in the log is the position of the piece that failed.
TEST_F(Parser, SendCommandWritesSixBytesInThreePieces) {
  struct Case {
    int failingWrite;
    bool result;
    std::vector<std::string> writes;
    std::vector<std::string> log;
  } cases[] = {
      {0, true, {"7E 01 00 81", "01", "BD"}, {}},
      {1, false, {"7E 01 00 81"}, {"log [PyProtocol] ERROR send - error 1\n"}},
      {2, false, {"7E 01 00 81", "01"}, {"log [PyProtocol] ERROR send - error 2\n"}},
      {3, false, {"7E 01 00 81", "01", "BD"}, {"log [PyProtocol] ERROR send - error 3\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failingWrite);
    g_events.clear();
    // The script is empty because sending should not read; a stray read would show up in g_events
    // and fail the comparison.
    FakeStream stream({});
    stream.m_failingWrite = c.failingWrite;
    CProtocolParser parser(&stream);
    std::uint8_t one = 1;
    EXPECT_EQ(parser.SendCommand(&one, 0x81), c.result);
    EXPECT_EQ(stream.m_writes, c.writes);
    EXPECT_EQ(g_events, c.log);
  }
}
