// Plays the game for the module's end-to-end tests: a process that loads
// ShareletDll.dll from its own folder, calls initSharelet and then talks to
// the module's pipes from inside the same process, as the game's scripts do.
// Copied under the game's executable names so the module's game detection
// sees what it would see in the game.
//
//   sharelet_host [options] [hex packet ...]
//     --runtime=NAME     load this C runtime first (the game's own: MSVCR110.dll, MSVCR90.dll)
//     --init-twice       call initSharelet a second time
//     --free-after-init  FreeLibrary the module right after initSharelet
//     --replies=N        read N reply bytes after sending the packets
//     --result=FILE      write the replies as hex (and the pipe's descriptor) there
//     --exit-via-runtime end through the runtime's exit(0), which runs its exit list
//     --crash=KIND       after initSharelet: write0 (write to address 0) or raise (code E0424242)
//     --hold-log         before the crash, another thread holds Sharelet.txt open as a log line does
//     --relay            copy standard input to the inbound pipe and the outbound pipe to standard
//                        output, as bytes, until standard input ends (a driver outside Wine speaks)
// Exit codes: 0 done, 10+ a step failed (see the code).
#include <windows.h>

#include "PipeTestHelpers_win.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> FromHex(const std::wstring& hex) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    wchar_t pair[3] = {hex[i], hex[i + 1], 0};
    out.push_back(static_cast<unsigned char>(wcstoul(pair, nullptr, 16)));
  }
  return out;
}

// The access list of a pipe, as SDDL text ("?" when it cannot be read).
std::string PipeAcl(HANDLE pipe) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                      &sd) != ERROR_SUCCESS) {
    return "?";
  }
  char* text = nullptr;
  std::string result = "?";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorA(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                           &text, nullptr)) {
    result = text;
    LocalFree(text);
  }
  LocalFree(sd);
  return result;
}

std::string UserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "?";
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size ? size : 1);
  std::string result = "?";
  char* sid = nullptr;
  if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
      ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
    result = sid;
    LocalFree(sid);
  }
  CloseHandle(token);
  return result;
}

std::string LogText() {
  FILE* f = _wfopen(L"Sharelet.txt", L"rb");
  if (!f) return std::string();
  std::string text;
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0) text.append(chunk, n);
  std::fclose(f);
  return text;
}

// Waits up to 10 s until the module's log holds every one of the texts.
void WaitForLog(std::initializer_list<const char*> texts) {
  for (int i = 0; i < 1000; ++i) {
    const std::string log = LogText();
    bool all = true;
    for (const char* t : texts) all = all && log.find(t) != std::string::npos;
    if (all) return;
    Sleep(10);
  }
}

// Opens the log the way the module's log line does (C runtime, "at+") and
// keeps it open for the rest of the process.
DWORD WINAPI HoldLog(LPVOID opened) {
  FILE* log = _wfopen(L"Sharelet.txt", L"at+");
  if (log) SetEvent(opened);
  Sleep(INFINITE);
  return 0;
}

bool WriteAll(HANDLE to, const unsigned char* bytes, DWORD size) {
  while (size > 0) {
    DWORD n = 0;
    if (!WriteFile(to, bytes, size, &n, nullptr) || n == 0) return false;
    bytes += n;
    size -= n;
  }
  return true;
}

DWORD WINAPI RelayReplies(LPVOID pipe) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  unsigned char chunk[4096];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(pipe, chunk, sizeof(chunk), &n, nullptr) || n == 0) return 0;
    if (!WriteAll(out, chunk, n)) return 0;
  }
}

