// Which archive library the native program uses and where its copy goes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "UFileUtils.h"
#include "UNativeMain.h"
#include "UProgramStart.h"
#include "URunState.h"

namespace ashveil {
namespace {

namespace fs = std::filesystem;

std::string g_noexec;  // the folder that the fake mount test calls noexec
std::string g_root;    // the test's scratch root
bool FakeNoExec(const std::string& dir) {
  return !g_noexec.empty() &&
         NativePath(IncludeTrailingBackslash(dir)) == NativePath(IncludeTrailingBackslash(g_noexec));
}

class LibraryChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::absolute("library_choice.scratch").string();
    g_root = root_;
    fs::remove_all(root_);
    fs::create_directories(root_ + "/tmp");
    fs::create_directories(root_ + "/run");
    fs::create_directories(root_ + "/home");
    std::ofstream(root_ + "/system-7z.so") << "lib";
    for (const char* v :
         {"TMPDIR", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "HOME", "ASHVEIL_IGNORE_SYSTEM_7Z"}) {
      const char* old = std::getenv(v);
      saved_.push_back({v, old ? old : "", old != nullptr});
    }
    setenv("TMPDIR", (root_ + "/tmp").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root_ + "/run").c_str(), 1);
    setenv("HOME", (root_ + "/home").c_str(), 1);
    unsetenv("XDG_CACHE_HOME");
    unsetenv("ASHVEIL_IGNORE_SYSTEM_7Z");
    savedFile_ = SystemSevenZipLibraryFile;
    savedProbe_ = FolderForbidsRunningCode;
    systemFile_ = root_ + "/system-7z.so";
    SystemSevenZipLibraryFile = systemFile_.c_str();
    FolderForbidsRunningCode = FakeNoExec;
    g_noexec.clear();
  }
  void TearDown() override {
    SystemSevenZipLibraryFile = savedFile_;
    FolderForbidsRunningCode = savedProbe_;
    for (const auto& s : saved_) {
      if (s.set)
        setenv(s.name, s.value.c_str(), 1);
      else
        unsetenv(s.name);
    }
  }
  // The folder of a copy's {GUID} folder.
  static std::string CopyParent(const TSevenZipChoice& c) {
    return NativePath(ExtractFilePath(ExtractFilePath(c.path).substr(0, ExtractFilePath(c.path).size() - 1)));
  }
  struct TSaved {
    const char* name;
    std::string value;
    bool set;
  };
  std::vector<TSaved> saved_;
  std::string root_, systemFile_;
  const char* savedFile_ = nullptr;
  bool (*savedProbe_)(const std::string&) = nullptr;
};

TEST_F(LibraryChoice, SystemLibraryFirst) {
  const TSevenZipChoice c = ChooseSevenZipLibrary();
  EXPECT_EQ(c.path, systemFile_);
  EXPECT_FALSE(c.copy);
  EXPECT_NE(NativeVersionText().find("7-Zip archive library: " + systemFile_ + " (the system's library)"),
            std::string::npos)
      << NativeVersionText();
  EXPECT_EQ(NativeVersionText().rfind(std::string("ashveil ") + ASHVEIL_VERSION + "\n", 0), 0u);
}

TEST_F(LibraryChoice, CopyWhenTheSystemHasNone) {
  const struct {
    const char* ignore;  // ASHVEIL_IGNORE_SYSTEM_7Z
    bool systemFileThere;
    bool copy;
  } cases[] = {
      {nullptr, false, true}, {"1", true, true}, {"yes", true, true}, {"0", true, false}, {"", true, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.ignore ? k.ignore : "(unset)") + (k.systemFileThere ? " with file" : ""));
    if (k.ignore)
      setenv("ASHVEIL_IGNORE_SYSTEM_7Z", k.ignore, 1);
    else
      unsetenv("ASHVEIL_IGNORE_SYSTEM_7Z");
    const std::string missing = root_ + "/none.so";
    SystemSevenZipLibraryFile = k.systemFileThere ? systemFile_.c_str() : missing.c_str();
    const TSevenZipChoice c = ChooseSevenZipLibrary();
    EXPECT_EQ(c.copy, k.copy);
    if (c.copy) {
      EXPECT_EQ(CopyParent(c), root_ + "/tmp/");
      EXPECT_EQ(ExtractFileName(c.path), "7z.so");
      EXPECT_NE(NativeVersionText().find(root_ + "/tmp/{GUID}/7z.so (the program's own copy"),
                std::string::npos);
    }
  }
}

