// Single-colour textures: 4 x 4 pixel DDS files, uncompressed 32 bits per
// pixel, that the patched model files point to.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ashveil {

struct RColor {
  uint8_t R = 0;
  uint8_t G = 0;
  uint8_t B = 0;
};

// The six user choices, each of which writes one texture.
enum class TModChoice { DPT, ITS, CT, MEM, WCT, DCT };

struct RTextureFile {
  TModChoice Choice;
  const char* Option;    // the command-line option of the choice
  const char* FileName;  // relative to the destination folder
};

extern const std::array<RTextureFile, 6> kTextureFiles;

constexpr size_t kDDSFileSize = 192;

// The complete file content for the colour.
std::array<uint8_t, kDDSFileSize> DDSFileBytes(RColor colour);

// Writes the texture file whole (replacing an existing one only once every
// byte is written; missing folders are created). Raises EInOutError when a
// folder or the file cannot be written.
void CreateDDS(const std::string& fileName, RColor colour);
// The same for a texture below the destination folder `root`, through the
// save of the model files: a link on the way fails it with EInOutError.
void CreateDDSBelow(const std::string& root, const std::string& fileName, RColor colour);

// Reads "#RRGGBB" (the first character is not examined, characters after the
// seventh are ignored; a component cut to one digit by a short text is that
// one digit). Raises EConvertError for an empty or non-hexadecimal component.
RColor ColorFromText(const std::string& text);

// ColorFromText, then CreateDDS / CreateDDSBelow; a bad text touches no file.
void CreateDDSFromText(const std::string& fileName, const std::string& text);
void CreateDDSFromTextBelow(const std::string& root, const std::string& fileName, const std::string& text);

}  // namespace ashveil
