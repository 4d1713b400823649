// Byte streams handed between the archive code and the byte patcher: the
// archive binding extracts each item into a TMemoryStream, and StreamToBytes
// (UBinaryOps) copies whatever stream it gets into a byte array.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ashveil {

// A positioned stream of bytes. Reads and writes move the position.
class TStream {
 public:
  virtual ~TStream() = default;
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;

  virtual uint64_t Size() const = 0;
  virtual uint64_t Position() const = 0;
  // Moves to an absolute position (a position past the end is allowed; the
  // next read there gives nothing). Returns the new position.
  virtual uint64_t Seek(uint64_t pos) = 0;
  // Reads up to n bytes; returns how many were read (0 at the end).
  virtual size_t Read(void* buf, size_t n) = 0;
  // Writes n bytes; returns how many were written.
  virtual size_t Write(const void* buf, size_t n) = 0;
};

// A stream held in memory. Writing past the end grows it; growth is
// geometric so that an item extracted in many small pieces costs linear time.
class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;

  uint64_t Size() const override { return FData.size(); }
  uint64_t Position() const override { return FPosition; }
  uint64_t Seek(uint64_t pos) override;
  size_t Read(void* buf, size_t n) override;
  size_t Write(const void* buf, size_t n) override;

  // Empties the stream and moves to position 0.
  void Clear();
  const uint8_t* Data() const { return FData.data(); }
  // Hands the bytes over without a copy; the stream is empty afterwards.
  std::vector<uint8_t> TakeBytes();
  // Empties the stream and keeps `spare`'s memory for the bytes to come: a
  // caller that reads many items one after another gives back the buffer of
  // the last one instead of having each grow a new one.
  void ReuseBuffer(std::vector<uint8_t>&& spare);

  // The most bytes the stream may hold (0: no bound). A write that would pass
  // it writes nothing, returns 0 and marks the stream, so that a producer that
  // claimed a small size cannot make it grow without end.
  void SetLimit(uint64_t limit) { FLimit = limit; }
  bool LimitExceeded() const { return FLimitExceeded; }

 private:
  std::vector<uint8_t> FData;
  uint64_t FPosition = 0;
  uint64_t FLimit = 0;
  bool FLimitExceeded = false;
};

}  // namespace ashveil
