// The pipe packet parser on any byte stream, handed over in pieces of the
// sizes the input itself chooses; every packet it cuts out must lie inside
// what it was given.
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "ProtocolParser.h"

namespace {

class Stream : public IProtocolParserCallbacks {
 public:
  Stream(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  void HandleCommand(const uint8_t* packet, int32_t size) override {
    FUZZ_ASSERT(size >= 1);
    // Touch every byte: the sanitizer sees a read outside the buffer.
    volatile uint8_t sum = 0;
    for (int32_t i = 0; i < size; ++i) sum = static_cast<uint8_t>(sum + packet[i]);
    ++commands_;
  }
  bool StreamRead(uint8_t* buffer, int32_t wanted, uint32_t* read) override {
    if (pos_ >= size_ || wanted <= 0) return false;
    // The first byte of each read says how much the "pipe" delivers.
    size_t n = 1 + data_[pos_++] % 64;
    if (n > static_cast<size_t>(wanted)) n = static_cast<size_t>(wanted);
    if (n > size_ - pos_) n = size_ - pos_;
    if (n == 0) return false;
    std::memcpy(buffer, data_ + pos_, n);
    pos_ += n;
    *read = static_cast<uint32_t>(n);
    return true;
  }
  bool StreamWrite(const uint8_t*, int32_t) override { return true; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  int commands_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Stream stream(data, size);
  CProtocolParser parser(&stream);
  parser.Process();
  FUZZ_ASSERT(parser.GetState() == CProtocolParser::Stopped);
  return 0;
}
