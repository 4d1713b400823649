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
