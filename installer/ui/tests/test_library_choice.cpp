// Which archive library the program uses, where its copy goes, and that
// nobody else can change the copy before it is loaded.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "SevenZip.h"
#include "UFileUtils.h"
#include "UProgramStart.h"
#include "URunState.h"
#ifdef _WIN32
#include <windows.h>

#include <aclapi.h>
#else
#include "UNativeMain.h"
#endif

namespace ashveil {
namespace {

namespace fs = std::filesystem;

#ifndef _WIN32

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

// The copy goes into a folder made new and private, as a file created new,
// so no one else can put another library there before it is loaded.
TEST_F(LibraryChoice, CopyIsWrittenPrivatelyAndNeverThroughWhatOthersMade) {
  const std::string embedded = [] {
    std::ifstream f("/usr/lib/p7zip/7z.so", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), {});
  }();
  ASSERT_FALSE(embedded.empty());
  const mode_t oldMask = umask(0);  // a umask that lets everyone in must change nothing
  int held = 0;
  const auto count = [&] { ++held; };

  const std::string folder = root_ + "/tmp/{A}";
  ASSERT_TRUE(ExtractSevenZipLibrary("", "", folder + "/7z.so", count));
  EXPECT_EQ(held, 1);
  struct stat st;
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(lstat((folder + "/7z.so").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);
  std::ifstream copy(folder + "/7z.so", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(copy)), {}), embedded);

  // What others may have put where the copy goes: the copy is refused and
  // nothing of theirs is written to or loaded.
  fs::create_directories(root_ + "/elsewhere");
  const struct {
    const char* name;
    std::function<void(const std::string& folder)> plant;
  } cases[] = {
      {"an empty folder", [](const std::string& f) { fs::create_directory(f); }},
      {"a private folder with a file at the name",
       [](const std::string& f) {
         fs::create_directory(f);
         chmod(f.c_str(), 0700);
         std::ofstream(f + "/7z.so") << "theirs";
       }},
      {"a folder with a link at the name",
       [this](const std::string& f) {
         fs::create_directory(f);
         fs::create_symlink(root_ + "/elsewhere/lib.so", f + "/7z.so");
       }},
      {"a link to a folder of theirs",
       [this](const std::string& f) { fs::create_directory_symlink(root_ + "/elsewhere", f); }},
      {"a file", [](const std::string& f) { std::ofstream(f) << "x"; }},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string planted = root_ + "/tmp/{P" + std::to_string(i) + "}";
    cases[i].plant(planted);
    held = 0;
    EXPECT_FALSE(ExtractSevenZipLibrary("", "", planted + "/7z.so", count));
    EXPECT_EQ(held, 0);
    EXPECT_FALSE(fs::exists(root_ + "/elsewhere/lib.so"));
    EXPECT_FALSE(fs::exists(root_ + "/elsewhere/7z.so"));
    if (fs::is_regular_file(planted + "/7z.so")) {
      std::ifstream theirs(planted + "/7z.so");
      EXPECT_EQ(std::string((std::istreambuf_iterator<char>(theirs)), {}), "theirs");
    }
  }
  umask(oldMask);
}

int g_loads = 0;
int32_t CountLoads(TSevenZipCall call) {
  if (call == TSevenZipCall::LoadLibrary) ++g_loads;
  return 0;
}

// The program start loads the library once, right where it placed it; the
// workers never load it again by its path. A copy that could not be placed
// is never loaded from where it should have been.
TEST_F(LibraryChoice, TheLibraryIsLoadedOnceAtStart) {
  setenv("ASHVEIL_IGNORE_SYSTEM_7Z", "1", 1);
  SetSevenZipFaultHook(&CountLoads);
  g_loads = 0;
  SevenZipDllExtracted = false;
  PlaceSevenZipLibrary();
  EXPECT_EQ(g_loads, 1);
  const TSevenZipLibraryPtr placed = SharedSevenZipLibrary(SevenZipDllPath);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(SharedSevenZipLibrary(SevenZipDllPath), placed);
  EXPECT_EQ(g_loads, 1);
  const std::string path = NativePath(SevenZipDllPath);
  RemoveSevenZipLibraryCopy();
  EXPECT_FALSE(fs::exists(path));

  // The temporary folder cannot take the copy: nothing is loaded, and the
  // workers are told the library could not be loaded.
  std::ofstream(root_ + "/blocker") << "x";
  setenv("TMPDIR", (root_ + "/blocker").c_str(), 1);
  g_loads = 0;
  PlaceSevenZipLibrary();
  EXPECT_EQ(g_loads, 0);
  try {
    SharedSevenZipLibrary(SevenZipDllPath);
    ADD_FAILURE() << "a library that was never placed was loaded";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "Error loading library " + NativePath(SevenZipDllPath));
  }
  EXPECT_EQ(g_loads, 0);
  RemoveSevenZipLibraryCopy();
  SevenZipDllExtracted = false;
  SetSevenZipFaultHook(nullptr);
}

#endif  // !_WIN32

