// The command set spoken with the game's scripts: codes and names, the copy a
// received command lives in until the engine has executed it, and decoders
// that turn a command's data into checked fields.
#pragma once

#include <cstdint>
#include <memory>

enum PyCommandCode : std::uint8_t {
  PYCMD_DO_INIT = 6,
  PYCMD_ERROR_BOX = 10,
  PYCMD_PREPARE_PIC = 11,
  PYCMD_POST_PIC_FB = 12,
  PYCMD_POST_PIC_VK = 13,
  PYCMD_CHECK_AUTH_FB = 14,
  PYCMD_CHECK_AUTH_VK = 15,
  PYCMD_PREPARE_PIC_DONE = 0x81,
  PYCMD_POST_PIC_FB_DONE = 0x82,
  PYCMD_POST_PIC_VK_DONE = 0x83,
  PYCMD_CHECK_AUTH_FB_DONE = 0x84,
  PYCMD_CHECK_AUTH_VK_DONE = 0x85,
};

// Name of a code for the log; "UNKNOWN" for every code outside the set.
const char* PyCommandName(unsigned int code);
// The reply code a command is answered with, or 0 when it gets none.
std::uint8_t PyCommandReplyCode(unsigned int code);

// Field sizes of the data layouts.
constexpr std::uint32_t kPathFieldSize = 260;
constexpr std::uint32_t kErrorBoxTextSize = 256;
constexpr std::uint32_t kDoInitSize = 1;
constexpr std::uint32_t kPreparePicSize = 16 + 2 * kPathFieldSize;  // 536
constexpr std::uint32_t kPostPicFbFixedSize = 8 + kPathFieldSize;   // 268
constexpr std::uint32_t kPostPicVkHeadSize = 12;                    // T, M, U
constexpr std::uint32_t kPostPicVkFixedSize = 12 + kPathFieldSize;  // 272
constexpr std::uint32_t kCheckAuthFbFixedSize = 4;
constexpr std::uint32_t kCheckAuthVkFixedSize = 8;

// A received command: one heap block holding the packet's command byte and
// data. The queue owns it while it waits; the engine owns it once popped.
class CommandCopy {
 public:
  CommandCopy(const CommandCopy&) = delete;
  CommandCopy& operator=(const CommandCopy&) = delete;

  std::uint32_t Size() const { return m_size; }  // command byte plus data (L + 1)
  std::uint8_t Command() const { return Bytes()[0]; }
  const std::uint8_t* Data() const { return Bytes() + 1; }
  std::uint32_t DataLength() const { return m_size - 1; }  // L
  const std::uint8_t* Bytes() const { return reinterpret_cast<const std::uint8_t*>(this + 1); }

 private:
  explicit CommandCopy(std::uint32_t size) : m_size(size) {}
  friend CommandCopy* MakeCommandCopy(const std::uint8_t* packet, std::int32_t size);
  friend void FreeCommandCopy(CommandCopy* copy);
  friend class CommandQueue;

  CommandCopy* m_next = nullptr;  // queue link
  std::uint32_t m_size;
};

// Copies a packet (command byte and data, size bytes, at least 1). nullptr
// when no memory could be had: logged, and the command is dropped.
CommandCopy* MakeCommandCopy(const std::uint8_t* packet, std::int32_t size);
void FreeCommandCopy(CommandCopy* copy);

struct CommandCopyDeleter {
  void operator()(CommandCopy* copy) const { FreeCommandCopy(copy); }
};
using UniqueCommandCopy = std::unique_ptr<CommandCopy, CommandCopyDeleter>;

// Test seam: the allocator behind MakeCommandCopy (nullptr restores malloc).
using CommandCopyAllocFn = void* (*)(std::size_t size);
void SetCommandCopyAllocatorForTest(CommandCopyAllocFn alloc);

// Little-endian reads that never leave the data they were given.
class CByteReader {
 public:
  CByteReader(const std::uint8_t* data, std::uint32_t size) : m_data(data), m_size(size) {}
  bool U32(std::uint32_t offset, std::uint32_t* out) const;
  bool I32(std::uint32_t offset, std::int32_t* out) const;
  // A text field of fieldSize bytes at offset whose NUL lies inside the field.
  bool Text(std::uint32_t offset, std::uint32_t fieldSize, const char** text, std::uint32_t* length) const;

 private:
  bool Fits(std::uint32_t offset, std::uint32_t count) const;
  const std::uint8_t* m_data;
  std::uint32_t m_size;
};

// A NUL-terminated text inside a command's data, used in place.
struct CommandText {
  const char* text = nullptr;
  std::uint32_t length = 0;  // characters before the NUL
};

enum class DecodeResult {
  Ok,
  // The data length breaks the command's basic rule (exact size or minimum):
  // the command is refused.
  WrongLength,
  // Long enough, but the counted field lengths do not add up to the data length.
  CountsMismatch,
  // Sizes add up, but a text field has no NUL inside it (an empty counted field
  // included): using it would read past the field.
  BadText,
};

struct ErrorBoxCommand {
  CommandText text;
};
struct PreparePicCommand {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  CommandText source;
  CommandText destination;
};
struct PostPicFbCommand {
  CommandText path;
  CommandText token;
  CommandText message;
};
struct PostPicVkCommand {
  CommandText path;
  CommandText token;
  CommandText message;
  CommandText userId;
};
struct CheckAuthFbCommand {
  CommandText token;
};
struct CheckAuthVkCommand {
  CommandText token;
  CommandText userId;
};

// Each decoder checks data (length bytes) against its command's layout and
// fills out only when it returns Ok. The texts point into data.
DecodeResult DecodeDoInit(const std::uint8_t* data, std::uint32_t length);
DecodeResult DecodeErrorBox(const std::uint8_t* data, std::uint32_t length, ErrorBoxCommand* out);
DecodeResult DecodePreparePic(const std::uint8_t* data, std::uint32_t length, PreparePicCommand* out);
DecodeResult DecodePostPicFB(const std::uint8_t* data, std::uint32_t length, PostPicFbCommand* out);
DecodeResult DecodePostPicVK(const std::uint8_t* data, std::uint32_t length, PostPicVkCommand* out);
DecodeResult DecodeCheckAuthFB(const std::uint8_t* data, std::uint32_t length, CheckAuthFbCommand* out);
DecodeResult DecodeCheckAuthVK(const std::uint8_t* data, std::uint32_t length, CheckAuthVkCommand* out);
