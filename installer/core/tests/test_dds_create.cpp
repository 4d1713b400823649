/*
 * Checks the texture writer against bytes built by hand: ExpectedFile puts the pixels behind
 * kHeader, and the tests compare whole files with the result. The first tests stay in memory and
 * cover the bytes of a colour and the parsing of colour texts. The later ones write below a
 * scratch folder and read the files back, for missing folders, old files, bad colours, blocked
 * paths, failed writes and links. The fault hook for file calls outlives the function that sets
 * it, so the test using it has to clear it again.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "ScratchFiles.h"
#include "UDDSCreate.h"
#include "UErrors.h"
#include "UFileUtils.h"

namespace ashveil {
namespace {

using testing_scratch::ScratchDir;
using testing_scratch::WriteRawFile;

// The 128 header bytes every texture starts with, written out by hand.
const uint8_t kHeader[128] = {
    'D',  'D',  'S',  ' ',                                // magic
    124,  0,    0,    0,                                  // header size
    0x0F, 0x10, 0,    0,                                  // flags
    4,    0,    0,    0,   4, 0,    0, 0,                 // height, width
    64,   0,    0,    0,                                  // pitch or linear size
    0,    0,    0,    0,   0, 0,    0, 0,                 // depth, mip-maps
    0,    0,    0,    0,   0, 0,    0, 0, 0,    0, 0, 0,  // reserved ...
    0,    0,    0,    0,   0, 0,    0, 0, 0,    0, 0, 0,  //
    0,    0,    0,    0,   0, 0,    0, 0, 0,    0, 0, 0,  //
    0,    0,    0,    0,   0, 0,    0, 0,                 // ... 11 words
    32,   0,    0,    0,                                  // pixel format size
    0x40, 0,    0,    0,                                  // RGB
    0,    0,    0,    0,                                  // FourCC
    32,   0,    0,    0,                                  // bits per pixel
    0,    0,    0xFF, 0,   0, 0xFF, 0, 0, 0xFF, 0, 0, 0,  // red, green, blue masks
    0,    0,    0,    0,                                  // alpha mask
    0,    0x10, 0,    0,                                  // caps: texture
    0,    0,    0,    0,   0, 0,    0, 0, 0,    0, 0, 0, 0, 0, 0, 0,
};

// Sixteen equal pixels for the 4 by 4 picture, so a file has 128 + 16 * 4 = 192 bytes. The masks
// in the header put blue in the lowest byte: FF8000 is stored as 00 80 FF 00.
std::string ExpectedFile(uint8_t r, uint8_t g, uint8_t b) {
  // The length is passed because the header holds zero bytes, at which a plain C string would end.
  std::string out(reinterpret_cast<const char*>(kHeader), sizeof kHeader);
  for (int i = 0; i < 16; ++i) {
    out += static_cast<char>(b);
    out += static_cast<char>(g);
    out += static_cast<char>(r);
    out += '\0';
  }
  return out;
}

TEST(DDS, FileBytes) {
  // White and black look the same with red and blue swapped; the first and last colours would show
  // such a mix-up.
  const RColor colours[] = {{0xFF, 0x80, 0x00}, {0xFF, 0xFF, 0xFF}, {0, 0, 0}, {0x12, 0x34, 0x56}};
  for (const RColor& c : colours) {
    const auto bytes = DDSFileBytes(c);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), ExpectedFile(c.R, c.G, c.B));
  }
}

TEST(DDS, ColourTexts) {
  // One character for the marker, then three pairs of digits at positions 1 to 6. In "#12345" the
  // last pair has only the 5 left, which gives blue 0x05.
  struct {
    const char* text;
    int r, g, b;
  } good[] = {
      {"#FF8000", 0xFF, 0x80, 0x00},  {"#ff8000", 0xFF, 0x80, 0x00},
      {"#Ff80aB", 0xFF, 0x80, 0xAB},  {"XFF8000", 0xFF, 0x80, 0x00},           // the marker is not examined
      {"#0000000", 0, 0, 0},          {"#123456 and more", 0x12, 0x34, 0x56},  // after the seventh: ignored
      {"#123450", 0x12, 0x34, 0x50},  {"#12345", 0x12, 0x34, 0x5},             // cut to one digit: that digit
      {"#1234567", 0x12, 0x34, 0x56},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.text);
    const RColor col = ColorFromText(c.text);
    EXPECT_EQ(col.R, c.r);
    EXPECT_EQ(col.G, c.g);
    EXPECT_EQ(col.B, c.b);
  }
  // Each text leaves some pair empty or with a character that is no hex digit. "#FF80" has nothing
  // for blue, and "#12 456" gives the pair " 4". Blanks, signs and "0x" need their own cases
  // because library number parsers such as strtol accept them. The last text has its third pair
  // end in the middle of a two-byte character.
  const char* bad[] = {"",        "#",      "#FF",     "#FF80",   "#1",      "#GG0000", "#00GG00",
                       "#0000GG", "#0000G", "#12 456", "#+10000", "#0x1234", "#-10000", "#FF800\xC3\xA9"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    try {
      ColorFromText(text);
      ADD_FAILURE() << "no error";
    } catch (const EConvertError& e) {
      EXPECT_STREQ(e.ClassName(), "EConvertError");
      // The message has to quote the whole text, not just the pair that failed.
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
  }
}

TEST(DDS, CreateWritesFoldersAndReplacesFiles) {
  // Names are appended directly to this path, so it has to end in a separator.
  const std::string dir = ScratchDir("dds_create");
  const std::string mods = dir + "res_mods\\1.0\\";

  // Every texture of the table below a fresh version folder.
  for (const RTextureFile& t : kTextureFiles) {
    SCOPED_TRACE(t.FileName);
    // No folder is made beforehand: the call itself has to create every missing parent.
    CreateDDSFromText(mods + t.FileName, "#FF8000");
    EXPECT_EQ(ReadWholeFile(mods + t.FileName), ExpectedFile(0xFF, 0x80, 0x00));
  }
  EXPECT_TRUE(DirectoryExists(mods + "vehicles"));
  EXPECT_TRUE(DirectoryExists(mods + "content"));

  // Lower and upper case give the same file; RGB and text give the same file.
  CreateDDSFromText(dir + "lower.dds", "#a0b1c2");
  CreateDDSFromText(dir + "upper.dds", "#A0B1C2");
  CreateDDS(dir + "rgb.dds", RColor{0xA0, 0xB1, 0xC2});
  EXPECT_EQ(ReadWholeFile(dir + "lower.dds"), ExpectedFile(0xA0, 0xB1, 0xC2));
  EXPECT_EQ(ReadWholeFile(dir + "upper.dds"), ExpectedFile(0xA0, 0xB1, 0xC2));
  EXPECT_EQ(ReadWholeFile(dir + "rgb.dds"), ExpectedFile(0xA0, 0xB1, 0xC2));

  // A longer file is replaced completely.
  WriteRawFile(dir + "old.dds", std::string(5000, 'x'));
  // The new file has 192 bytes. Writing over the old one without cutting it would leave 4808 of
  // its bytes at the end.
  CreateDDS(dir + "old.dds", RColor{1, 2, 3});
  EXPECT_EQ(ReadWholeFile(dir + "old.dds"), ExpectedFile(1, 2, 3));

  // Any character in the destination.
  CreateDDS(dir + "Игры ☃\\tank_crash.dds", RColor{4, 5, 6});
  EXPECT_EQ(ReadWholeFile(dir + "Игры ☃\\tank_crash.dds"), ExpectedFile(4, 5, 6));
}

TEST(DDS, BadColourTouchesNoFile) {
  const std::string dir = ScratchDir("dds_bad_colour");
  // The first pair, 12, is good and the second, G4, is not. The whole colour has to be parsed
  // before the first folder is made, or "new" would be left behind.
  EXPECT_THROW(CreateDDSFromText(dir + "new\\vehicles\\tank_crash.dds", "#12G456"), EConvertError);
  EXPECT_FALSE(DirectoryExists(dir + "new"));

  // The same order protects a file that exists: opening it for writing before the colour is known
  // would already empty it.
  WriteRawFile(dir + "keep.dds", "old");
  EXPECT_THROW(CreateDDSFromText(dir + "keep.dds", "#"), EConvertError);
  EXPECT_EQ(ReadWholeFile(dir + "keep.dds"), "old");
}

TEST(DDS, FileErrorsRaiseInOutErrors) {
  const std::string dir = ScratchDir("dds_file_errors");
  WriteRawFile(dir + "afile", "x");
  ASSERT_TRUE(ForceDirectories(dir + "afolder"));
  const std::string targets[] = {
      dir + "afile\\vehicles\\tank_crash.dds",  // a folder cannot be made below a file
      dir + "afolder",                          // a folder stands where the file should go
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    try {
      CreateDDS(target, RColor{1, 2, 3});
      ADD_FAILURE() << "no error";
    } catch (const EInOutError& e) {
      EXPECT_STREQ(e.ClassName(), "EInOutError");
      // The path in the system's own form.
      EXPECT_NE(std::string(e.what()).find(NativePath(dir)), std::string::npos) << e.what();
    }
  }
  // The file that blocked the folder must not have been removed to make room for it.
  EXPECT_EQ(ReadWholeFile(dir + "afile"), "x");
}

// Returning true makes a file call fail. Only writes fail here, so opening and creating still work
// and the error comes after the work on the disk has begun.
bool FailEveryWrite(TFileCall call, const std::string&) {
  return call == TFileCall::Write;
}

TEST(DDS, ATextureIsWrittenWholeOrNotAtAll) {
  const std::string dir = ScratchDir("dds_whole");
  ASSERT_TRUE(ForceDirectories(dir + "vehicles"));
  WriteRawFile(dir + "vehicles\\tank_crash.dds", "the old texture");
  // Clears the hook even when an exception leaves the test early. Otherwise the writes of the
  // tests that run after it would fail too.
  struct Cleanup {
    ~Cleanup() { SetFileFaultHook(nullptr); }
  } cleanup;
  SetFileFaultHook(FailEveryWrite);
  // A disk that is full: the old texture stays as it was, not cut to nothing.
  EXPECT_THROW(CreateDDS(dir + "vehicles\\tank_crash.dds", RColor{1, 2, 3}), EInOutError);
  // The variants with a base folder have to keep the same promise, both for a texture that exists
  // and, in the next call, for one that does not.
  EXPECT_THROW(CreateDDSBelow(dir, dir + "vehicles\\tank_crash.dds", RColor{1, 2, 3}), EInOutError);
  EXPECT_THROW(CreateDDSFromTextBelow(dir, dir + "content\\tank_map.dds", "#010203"), EInOutError);
  // Has to come before the last write of this test, which is meant to succeed.
  SetFileFaultHook(nullptr);
  EXPECT_EQ(ReadWholeFile(dir + "vehicles\\tank_crash.dds"), "the old texture");
  EXPECT_FALSE(FileExists(dir + "content\\tank_map.dds"));
  // Nothing of the failed writes stays behind.
  for (const char* folder : {"vehicles", "content"}) {
    // Any entry other than the old texture, such as a half-written temporary file, fails the test.
    for (const TDirEntry& e : ListDirectory(dir + folder)) {
      if (e.name != "." && e.name != "..") {
        EXPECT_EQ(e.name, "tank_crash.dds");
      }
    }
  }
  // The call that failed above now replaces the old texture, so the failure left nothing that
  // blocks a second try.
  CreateDDSBelow(dir, dir + "vehicles\\tank_crash.dds", RColor{1, 2, 3});
  EXPECT_EQ(ReadWholeFile(dir + "vehicles\\tank_crash.dds"), ExpectedFile(1, 2, 3));
}

#ifndef _WIN32
TEST(DDS, ATextureBelowTheTargetIsNeverWrittenThroughALink) {
  const std::string dir = ScratchDir("dds_links");
  const std::string mods = dir + "mods\\";
  // A relative link target is resolved from the folder that holds the link, not from the working
  // directory, so the target is made absolute.
  const std::string outside = std::filesystem::absolute(NativePath(dir + "outside")).string();
  ASSERT_TRUE(ForceDirectories(dir + "outside"));
  WriteRawFile(dir + "outside\\tank_crash.dds", "outside");
  WriteRawFile(dir + "outside\\train_map.dds", "outside");
  ASSERT_TRUE(ForceDirectories(mods + "content"));
  // The texture's own name, and its folder.
  ASSERT_EQ(symlink((outside + "/train_map.dds").c_str(), NativePath(mods + "content\\train_map.dds").c_str()), 0);
  // Without the links both textures would be written normally, so the test stops here if one
  // cannot be made.
  ASSERT_EQ(symlink(outside.c_str(), NativePath(mods + "vehicles").c_str()), 0);
  // In the first path the last name is the link; in the second the link is a folder on the way and
  // the file behind it is an ordinary one.
  for (const char* texture : {"content\\train_map.dds", "vehicles\\tank_crash.dds"}) {
    SCOPED_TRACE(texture);
    try {
      CreateDDSFromTextBelow(mods, mods + texture, "#FF0000");
      ADD_FAILURE() << "no error";
    } catch (const EInOutError& e) {
      EXPECT_NE(std::string(e.what()).find("A link or junction stands on its way."), std::string::npos)
          << e.what();
    }
  }
  // An error alone does not prove that nothing was written before it, so the files behind the
  // links are read as well.
  EXPECT_EQ(ReadWholeFile(dir + "outside\\tank_crash.dds"), "outside");
  EXPECT_EQ(ReadWholeFile(dir + "outside\\train_map.dds"), "outside");
}
#endif

}  // namespace
}  // namespace ashveil
