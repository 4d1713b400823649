/*
 * Turns packets from the scripts into owned copies and then into checked fields, and maps codes to
 * log names and reply codes. A copy is a header and the packet bytes in one block, so a single
 * free releases both. Decoders with fields test the length first, read numbers through
 * CByteReader, require any counts to add up exactly, then take the texts and fill the result last.
 * Decoded texts point into the data passed in, so the copy must outlive them.
 */
#include "PyCommands.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Log.h"

// Never returns nullptr, since CPyComm::HandleCommand passes the result straight to a %s. The
// names are literals, so nobody frees them.
const char* PyCommandName(unsigned int code) {
  switch (code) {
    case PYCMD_DO_INIT:
      return "PYCMD_DO_INIT";
    case PYCMD_ERROR_BOX:
      return "PYCMD_ERROR_BOX";
    case PYCMD_PREPARE_PIC:
      return "PYCMD_PREPARE_PIC";
    case PYCMD_POST_PIC_FB:
      return "PYCMD_POST_PIC_FB";
    case PYCMD_POST_PIC_VK:
      return "PYCMD_POST_PIC_VK";
    case PYCMD_CHECK_AUTH_FB:
      return "PYCMD_CHECK_AUTH_FB";
    case PYCMD_CHECK_AUTH_VK:
      return "PYCMD_CHECK_AUTH_VK";
    case PYCMD_PREPARE_PIC_DONE:
      return "PYCMD_PREPARE_PIC_DONE";
    case PYCMD_POST_PIC_FB_DONE:
      return "PYCMD_POST_PIC_FB_DONE";
    case PYCMD_POST_PIC_VK_DONE:
      return "PYCMD_POST_PIC_VK_DONE";
    case PYCMD_CHECK_AUTH_FB_DONE:
      return "PYCMD_CHECK_AUTH_FB_DONE";
    case PYCMD_CHECK_AUTH_VK_DONE:
      return "PYCMD_CHECK_AUTH_VK_DONE";
    default:
      return "UNKNOWN";
  }
}

// Zero is not a code of the set, so it can stand for "no reply"; the DONE codes get it too.
std::uint8_t PyCommandReplyCode(unsigned int code) {
  switch (code) {
    case PYCMD_PREPARE_PIC:
      return PYCMD_PREPARE_PIC_DONE;
    case PYCMD_POST_PIC_FB:
      return PYCMD_POST_PIC_FB_DONE;
    case PYCMD_POST_PIC_VK:
      return PYCMD_POST_PIC_VK_DONE;
    case PYCMD_CHECK_AUTH_FB:
      return PYCMD_CHECK_AUTH_FB_DONE;
    case PYCMD_CHECK_AUTH_VK:
      return PYCMD_CHECK_AUTH_VK_DONE;
    default:
      return 0;
  }
}

namespace {

std::atomic<CommandCopyAllocFn> g_copyAlloc{nullptr};

}  // namespace

void SetCommandCopyAllocatorForTest(CommandCopyAllocFn alloc) {
  g_copyAlloc.store(alloc);
}

// The packet bytes follow the header directly, which is where Bytes() looks. Packet 0B AA BB has
// size 3, giving Command() 0x0B and DataLength() 2. The minimum size of 1 keeps Command() inside
// the block and DataLength() from wrapping.
CommandCopy* MakeCommandCopy(const std::uint8_t* packet, std::int32_t size) {
  if (!packet || size < 1) return nullptr;
  const std::size_t bytes = sizeof(CommandCopy) + static_cast<std::size_t>(size);
  // Loaded once, so the null test and the call see the same pointer.
  CommandCopyAllocFn alloc = g_copyAlloc.load();
  void* block = alloc ? alloc(bytes) : std::malloc(bytes);
  if (!block) {
    LogPrintf("[PyComm] MakeCommandCopy command %d ignored - out of memory", packet[0]);
    return nullptr;
  }
  CommandCopy* copy = new (block) CommandCopy(static_cast<std::uint32_t>(size));
  std::memcpy(static_cast<std::uint8_t*>(block) + sizeof(CommandCopy), packet,
              static_cast<std::size_t>(size));
  return copy;
}