TEST_F(LibraryChoice, NoexecTemporaryFolderMovesTheCopy) {
  setenv("ASHVEIL_IGNORE_SYSTEM_7Z", "1", 1);
  g_noexec = root_ + "/tmp";
  TSevenZipChoice c = ChooseSevenZipLibrary();
  ASSERT_TRUE(c.copy);
  EXPECT_EQ(CopyParent(c), root_ + "/run/ashveil/");
  struct stat st;
  ASSERT_EQ(stat((root_ + "/run/ashveil").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // An existing folder that others may enter is closed first.
  fs::remove_all(root_ + "/run/ashveil");
  fs::create_directories(root_ + "/run/ashveil");
  chmod((root_ + "/run/ashveil").c_str(), 0777);
  c = ChooseSevenZipLibrary();
  EXPECT_EQ(CopyParent(c), root_ + "/run/ashveil/");
  ASSERT_EQ(stat((root_ + "/run/ashveil").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Without a runtime folder (or with a noexec one): below the user's cache.
  for (bool runtimeSet : {false, true}) {
    SCOPED_TRACE(runtimeSet);
    if (!runtimeSet) {
      unsetenv("XDG_RUNTIME_DIR");
    } else {
      setenv("XDG_RUNTIME_DIR", (root_ + "/run").c_str(), 1);
      // Measured from the scratch root: the checkout itself may lie below a /tmp.
      FolderForbidsRunningCode = [](const std::string& dir) {
        const std::string d = NativePath(IncludeTrailingBackslash(dir));
        return d.rfind(g_root + "/tmp/", 0) == 0 || d.rfind(g_root + "/run/", 0) == 0;
      };
    }
    c = ChooseSevenZipLibrary();
    EXPECT_EQ(CopyParent(c), root_ + "/home/.cache/ashveil/");
  }
  setenv("XDG_CACHE_HOME", (root_ + "/cache").c_str(), 1);
  unsetenv("XDG_RUNTIME_DIR");
  c = ChooseSevenZipLibrary();
  EXPECT_EQ(CopyParent(c), root_ + "/cache/ashveil/");
}

TEST_F(LibraryChoice, PlacedCopyIsTheEmbeddedLibraryAndGoesAtExit) {
  setenv("ASHVEIL_IGNORE_SYSTEM_7Z", "1", 1);
  g_noexec = root_ + "/tmp";
  SevenZipDllExtracted = false;
  PlaceSevenZipLibrary();
  ASSERT_TRUE(SevenZipDllExtracted);
  const std::string path = NativePath(SevenZipDllPath);
  EXPECT_EQ(path.rfind(root_ + "/run/ashveil/{", 0), 0u) << path;
  std::ifstream copy(path, std::ios::binary), original("/usr/lib/p7zip/7z.so", std::ios::binary);
  const std::string a((std::istreambuf_iterator<char>(copy)), {}),
      b((std::istreambuf_iterator<char>(original)), {});
  EXPECT_TRUE(!a.empty() && a == b);
  RemoveSevenZipLibraryCopy();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(fs::path(path).parent_path()));
  EXPECT_TRUE(fs::is_directory(root_ + "/run/ashveil"));
  SevenZipDllExtracted = false;
}

}  // namespace
}  // namespace ashveil
