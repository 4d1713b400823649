/*
 * Cuts the inbound byte stream into framed packets for the owner and frames one-byte replies the
 * other way. Process runs a small state machine whose steps pick the next state: fetch bytes, move
 * a start marker to the front of the buffer, then check length and end marker. The steps share one
 * buffer whose first filled bytes are live, so a partial packet survives until the next read
 * completes it.
 */
#include "ProtocolParser.h"

#include <cstring>

#include "Log.h"

int CProtocolParser::Process() {
  state = Read;
  filled = 0;
  if (!callbacks) {
    LogPrintf("[PyProtocol] ERROR process - callback interface is invalid");
    return 0;
  }
  while (state != Stopped) {
    switch (state) {
      case Read:
        StepRead();
        break;
      case FindStart:
        StepFindStart();
        break;
      case Parse:
        StepParse();
        break;
      default:
        state = Stopped;
        break;
    }
  }
  return 0;
}

void CProtocolParser::StepRead() {
  // An L of 4091 still fits, at 4096 bytes in all; 4092 needs 4097, so StepParse keeps asking for
  // more until this check fires.
  if (filled == kParserBufferSize) {
    // Full and still no complete packet: it can never fit, so drop it all.
    filled = 0;
    return;
  }
  std::uint32_t got = 0;
  std::int32_t wanted = kParserBufferSize - filled;
  if (!callbacks->StreamRead(buffer + filled, wanted, &got)) {
    LogPrintf("[PyProtocol] ERROR stream read error\n");
    state = Stopped;
    return;
  }
  // A misbehaving reader must not push the count past the buffer.
  filled += got > static_cast<std::uint32_t>(wanted) ? wanted : static_cast<std::int32_t>(got);
  state = FindStart;
}

void CProtocolParser::StepFindStart() {
  if (filled < kPacketOverhead) {
    state = Read;
    return;
  }
  const void* found = std::memchr(buffer, kPacketStart, static_cast<std::size_t>(filled));
  if (!found) {
    LogPrintf("[PyProtocol] ERROR rubbish in the buffer - reset. filled=%d\n", filled);
    filled = 0;
    state = Read;
    return;
  }
  Consume(static_cast<std::int32_t>(static_cast<const std::uint8_t*>(found) - buffer));
  state = Parse;
}

void CProtocolParser::StepParse() {
  // The start search left at least one byte; the length needs three.
  if (filled < kPacketOverhead) {
    state = Read;
    return;
  }
  // Bytes 7E 02 00 0B AA BB BD give length 2 and total 7, so the end marker is expected at index
  // 6; marker values inside the data do no harm.
  std::int32_t length = buffer[1] | (buffer[2] << 8);
  std::int32_t total = length + kPacketOverhead;
  if (total > filled) {
    state = Read;
    return;
  }
  if (buffer[total - 1] == kPacketEnd) {
    callbacks->HandleCommand(buffer + 3, length + 1);
    // Must follow HandleCommand, whose packet pointer looks into the buffer that this shifts.
    Consume(total);
  } else {
    LogPrintf("[PyProtocol] ERROR wrong packet end: packet_len=%d filled=%d\n", total, filled);
    // Resynchronise one byte further on: a start marker may hide inside the
    // damaged packet.
    Consume(1);
  }
  state = FindStart;
}

void CProtocolParser::Consume(std::int32_t count) {
  if (count <= 0) return;
  filled -= count;
  std::memmove(buffer, buffer + count, static_cast<std::size_t>(filled));
}

bool CProtocolParser::SendCommand(const std::uint8_t* data, std::uint8_t command) {
  if (!callbacks) {
    LogPrintf("[PyProtocol] ERROR SendCommand - callback interface is invalid");
    return false;
  }
  // The length is fixed at 1, so exactly one byte of data is read and the reply is six bytes long.
  const std::uint8_t head[4] = {kPacketStart, 0x01, 0x00, command};
  if (!callbacks->StreamWrite(head, sizeof(head))) {
    LogPrintf("[PyProtocol] ERROR send - error 1\n");
    return false;
  }
  if (!callbacks->StreamWrite(data, 1)) {
    LogPrintf("[PyProtocol] ERROR send - error 2\n");
    return false;
  }
  const std::uint8_t tail = kPacketEnd;
  if (!callbacks->StreamWrite(&tail, 1)) {
    LogPrintf("[PyProtocol] ERROR send - error 3\n");
    return false;
  }
  return true;
}
