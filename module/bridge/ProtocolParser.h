// Framing of the pipe stream shared with the game's scripts:
//   7E, L (16-bit little-endian), command, L data bytes, BD.
#pragma once

#include <cstdint>

// The parser's owner: receives complete packets and does the stream input and
// output. The parser itself never touches a pipe.
class IProtocolParserCallbacks {
 public:
  virtual ~IProtocolParserCallbacks() = default;
  // packet points at the command byte; size is L + 1. Valid only during the call.
  virtual void HandleCommand(const std::uint8_t* packet, std::int32_t size) = 0;
  // Reads at most wanted bytes, blocking until at least one is there.
  virtual bool StreamRead(std::uint8_t* buffer, std::int32_t wanted, std::uint32_t* read) = 0;
  // Writes all the bytes.
  virtual bool StreamWrite(const std::uint8_t* bytes, std::int32_t size) = 0;
};

constexpr std::uint8_t kPacketStart = 0x7E;
constexpr std::uint8_t kPacketEnd = 0xBD;
constexpr std::int32_t kPacketOverhead = 5;  // start, two length bytes, command, end
constexpr std::int32_t kParserBufferSize = 4096;

class CProtocolParser {
 public:
  enum State : std::int32_t { Read = 1, FindStart = 2, Parse = 3, Stopped = 4 };

  explicit CProtocolParser(IProtocolParserCallbacks* callbacks) : callbacks(callbacks) {}
  CProtocolParser(const CProtocolParser&) = delete;
  CProtocolParser& operator=(const CProtocolParser&) = delete;

  // Receive loop: returns (always 0) only once the stream has failed.
  int Process();
  // One reply packet with a single data byte, written in three pieces.
  bool SendCommand(const std::uint8_t* data, std::uint8_t command);

  State GetState() const { return static_cast<State>(state); }

 private:
  void StepRead();
  void StepFindStart();
  void StepParse();
  void Consume(std::int32_t count);

  std::uint8_t buffer[kParserBufferSize] = {};
  std::int32_t filled = 0;
  std::int32_t state = Stopped;
  IProtocolParserCallbacks* callbacks;
};