#ifdef _WIN32
// Ashveil.exe: the copy of its embedded library goes below the temporary
// folder, into a folder made new with an access list of its own, and is held
// open against writing, deletion and renaming until it is loaded.
class LibraryCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::absolute("library_copy.scratch").string() + "\\";
    fs::remove_all(root_);
    fs::create_directories(root_);
    SevenZipCopyWrittenHook = nullptr;
  }
  void TearDown() override { SevenZipCopyWrittenHook = nullptr; }
  static std::string Embedded() {
    HRSRC res = FindResourceW(nullptr, L"S7ZDLL", L"EXEFILE");
    HGLOBAL data = res ? LoadResource(nullptr, res) : nullptr;
    const char* bytes = data ? static_cast<const char*>(LockResource(data)) : nullptr;
    return bytes ? std::string(bytes, SizeofResource(nullptr, res)) : std::string();
  }
  static std::string Read(const std::string& path) {
    std::ifstream f(fs::u8path(path), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), {});
  }
  // The error of opening path with these rights while all sharing is offered.
  static DWORD OpenError(const std::string& path, DWORD access, DWORD flags = 0) {
    HANDLE h =
        CreateFileW(Utf8ToWide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(h);
    return ERROR_SUCCESS;
  }
  std::string root_;
};

TEST_F(LibraryCopy, HeldAgainstChangesUntilLoaded) {
  const std::string embedded = Embedded();
  ASSERT_FALSE(embedded.empty());
  const std::string folder = root_ + "{A}", path = folder + "\\7za.dll";
  int held = 0;
  ASSERT_TRUE(ExtractSevenZipLibrary("EXEFILE", "S7ZDLL", path, [&] {
    ++held;
    // Others may read it, nothing else: no writing, no deleting or renaming
    // the copy, no renaming or removing its folder.
    EXPECT_EQ(OpenError(path, GENERIC_READ), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(OpenError(path, GENERIC_WRITE), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(OpenError(path, FILE_APPEND_DATA), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(OpenError(path, DELETE), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(DeleteFileW(Utf8ToWide(path).c_str()));
    EXPECT_FALSE(MoveFileW(Utf8ToWide(path).c_str(), Utf8ToWide(root_ + "moved.dll").c_str()));
    EXPECT_EQ(OpenError(folder, DELETE, FILE_FLAG_BACKUP_SEMANTICS),
              static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(MoveFileW(Utf8ToWide(folder).c_str(), Utf8ToWide(root_ + "moved").c_str()));
    // The loader asks for no more than the hold allows.
    HMODULE lib = LoadLibraryW(Utf8ToWide(path).c_str());
    EXPECT_NE(lib, nullptr) << GetLastError();
    EXPECT_NE(GetProcAddress(lib, "CreateObject"), nullptr);
    if (lib) FreeLibrary(lib);
  }));
  EXPECT_EQ(held, 1);
  EXPECT_EQ(Read(path), embedded);
  // Let go afterwards: the exit step can delete it.
  EXPECT_TRUE(DeleteFileW(Utf8ToWide(path).c_str()));
  EXPECT_TRUE(RemoveDirectoryW(Utf8ToWide(folder).c_str()));
}

// Only the current user and SYSTEM may enter the folder; nothing is taken
// over from the temporary folder above.
TEST_F(LibraryCopy, FolderAdmitsOnlyTheUserAndSystem) {
  const std::string folder = root_ + "{B}";
  ASSERT_TRUE(ExtractSevenZipLibrary("EXEFILE", "S7ZDLL", folder + "\\7za.dll"));
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(Utf8ToWide(folder).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr) << "no access list: everyone may enter";
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  std::vector<unsigned char> user(256);
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size));
  CloseHandle(token);
  const PSID userSid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  unsigned char system[SECURITY_MAX_SID_SIZE];
  DWORD systemSize = sizeof system;
  ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &systemSize));
  bool userAdmitted = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    const bool known = EqualSid(sid, userSid) || EqualSid(sid, system);
    EXPECT_TRUE(known) << "access list entry " << i << " admits someone else";
    userAdmitted = userAdmitted || EqualSid(sid, userSid);
  }
  EXPECT_TRUE(userAdmitted);
  LocalFree(sd);
}

// What others may have put where the copy goes, and a copy changed between
// its writing and its hold: refused, nothing of theirs loaded or overwritten.
TEST_F(LibraryCopy, RefusedWhereSomeoneElseCameFirst) {
  int held = 0;
  const auto count = [&] { ++held; };
  const std::string existing = root_ + "{C}";
  fs::create_directories(fs::u8path(existing));
  EXPECT_FALSE(ExtractSevenZipLibrary("EXEFILE", "S7ZDLL", existing + "\\7za.dll", count));
  EXPECT_FALSE(fs::exists(fs::u8path(existing + "\\7za.dll")));
  { std::ofstream(fs::u8path(existing + "\\7za.dll")) << "theirs"; }
  EXPECT_FALSE(ExtractSevenZipLibrary("EXEFILE", "S7ZDLL", existing + "\\7za.dll", count));
  EXPECT_EQ(Read(existing + "\\7za.dll"), "theirs");

  // Another process of the same user changes the copy after it is written.
  SevenZipCopyWrittenHook = [](const std::string& path) {
    HANDLE f = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(f, "MZ!", 3, &written, nullptr);
    CloseHandle(f);
  };
  const std::string changed = root_ + "{D}";
  EXPECT_FALSE(ExtractSevenZipLibrary("EXEFILE", "S7ZDLL", changed + "\\7za.dll", count));
  EXPECT_FALSE(fs::exists(fs::u8path(changed)));
  EXPECT_EQ(held, 0);
}
#endif

}  // namespace
}  // namespace ashveil
