/*
 * Keeps a stream's bytes in one vector, with a single position shared by reads and writes, so
 * reading back what was written needs a seek first. Seeking just stores the position; the next
 * read or write checks it against the data. Emptying the stream leaves the limit and its exceeded
 * mark as they were.
 */
#include "UStreams.h"

#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace ashveil {

uint64_t TMemoryStream::Seek(uint64_t pos) {
  FPosition = pos;
  return FPosition;
}

size_t TMemoryStream::Read(void* buf, size_t n) {
  if (n == 0 || FPosition >= FData.size()) return 0;
  const size_t avail = FData.size() - static_cast<size_t>(FPosition);
  const size_t count = n < avail ? n : avail;
  std::memcpy(buf, FData.data() + FPosition, count);
  FPosition += count;
  return count;
}

size_t TMemoryStream::Write(const void* buf, size_t n) {
  if (n == 0) return 0;
  const uint64_t end = FPosition + n;
  // Must precede the limit test: a sum wrapped past 64 bits would look small and pass it.
  if (end < FPosition || end > std::numeric_limits<size_t>::max() || end > FData.max_size())
    throw std::bad_alloc();
  if (FLimit != 0 && end > FLimit) {
    FLimitExceeded = true;
    return 0;
  }
  const size_t newEnd = static_cast<size_t>(end);
  if (newEnd > FData.size()) {
    if (newEnd > FData.capacity()) {
      // Doubling keeps a long run of small writes linear overall.
      size_t cap = FData.capacity() < 4096 ? 4096 : FData.capacity();
      while (cap < newEnd) cap = cap > FData.max_size() / 2 ? newEnd : cap * 2;
      // With limit 10000 and capacity 8192, a write ending at 9000 doubles to 16384, then is cut
      // to 10000.
      if (FLimit != 0 && cap > FLimit) cap = newEnd > FLimit ? newEnd : static_cast<size_t>(FLimit);
      FData.reserve(cap);
    }
    // A gap left by seeking past the end reads as zero bytes.
    FData.resize(newEnd);
  }
  std::memcpy(FData.data() + FPosition, buf, n);
  FPosition = end;
  return n;
}

std::vector<uint8_t> TMemoryStream::TakeBytes() {
  std::vector<uint8_t> out;
  out.swap(FData);
  FPosition = 0;
  return out;
}

void TMemoryStream::ReuseBuffer(std::vector<uint8_t>&& spare) {
  FData = std::move(spare);
  // Drops the old bytes but keeps their capacity.
  FData.clear();
  FPosition = 0;
}

void TMemoryStream::Clear() {
  FData.clear();
  FData.shrink_to_fit();
  FPosition = 0;
}

}  // namespace ashveil
