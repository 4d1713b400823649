#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "UErrors.h"
#include "UFileUtils.h"

namespace ashveil {
namespace {

struct PathCase {
  const char* path;
  const char* folder;
  const char* name;
  const char* ext;
};

TEST(FileUtils, PathPieces) {
  const PathCase cases[] = {
      {"C:\\Games\\WoT\\WorldOfTanks.exe", "C:\\Games\\WoT\\", "WorldOfTanks.exe", ".exe"},
      {"vehicles/x/Tank_Inside_01.dds", "vehicles/x/", "Tank_Inside_01.dds", ".dds"},
      {"C:file.pkg", "C:", "file.pkg", ".pkg"},
      {"res\\packages\\a.b\\noext", "res\\packages\\a.b\\", "noext", ""},
      {"plain", "", "plain", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ExtractFilePath(c.path), c.folder);
    EXPECT_EQ(ExtractFileName(c.path), c.name);
    EXPECT_EQ(ExtractFileExt(c.path), c.ext);
  }
}

TEST(FileUtils, FoldingAndTrimming) {
  EXPECT_EQ(LowerAZ("AbC_\xC0\xDF-Z"), "abc_\xC0\xDF-z");  // only A-Z fold
  EXPECT_TRUE(SameTextAZ("Tank_Inside", "TANK_inside"));
  EXPECT_EQ(TrimText("\t  a b \r\n"), "a b");
  EXPECT_EQ(TrimText(" \x01\x1f"), "");
  EXPECT_EQ(IncludeTrailingBackslash("C:\\x"), "C:\\x\\");
  EXPECT_EQ(IncludeTrailingBackslash("C:\\x\\"), "C:\\x\\");
}

// Names in messages are cut by what shows: invalid bytes count as characters
// (a line of them was never cut before), and control characters show escaped.
TEST(FileUtils, MessageTextsAreCutAndEscaped) {
  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"short text", "res_mods\\1.0", "res_mods\\1.0"},
      {"Cyrillic stays whole", "\xD0\x9C\xD0\xB8\xD1\x80", "\xD0\x9C\xD0\xB8\xD1\x80"},
      {"escape sequence", "a\x1b[31mred", "a\\x1b[31mred"},
      {"line breaks and tab", "a\r\nb\tc\x7f", "a\\x0d\\x0ab\\x09c\\x7f"},
      {"C1 control encoded as UTF-8",
       "a\xC2\x9B"
       "31m",
       "a\\xc2\\x9b31m"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"stray continuation and cut-off bytes", "\x80x\xE2\x82", "\\x80x\\xe2\\x82"},
      {"overlong and surrogate forms", "\xC0\xAF\xED\xA0\x80", "\\xc0\\xaf\\xed\\xa0\\x80"},
      {"a character past the planes", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"four-byte character", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"exactly the bound", std::string(200, 'x'), std::string(200, 'x')},
      {"one over the bound", std::string(100, 'a') + "m" + std::string(100, 'z'),
       std::string(96, 'a') + " [...] " + std::string(96, 'z')},
      {"invalid bytes only", std::string(100001, '\x80'),
       [] {
         std::string half;
         for (int i = 0; i < 96; ++i) half += "\\x80";
         return half + " [...] " + half;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShortenForMessage(c.text), c.expected);
  }
  // Whatever the text, the cut keeps at most four bytes a character.
  for (const std::string& text : {std::string(100001, '\xF0'), std::string(50000, '\xC2') + "\x9b",
                                  std::string(70000, 'x') + "\xE2\x82\xAC"}) {
    EXPECT_LE(ShortenForMessage(text).size(), 4 * 4 * kMessageTextChars);
    EXPECT_LE(ShortenForMessage(text, 5).size(), 4 * 4 * 5u);
  }
  EXPECT_EQ(ShortenForMessage("\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", 2), "\xE2\x82\xAC\xE2\x82\xAC");
}

TEST(FileUtils, TerminalTextKeepsOnlyItsOwnLineBreaks) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"Problem\r\n\r\nDetails\n", "Problem\n\nDetails\n"},
      {"--opt=\t\r\n", "--opt=\t\n"},
      {"a\rb", "a\\x0db"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {"\xC2\x85next line", "\\xc2\\x85next line"},
      {"\xFF\xFE", "\\xff\\xfe"},
      {"\xD0\xA2\xD0\xB0\xD0\xBD\xD0\xBA", "\xD0\xA2\xD0\xB0\xD0\xBD\xD0\xBA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TextForTerminal(c.text), c.expected);
  }
  EXPECT_EQ(EscapeControlCharacters("a\nb\tc"), "a\\x0ab\\x09c");
}

TEST(FileUtils, ForceDirectoriesCreatesEveryMissingParent) {
  const std::string base = ::testing::TempDir();
  const std::string dir = base + "fu_force\\a\\b\\c\\";
  ASSERT_TRUE(ForceDirectories(dir));
  EXPECT_TRUE(DirectoryExists(dir));
  EXPECT_TRUE(ForceDirectories(dir));  // existing folder is fine
  EXPECT_FALSE(FileExists(dir));

  const std::string file = dir + "f.txt";
  FILE* f = std::fopen(NativePath(file).c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("abc", f);
  std::fclose(f);
  EXPECT_TRUE(FileExists(file));
  EXPECT_FALSE(DirectoryExists(file));
  EXPECT_EQ(ReadWholeFile(file), "abc");
  // A folder cannot be made where a file stands.
  EXPECT_FALSE(ForceDirectories(file + "\\sub"));
  EXPECT_TRUE(DeleteFileUtf8(file));
  EXPECT_FALSE(FileExists(file));
  EXPECT_THROW(ReadWholeFile(file), std::exception);
  EXPECT_THROW(ReadWholeFile(dir), EFOpenError);  // a folder is no file
}

}  // namespace
}  // namespace ashveil
