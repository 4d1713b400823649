// Stands in for the game's scripts in the channel tests: a separate process that
// opens the module's two pipes the way the scripts do.
//
//   sharelet_pipe_peer session <in> <out> <result file> <reply bytes> <hex packet>...
//     Opens <in> for writing and <out> for reading (waiting up to 20 s for
//     them to appear), writes all packets back to back in one write, reads
//     <reply bytes> bytes of replies, writes them as hex to <result file>,
//     closes both and exits 0. Exit codes 2-5 name the step that failed.
//   sharelet_pipe_peer probe <pipe>
//     Tries once to open <pipe> for writing. Exits 0 if that worked, else with
//     the error code.
#include <windows.h>

#include "PipeTestHelpers_win.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {


std::vector<unsigned char> FromHex(const wchar_t* hex) {
  std::vector<unsigned char> out;
  for (const wchar_t* p = hex; p[0] && p[1]; p += 2) {
    wchar_t pair[3] = {p[0], p[1], 0};
    out.push_back(static_cast<unsigned char>(wcstoul(pair, nullptr, 16)));
  }
  return out;
}

int Session(int argc, wchar_t** argv) {
  if (argc < 6) return 1;
  HANDLE in = OpenPipe(argv[2], GENERIC_WRITE);
  if (in == INVALID_HANDLE_VALUE) return 2;
  HANDLE out = OpenPipe(argv[3], GENERIC_READ);
  if (out == INVALID_HANDLE_VALUE) return 3;

  std::vector<unsigned char> all;
  for (int i = 6; i < argc; ++i) {
    std::vector<unsigned char> packet = FromHex(argv[i]);
    all.insert(all.end(), packet.begin(), packet.end());
  }
  DWORD written = 0;
  if (!all.empty() && (!WriteFile(in, all.data(), static_cast<DWORD>(all.size()), &written, nullptr) ||
                       written != all.size())) {
    return 4;
  }

  const DWORD want = wcstoul(argv[5], nullptr, 10);
  std::vector<unsigned char> replies(want);
  DWORD got = 0;
  while (got < want) {
    DWORD n = 0;
    if (!ReadFile(out, replies.data() + got, want - got, &n, nullptr)) return 5;
    got += n;
  }
  FILE* result = _wfopen(argv[4], L"wb");
  if (!result) return 6;
  for (DWORD i = 0; i < got; ++i) std::fprintf(result, i ? " %02X" : "%02X", replies[i]);
  std::fclose(result);
  CloseHandle(in);
  CloseHandle(out);
  return 0;
}

int Probe(int argc, wchar_t** argv) {
  if (argc < 3) return 1;
  HANDLE h = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
  CloseHandle(h);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 2 && std::wstring(argv[1]) == L"session") return Session(argc, argv);
  if (argc >= 2 && std::wstring(argv[1]) == L"probe") return Probe(argc, argv);
  return 1;
}
