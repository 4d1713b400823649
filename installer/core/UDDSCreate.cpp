#include "UDDSCreate.h"

#include "UBinaryOps.h"
#include "UErrors.h"
#include "UFileUtils.h"
#include "UInstallRecord.h"

namespace ashveil {

const std::array<RTextureFile, 6> kTextureFiles = {{
    {TModChoice::DPT, "DPT-mod", "vehicles\\tank_crash.dds"},
    {TModChoice::ITS, "ITS-mod", "vehicles\\inside_crash.dds"},
    {TModChoice::CT, "CT-mod", "vehicles\\track_crash.dds"},
    {TModChoice::MEM, "MEM-mod", "content\\tank_map.dds"},
    {TModChoice::WCT, "WCT-mod", "content\\train_map.dds"},
    {TModChoice::DCT, "DCT-mod", "content\\train_crash.dds"},
}};

namespace {

constexpr uint32_t kSide = 4;
constexpr size_t kHeaderSize = 128;

void PutU32(std::array<uint8_t, kDDSFileSize>& out, size_t offset, uint32_t value) {
  out[offset] = static_cast<uint8_t>(value);
  out[offset + 1] = static_cast<uint8_t>(value >> 8);
  out[offset + 2] = static_cast<uint8_t>(value >> 16);
  out[offset + 3] = static_cast<uint8_t>(value >> 24);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters [first, first + 2) of the text as a hexadecimal number; a text
// that ends inside the component leaves fewer digits.
uint8_t Component(const std::string& text, size_t first, const char* what) {
  const std::string digits = first < text.size() ? text.substr(first, 2) : std::string();
  if (digits.empty())
    throw EConvertError("'" + text + "' is not a valid colour: the " + what + " component is missing");
  int value = 0;
  for (char c : digits) {
    const int d = HexDigit(c);
    if (d < 0)
      throw EConvertError("'" + text + "' is not a valid colour: '" + digits + "' (" + what +
                          ") is not a hexadecimal number");
    value = value * 16 + d;
  }
  return static_cast<uint8_t>(value);
}

}  // namespace

std::array<uint8_t, kDDSFileSize> DDSFileBytes(RColor colour) {
  std::array<uint8_t, kDDSFileSize> out{};
  out[0] = 'D';
  out[1] = 'D';
  out[2] = 'S';
  out[3] = ' ';
  PutU32(out, 4, 124);         // header size
  PutU32(out, 8, 0x0000100F);  // caps, height, width, pitch, pixel format
  PutU32(out, 12, kSide);      // height
  PutU32(out, 16, kSide);      // width
  // The whole image's size, not the row pitch the flags announce: kept so the
  // files stay byte for byte what earlier releases wrote.
  PutU32(out, 20, kSide * kSide * 4);
  // 24 depth, 28 mip-map count, 32..75 reserved: zero.
  PutU32(out, 76, 32);          // pixel format size
  PutU32(out, 80, 0x00000040);  // RGB, no alpha
  // 84 FourCC: zero.
  PutU32(out, 88, 32);  // bits per pixel
  PutU32(out, 92, 0x00FF0000);
  PutU32(out, 96, 0x0000FF00);
  PutU32(out, 100, 0x000000FF);
  // 104 alpha mask: zero.
  PutU32(out, 108, 0x00001000);  // texture
  // 112..127 caps 2-4 and reserved: zero.
  for (size_t px = 0; px < kSide * kSide; ++px) {
    const size_t at = kHeaderSize + px * 4;
    out[at] = colour.B;
    out[at + 1] = colour.G;
    out[at + 2] = colour.R;
    out[at + 3] = 0;
  }
  return out;
}

void CreateDDS(const std::string& fileName, RColor colour) {
  CreateDDSBelow(std::string(), fileName, colour);
}

void CreateDDSBelow(const std::string& root, const std::string& fileName, RColor colour) {
  const std::array<uint8_t, kDDSFileSize> bytes = DDSFileBytes(colour);
  // Before the folders are made: the record notes which of them are the installer's.
  const TSha256 hash = Sha256Of(bytes.data(), bytes.size());
  InstallRecordBeforeReplace(fileName);
  // The record names the texture and its content before it is written.
  InstallRecordIntent(fileName, bytes.size(), hash);
  SaveBytesBelow(bytes.data(), bytes.size(), root, fileName);
  InstallRecordWritten(fileName, bytes.size(), hash);
}

RColor ColorFromText(const std::string& text) {
  RColor c;
  c.B = Component(text, 5, "blue");
  c.G = Component(text, 3, "green");
  c.R = Component(text, 1, "red");
  return c;
}

void CreateDDSFromText(const std::string& fileName, const std::string& text) {
  CreateDDS(fileName, ColorFromText(text));
}

void CreateDDSFromTextBelow(const std::string& root, const std::string& fileName, const std::string& text) {
  CreateDDSBelow(root, fileName, ColorFromText(text));
}

}  // namespace ashveil
