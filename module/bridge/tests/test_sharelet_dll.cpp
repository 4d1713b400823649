// Loads the real ShareletDll.dll the way the game's scripts do and checks what
// its entry points leave in the log.
#include <windows.h>

#include "PipeTestHelpers_win.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

namespace {


}  // namespace

TEST(ShareletDll, EntryPointsLogAttachCallAndDetach) {
  // The module logs into the host's current folder: give it a clean one.
  const std::wstring folder = SelfFolder() + L"dll_test_run";
  CreateDirectoryW(folder.c_str(), nullptr);
  DeleteFileW((folder + L"\\Sharelet.txt").c_str());
  wchar_t previous[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, previous);
  ASSERT_TRUE(SetCurrentDirectoryW(folder.c_str()));

  HMODULE dll = LoadLibraryW((SelfFolder() + L"ShareletDll.dll").c_str());
  ASSERT_NE(dll, nullptr) << GetLastError();
  auto init =
      reinterpret_cast<void(__cdecl*)()>(reinterpret_cast<void*>(GetProcAddress(dll, "initSharelet")));
  ASSERT_NE(init, nullptr);
  init();
  EXPECT_EQ(GetProcAddress(dll, "_initSharelet"), nullptr);
  EXPECT_EQ(GetProcAddress(dll, "LogPrintf"), nullptr);
  ASSERT_TRUE(FreeLibrary(dll));
  // Started threads run the module's code: it stays loaded until the process ends.
  EXPECT_EQ(GetModuleHandleW(L"ShareletDll.dll"), dll);
  SetCurrentDirectoryW(previous);

  std::string text;
  if (FILE* file = _wfopen((folder + L"\\Sharelet.txt").c_str(), L"rb")) {
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), file)) > 0) text.append(chunk, n);
    std::fclose(file);
  }
  // Text mode turns every line feed into CR LF, also the one after the
  // message's own CR. The module's threads add their lines in between.
  const std::string stamp = R"(\[\d{4}:\d{2}:\d{2}:\d{2} - \d{2}\.\d{2}\.\d{4}\] )";
  std::regex expected(stamp + R"(\[Main\] \r\n\r\n\r\n)" + stamp + R"(\[Main\] Dll Attach\r\r\n)" + stamp +
                      R"(\[Main\] \+initSharelet\r\n)" + stamp +
                      R"(\[Main\] VERSION: 'Sharelet 1\.2\.5 Dec 19 2014 19:57:43'\r\n)" + stamp +
                      R"(\[Main\] GAME: WorldOfTanks\r\n[\s\S]*)" + stamp +
                      R"(\[Main\] -initSharelet\r\n[\s\S]*)");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
  EXPECT_EQ(text.find("Dll Detach"), std::string::npos) << text;
}
