// Where the Windows program's libraries come from: system libraries from the
// system folder only, and after the start's restriction no library by name
// from the program's own folder, where anyone may have left one.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "ScratchFiles.h"
#include "UFileUtils.h"
#include "USystemLibrary_win.h"

namespace ashveil {
namespace {

std::wstring FolderOf(HMODULE m) {
  wchar_t path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameW(m, path, MAX_PATH);
  std::wstring p(path, n);
  return p.substr(0, p.find_last_of(L"\\/"));
}

std::wstring Lower(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(towlower(c));
  return s;
}

TEST(LibrarySearch, SystemLibrariesComeFromTheSystemFolder) {
  wchar_t system[MAX_PATH] = {};
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
  for (const wchar_t* name : {L"version.dll", L"shcore.dll"}) {
    HMODULE m = LoadSystemLibrary(name);
    ASSERT_NE(m, nullptr) << WideToUtf8(name);
    EXPECT_EQ(Lower(FolderOf(m)), Lower(system)) << WideToUtf8(name);
  }
  EXPECT_NE(SystemProc<void (*)()>(L"version.dll", "GetFileVersionInfoSizeW"), nullptr);
  EXPECT_EQ(SystemProc<void (*)()>(L"version.dll", "NoSuchFunction"), nullptr);
  EXPECT_EQ(SystemProc<void (*)()>(L"no_such_library.dll", "GetFileVersionInfoSizeW"), nullptr);
}

// The fake library lies beside this test program, as a planted DLL lies
// beside Ashveil.exe in a download folder.
TEST(LibrarySearch, NothingByNameFromTheProgramFolderOnceRestricted) {
  const std::string fake = testing_scratch::EnvPath("SEVENZIP_FAKE_NONE");
  const std::wstring name = Utf8ToWide(ExtractFileName(fake));
  ASSERT_EQ(Lower(Utf8ToWide(ExtractFilePath(fake))), Lower(FolderOf(nullptr) + L"\\"))
      << "the fake library must lie beside the test program";
  EXPECT_EQ(LoadSystemLibrary(name.c_str()), nullptr);

  // By the usual search it is found there...
  HMODULE m = LoadLibraryW(name.c_str());
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(FreeLibrary(m));
  ASSERT_EQ(GetModuleHandleW(name.c_str()), nullptr);
  // ...and no more once the program has restricted the search.
  RestrictLibrarySearch();
  EXPECT_EQ(LoadLibraryW(name.c_str()), nullptr);
  EXPECT_EQ(LoadLibraryExW(name.c_str(), nullptr, 0), nullptr);
  // System libraries and libraries named by full path still load.
  EXPECT_NE(LoadLibraryW(L"version.dll"), nullptr);
  HMODULE full = LoadLibraryW(Utf8ToWide(fake).c_str());
  EXPECT_NE(full, nullptr);
  if (full) FreeLibrary(full);
}

}  // namespace
}  // namespace ashveil