// The whole conversation through this process's standard handles; the module
// sees one peer that keeps both pipes open until its input ends.
int Relay() {
  HANDLE in = OpenPipe(L"\\\\.\\pipe\\ShareletPipeIn6664", GENERIC_WRITE);
  if (in == INVALID_HANDLE_VALUE) return 14;
  HANDLE out = OpenPipe(L"\\\\.\\pipe\\ShareletPipeOut6664", GENERIC_READ);
  if (out == INVALID_HANDLE_VALUE) return 15;
  HANDLE replies = CreateThread(nullptr, 0, RelayReplies, out, 0, nullptr);
  if (!replies) return 22;
  CloseHandle(replies);
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  unsigned char chunk[4096];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(input, chunk, sizeof(chunk), &n, nullptr) || n == 0) break;
    if (!WriteAll(in, chunk, n)) return 16;
  }
  CloseHandle(in);
  // As after the packets of a command line: let the reader log its end first.
  WaitForLog({"StreamRead Read failed"});
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring runtime, result, crash;
  bool initTwice = false, freeAfterInit = false, exitViaRuntime = false, holdLog = false, relay = false;
  DWORD replies = 0;
  std::vector<unsigned char> stream;
  for (int i = 1; i < argc; ++i) {
    std::wstring a = argv[i];
    auto value = [&](const wchar_t* name) {
      std::wstring prefix = std::wstring(name) + L"=";
      return a.compare(0, prefix.size(), prefix) == 0 ? a.substr(prefix.size()) : std::wstring();
    };
    if (!value(L"--runtime").empty()) {
      runtime = value(L"--runtime");
    } else if (!value(L"--result").empty()) {
      result = value(L"--result");
    } else if (!value(L"--replies").empty()) {
      replies = wcstoul(value(L"--replies").c_str(), nullptr, 10);
    } else if (!value(L"--crash").empty()) {
      crash = value(L"--crash");
    } else if (a == L"--init-twice") {
      initTwice = true;
    } else if (a == L"--free-after-init") {
      freeAfterInit = true;
    } else if (a == L"--relay") {
      relay = true;
    } else if (a == L"--hold-log") {
      holdLog = true;
    } else if (a == L"--exit-via-runtime") {
      exitViaRuntime = true;
    } else {
      std::vector<unsigned char> p = FromHex(a);
      stream.insert(stream.end(), p.begin(), p.end());
    }
  }

  HMODULE crt = nullptr;
  if (!runtime.empty() && !(crt = LoadLibraryW(runtime.c_str()))) return 10;
  HMODULE dll = LoadLibraryW((SelfFolder() + L"ShareletDll.dll").c_str());
  if (!dll) return 11;
  auto init =
      reinterpret_cast<void(__cdecl*)()>(reinterpret_cast<void*>(GetProcAddress(dll, "initSharelet")));
  if (!init) return 12;
  init();
  if (initTwice) init();
  if (freeAfterInit) {
    FreeLibrary(dll);
    // Pinned: still there, its threads still running.
    if (!GetModuleHandleW(L"ShareletDll.dll")) return 13;
  }

  // The module's three threads log their start; a crash report written while
  // they do would have their lines in between, as it would in the game.
  if (!crash.empty()) {
    WaitForLog({"ProcessThread: enter", "ReaderThread thread started", "WriterThread thread started"});
  }
  if (holdLog) {
    HANDLE opened = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!opened || !CreateThread(nullptr, 0, HoldLog, opened, 0, nullptr)) return 20;
    if (WaitForSingleObject(opened, 10000) != WAIT_OBJECT_0) return 21;
  }
  if (crash == L"write0") {
    *static_cast<volatile int*>(nullptr) = 1;
  } else if (crash == L"raise") {
    RaiseException(0xE0424242, 0, 0, nullptr);
  }

  if (relay) return Relay();
  if (!stream.empty() || replies) {
    HANDLE in = OpenPipe(L"\\\\.\\pipe\\ShareletPipeIn6664", GENERIC_WRITE | READ_CONTROL);
    if (in == INVALID_HANDLE_VALUE) return 14;
    HANDLE out = OpenPipe(L"\\\\.\\pipe\\ShareletPipeOut6664", GENERIC_READ | READ_CONTROL);
    if (out == INVALID_HANDLE_VALUE) return 15;
    DWORD written = 0;
    if (!stream.empty() &&
        (!WriteFile(in, stream.data(), static_cast<DWORD>(stream.size()), &written, nullptr) ||
         written != stream.size())) {
      return 16;
    }
    std::vector<unsigned char> got(replies);
    DWORD have = 0;
    while (have < replies) {
      DWORD n = 0;
      if (!ReadFile(out, got.data() + have, replies - have, &n, nullptr)) return 17;
      have += n;
    }
    if (!result.empty()) {
      FILE* f = _wfopen(result.c_str(), L"wb");
      if (!f) return 18;
      for (DWORD i = 0; i < have; ++i) std::fprintf(f, i ? " %02X" : "%02X", got[i]);
      std::fprintf(f, "\nuser %s\nin %s\nout %s\n", UserSid().c_str(), PipeAcl(in).c_str(),
                   PipeAcl(out).c_str());
      std::fclose(f);
    }
    CloseHandle(in);
    CloseHandle(out);
    // The reader notices the closed pipe and logs it. Ending the process while
    // it writes that line would kill it holding the log's lock, and the
    // module's detach line could never be written.
    WaitForLog({"StreamRead Read failed"});
  }

  if (exitViaRuntime && crt) {
    auto crtExit =
        reinterpret_cast<void(__cdecl*)(int)>(reinterpret_cast<void*>(GetProcAddress(crt, "exit")));
    if (!crtExit) return 19;
    crtExit(0);
  }
  return 0;
}
