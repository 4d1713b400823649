// The command copies and every command decoder on any data: the first byte
// picks the decoder, the rest is the command's data. Decoded texts must end
// inside the data.
#include <cstdint>
#include <cstring>

#include "FuzzSupport.h"
#include "PyCommands.h"

namespace {

void CheckText(const CommandText& t, const uint8_t* data, size_t size) {
  if (!t.text) return;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(t.text);
  FUZZ_ASSERT(p >= data && p + t.length < data + size);
  FUZZ_ASSERT(p[t.length] == 0);
  FUZZ_ASSERT(std::strlen(t.text) == t.length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  // The copy holds the command byte and data exactly.
  if (CommandCopy* copy = MakeCommandCopy(input, static_cast<int32_t>(size))) {
    FUZZ_ASSERT(copy->Size() == size && std::memcmp(copy->Bytes(), input, size) == 0);
    FUZZ_ASSERT(copy->DataLength() == size - 1);
    PyCommandName(copy->Command());
    PyCommandReplyCode(copy->Command());
    FreeCommandCopy(copy);
  }
  // A heap copy of the data only, so a read past its end is seen.
  const size_t n = size - 1;
  uint8_t* data = new uint8_t[n ? n : 1];
  if (n) std::memcpy(data, input + 1, n);
  const uint32_t len = static_cast<uint32_t>(n);
  switch (input[0] % 7) {
    case 0:
      DecodeDoInit(data, len);
      break;
    case 1: {
      ErrorBoxCommand c;
      if (DecodeErrorBox(data, len, &c) == DecodeResult::Ok) CheckText(c.text, data, n);
      break;
    }
    case 2: {
      PreparePicCommand c;
      if (DecodePreparePic(data, len, &c) == DecodeResult::Ok) {
        CheckText(c.source, data, n);
        CheckText(c.destination, data, n);
      }
      break;
    }
    case 3: {
      PostPicFbCommand c;
      if (DecodePostPicFB(data, len, &c) == DecodeResult::Ok) {
        CheckText(c.path, data, n);
        CheckText(c.token, data, n);
        CheckText(c.message, data, n);
      }
      break;
    }
    case 4: {
      PostPicVkCommand c;
      if (DecodePostPicVK(data, len, &c) == DecodeResult::Ok) {
        CheckText(c.path, data, n);
        CheckText(c.token, data, n);
        CheckText(c.message, data, n);
        CheckText(c.userId, data, n);
      }
      break;
    }
    case 5: {
      CheckAuthFbCommand c;
      if (DecodeCheckAuthFB(data, len, &c) == DecodeResult::Ok) CheckText(c.token, data, n);
      break;
    }
    case 6: {
      CheckAuthVkCommand c;
      if (DecodeCheckAuthVK(data, len, &c) == DecodeResult::Ok) {
        CheckText(c.token, data, n);
        CheckText(c.userId, data, n);
      }
      break;
    }
  }
  delete[] data;
  return 0;
}