// Reverses the placement new by hand, then releases the raw block. A test allocator must therefore
// return memory that std::free accepts.
void FreeCommandCopy(CommandCopy* copy) {
  if (!copy) return;
  copy->~CommandCopy();
  std::free(copy);
}

// With m_size 10, offset 8 and count 4 fail because only 2 bytes are left. The offset test has to
// come first, as it keeps the subtraction from wrapping.
bool CByteReader::Fits(std::uint32_t offset, std::uint32_t count) const {
  // Compared without forming offset + count, which could wrap.
  return offset <= m_size && count <= m_size - offset;
}

bool CByteReader::U32(std::uint32_t offset, std::uint32_t* out) const {
  if (!Fits(offset, 4)) return false;
  // Built byte by byte, so neither alignment nor host byte order matters: 10 01 00 00 gives 272.
  const std::uint8_t* p = m_data + offset;
  *out = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  return true;
}

bool CByteReader::I32(std::uint32_t offset, std::int32_t* out) const {
  std::uint32_t value = 0;
  if (!U32(offset, &value)) return false;
  std::memcpy(out, &value, sizeof(value));  // two's complement reinterpretation
  return true;
}

bool CByteReader::Text(std::uint32_t offset, std::uint32_t fieldSize, const char** text,
                       std::uint32_t* length) const {
  if (!Fits(offset, fieldSize)) return false;
  // The first NUL ends the text and later bytes of the field are ignored. With a fieldSize of 0
  // nothing is found and the call fails.
  const void* nul = std::memchr(m_data + offset, 0, fieldSize);
  if (!nul) return false;
  *text = reinterpret_cast<const char*>(m_data + offset);
  *length = static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(nul) - (m_data + offset));
  return true;
}

namespace {

bool ReadText(const CByteReader& reader, std::uint64_t offset, std::uint32_t fieldSize, CommandText* out) {
  // Guards the narrowing below: an offset of 2^32 would become 0 and read from the start of the
  // data.
  if (offset > UINT32_MAX) return false;
  return reader.Text(static_cast<std::uint32_t>(offset), fieldSize, &out->text, &out->length);
}

}  // namespace

DecodeResult DecodeDoInit(const std::uint8_t*, std::uint32_t length) {
  return length == kDoInitSize ? DecodeResult::Ok : DecodeResult::WrongLength;
}

DecodeResult DecodeErrorBox(const std::uint8_t* data, std::uint32_t length, ErrorBoxCommand* out) {
  if (length != kErrorBoxTextSize) return DecodeResult::WrongLength;
  CByteReader reader(data, length);
  ErrorBoxCommand cmd;
  if (!ReadText(reader, 0, kErrorBoxTextSize, &cmd.text)) return DecodeResult::BadText;
  *out = cmd;
  return DecodeResult::Ok;
}

DecodeResult DecodePreparePic(const std::uint8_t* data, std::uint32_t length, PreparePicCommand* out) {
  if (length != kPreparePicSize) return DecodeResult::WrongLength;
  CByteReader reader(data, length);
  PreparePicCommand cmd;
  // The results can be ignored because the exact length check guarantees these 16 bytes. Source
  // then starts at 16 and destination at 276.
  reader.I32(0, &cmd.left);
  reader.I32(4, &cmd.top);
  reader.I32(8, &cmd.width);
  reader.I32(12, &cmd.height);
  if (!ReadText(reader, 16, kPathFieldSize, &cmd.source) ||
      !ReadText(reader, 16 + kPathFieldSize, kPathFieldSize, &cmd.destination)) {
    return DecodeResult::BadText;
  }
  *out = cmd;
  return DecodeResult::Ok;
}

// Counted lengths are added in 64 bits: three 32-bit counts plus the fixed
// part cannot wrap there, so a sum beyond 32 bits simply never matches.
DecodeResult DecodePostPicFB(const std::uint8_t* data, std::uint32_t length, PostPicFbCommand* out) {
  if (length < kPostPicFbFixedSize) return DecodeResult::WrongLength;
  CByteReader reader(data, length);
  std::uint32_t t = 0;
  std::uint32_t m = 0;
  reader.U32(0, &t);
  reader.U32(4, &m);
  // With t = 5 and m = 3 the length must be 276, the token lying at 268 and the message at 273.
  // The counts include the NUL.
  if (std::uint64_t{kPostPicFbFixedSize} + t + m != length) return DecodeResult::CountsMismatch;
  PostPicFbCommand cmd;
  if (!ReadText(reader, 8, kPathFieldSize, &cmd.path) ||
      !ReadText(reader, kPostPicFbFixedSize, t, &cmd.token) ||
      !ReadText(reader, std::uint64_t{kPostPicFbFixedSize} + t, m, &cmd.message)) {
    return DecodeResult::BadText;
  }
  *out = cmd;
  return DecodeResult::Ok;
}

DecodeResult DecodePostPicVK(const std::uint8_t* data, std::uint32_t length, PostPicVkCommand* out) {
  // Only the three counts must be present here; a length from 12 to 271 is refused by the sum
  // below, as CountsMismatch.
  if (length < kPostPicVkHeadSize) return DecodeResult::WrongLength;
  CByteReader reader(data, length);
  std::uint32_t t = 0;
  std::uint32_t m = 0;
  std::uint32_t u = 0;
  reader.U32(0, &t);
  reader.U32(4, &m);
  reader.U32(8, &u);
  if (std::uint64_t{kPostPicVkFixedSize} + t + m + u != length) return DecodeResult::CountsMismatch;
  PostPicVkCommand cmd;
  // The counted texts lie back to back after the path: t = 5, m = 3 and u = 4 put them at 272, 277
  // and 280, for a length of 284.
  const std::uint64_t tokenAt = kPostPicVkFixedSize;
  if (!ReadText(reader, 12, kPathFieldSize, &cmd.path) || !ReadText(reader, tokenAt, t, &cmd.token) ||
      !ReadText(reader, tokenAt + t, m, &cmd.message) || !ReadText(reader, tokenAt + t + m, u, &cmd.userId)) {
    return DecodeResult::BadText;
  }
  *out = cmd;
  return DecodeResult::Ok;
}

DecodeResult DecodeCheckAuthFB(const std::uint8_t* data, std::uint32_t length, CheckAuthFbCommand* out) {
  if (length < kCheckAuthFbFixedSize) return DecodeResult::WrongLength;
  CByteReader reader(data, length);
  std::uint32_t t = 0;
  reader.U32(0, &t);
  // A length of 4 with t = 0 passes this test but ends as BadText, since an empty field holds no
  // NUL.
  if (std::uint64_t{kCheckAuthFbFixedSize} + t != length) return DecodeResult::CountsMismatch;
  CheckAuthFbCommand cmd;
  if (!ReadText(reader, kCheckAuthFbFixedSize, t, &cmd.token)) return DecodeResult::BadText;
  *out = cmd;
  return DecodeResult::Ok;
}

DecodeResult DecodeCheckAuthVK(const std::uint8_t* data, std::uint32_t length, CheckAuthVkCommand* out) {
  if (length < kCheckAuthVkFixedSize) return DecodeResult::WrongLength;
  CByteReader reader(data, length);
  std::uint32_t t = 0;
  std::uint32_t u = 0;
  reader.U32(0, &t);
  reader.U32(4, &u);
  // For example, t = 6 and u = 3 need a length of 17, with the user id at 14.
  if (std::uint64_t{kCheckAuthVkFixedSize} + t + u != length) return DecodeResult::CountsMismatch;
  CheckAuthVkCommand cmd;
  if (!ReadText(reader, kCheckAuthVkFixedSize, t, &cmd.token) ||
      !ReadText(reader, std::uint64_t{kCheckAuthVkFixedSize} + t, u, &cmd.userId)) {
    return DecodeResult::BadText;
  }
  *out = cmd;
  return DecodeResult::Ok;
}
