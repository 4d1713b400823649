// Test client of the HTTP client: sends one request with SendGetRequest or
// SendPostRequest and writes the response to "response.bin" in the current
// folder, so a driver script can check what a local server received, what came
// back and what the log says. Exit code 0 when the request returned true, 1
// when it returned false, 2 for a usage error.
//
//   http_test_client [--fail STEP] get|post|post-nomem URL [FORM]
//
// URL may be given as "hex:" followed by the bytes in hex, for bytes that a
// command line cannot carry. FORM names one of the forms below. --fail makes
// one WinHTTP step fail with error 12004 (see kSteps). Every run counts the
// WinHTTP handles opened and closed into "handles.txt" and the secure
// protocols asked for into "protocols.txt".
#include <windows.h>

#include <winhttp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "HttpClient.h"
#include "Log.h"
#include "WinHttpApi.h"

namespace {

// Same pattern as the driver's: every byte value, zeros included.
std::vector<unsigned char> PatternBytes(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>((i * 7 + 3) & 0xFF);
  return bytes;
}

bool DecodeUrl(const char* arg, std::string& url) {
  if (std::strncmp(arg, "hex:", 4) != 0) {
    url = arg;
    return true;
  }
  const char* hex = arg + 4;
  const std::size_t length = std::strlen(hex);
  if (length % 2 != 0) return false;
  for (std::size_t i = 0; i < length; i += 2) {
    char pair[3] = {hex[i], hex[i + 1], '\0'};
    char* end = nullptr;
    const long value = std::strtol(pair, &end, 16);
    if (*end != '\0') return false;
    url += static_cast<char>(value);
  }
  return true;
}

void* FailingRealloc(void*, std::size_t) {
  return nullptr;
}

constexpr DWORD kInjectedError = 12004;  // ERROR_WINHTTP_INTERNAL_ERROR
WinHttpApi g_api;
int g_opened = 0;
int g_closed = 0;
int g_reads = 0;

HINTERNET Counted(HINTERNET handle) {
  if (handle) ++g_opened;
  return handle;
}

HINTERNET WINAPI CountingOpen(LPCWSTR agent, DWORD access, LPCWSTR proxy, LPCWSTR bypass, DWORD flags) {
  return Counted(WinHttpRealApi().Open(agent, access, proxy, bypass, flags));
}
HINTERNET WINAPI CountingConnect(HINTERNET session, LPCWSTR host, INTERNET_PORT port, DWORD reserved) {
  return Counted(WinHttpRealApi().Connect(session, host, port, reserved));
}
HINTERNET WINAPI CountingOpenRequest(HINTERNET connection, LPCWSTR verb, LPCWSTR object, LPCWSTR version,
                                     LPCWSTR referrer, LPCWSTR* types, DWORD flags) {
  return Counted(WinHttpRealApi().OpenRequest(connection, verb, object, version, referrer, types, flags));
}
WINBOOL WINAPI CountingClose(HINTERNET handle) {
  ++g_closed;
  return WinHttpRealApi().CloseHandle(handle);
}

template <typename T>
T Fail(T result) {
  SetLastError(kInjectedError);
  return result;
}
WINBOOL WINAPI FailCrackUrl(LPCWSTR, DWORD, DWORD, LPURL_COMPONENTS) {
  return Fail(FALSE);
}
HINTERNET WINAPI FailOpen(LPCWSTR, DWORD, LPCWSTR, LPCWSTR, DWORD) {
  return Fail<HINTERNET>(nullptr);
}
HINTERNET WINAPI FailConnect(HINTERNET, LPCWSTR, INTERNET_PORT, DWORD) {
  return Fail<HINTERNET>(nullptr);
}
HINTERNET WINAPI FailOpenRequest(HINTERNET, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR*, DWORD) {
  return Fail<HINTERNET>(nullptr);
}
WINBOOL WINAPI FailSetTimeouts(HINTERNET, int, int, int, int) {
  return Fail(FALSE);
}
// Every WinHttpSetOption goes through here: the secure protocols asked for
// are written to "protocols.txt", and --fail may refuse one option.
enum class OptionFailure { None, SecurityFlags, DisableRedirects, Tls13, SecureProtocols };
OptionFailure g_optionFailure = OptionFailure::None;
std::string g_protocols;

WINBOOL WINAPI RecordingSetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD length) {
  if (option == WINHTTP_OPTION_SECURE_PROTOCOLS) {
    const DWORD value = length == sizeof(DWORD) ? *static_cast<DWORD*>(buffer) : 0;
    char text[32];
    std::snprintf(text, sizeof(text), "0x%lx\n", static_cast<unsigned long>(value));
    g_protocols += text;
    // Windows 7 refuses a set that holds a flag it does not know.
    if (g_optionFailure == OptionFailure::SecureProtocols ||
        (g_optionFailure == OptionFailure::Tls13 && (value & 0x2000)))
      return Fail(FALSE);
  }
  if (option == WINHTTP_OPTION_SECURITY_FLAGS && g_optionFailure == OptionFailure::SecurityFlags)
    return Fail(FALSE);
  if (option == WINHTTP_OPTION_DISABLE_FEATURE && g_optionFailure == OptionFailure::DisableRedirects)
    return Fail(FALSE);
  return WinHttpRealApi().SetOption(handle, option, buffer, length);
}
WINBOOL WINAPI FailAddRequestHeaders(HINTERNET, LPCWSTR, DWORD, DWORD) {
  return Fail(FALSE);
}
WINBOOL WINAPI FailSendRequest(HINTERNET, LPCWSTR, DWORD, LPVOID, DWORD, DWORD, DWORD_PTR) {
  return Fail(FALSE);
}
WINBOOL WINAPI FailWriteData(HINTERNET, LPCVOID, DWORD, LPDWORD) {
  return Fail(FALSE);
}
WINBOOL WINAPI FailReceiveResponse(HINTERNET, LPVOID) {
  return Fail(FALSE);
}
WINBOOL WINAPI FailQueryHeaders(HINTERNET, DWORD, LPCWSTR, LPVOID, LPDWORD, LPDWORD) {
  return Fail(FALSE);
}
WINBOOL WINAPI FailQueryDataAvailable(HINTERNET, LPDWORD) {
  return Fail(FALSE);
}
WINBOOL WINAPI FailReadData(HINTERNET, LPVOID, DWORD, LPDWORD) {
  return Fail(FALSE);
}
// The second read fails, after the first piece has been appended.
WINBOOL WINAPI FailSecondReadData(HINTERNET request, LPVOID buffer, DWORD size, LPDWORD read) {
  if (++g_reads == 2) return Fail(FALSE);
  return WinHttpRealApi().ReadData(request, buffer, size, read);
}

bool InjectFailure(const std::string& step) {
  if (step == "crack")
    g_api.CrackUrl = FailCrackUrl;
  else if (step == "open")
    g_api.Open = FailOpen;
  else if (step == "connect")
    g_api.Connect = FailConnect;
  else if (step == "open-request")
    g_api.OpenRequest = FailOpenRequest;
  else if (step == "timeouts")
    g_api.SetTimeouts = FailSetTimeouts;
  else if (step == "security-flags")
    g_optionFailure = OptionFailure::SecurityFlags;
  else if (step == "disable-redirects")
    g_optionFailure = OptionFailure::DisableRedirects;
  else if (step == "tls13")
    g_optionFailure = OptionFailure::Tls13;
  else if (step == "secure-protocols")
    g_optionFailure = OptionFailure::SecureProtocols;
  else if (step == "add-headers")
    g_api.AddRequestHeaders = FailAddRequestHeaders;
  else if (step == "send")
    g_api.SendRequest = FailSendRequest;
  else if (step == "write")
    g_api.WriteData = FailWriteData;
  else if (step == "receive")
    g_api.ReceiveResponse = FailReceiveResponse;
  else if (step == "query-headers")
    g_api.QueryHeaders = FailQueryHeaders;
  else if (step == "data-available")
    g_api.QueryDataAvailable = FailQueryDataAvailable;
  else if (step == "read")
    g_api.ReadData = FailReadData;
  else if (step == "second-read")
    g_api.ReadData = FailSecondReadData;
  else
    return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  g_api = WinHttpRealApi();
  g_api.Open = CountingOpen;
  g_api.Connect = CountingConnect;
  g_api.OpenRequest = CountingOpenRequest;
  g_api.CloseHandle = CountingClose;
  g_api.SetOption = RecordingSetOption;
  if (argc > 2 && std::strcmp(argv[1], "--fail") == 0) {
    if (!InjectFailure(argv[2])) {
      std::fprintf(stderr, "unknown step %s\n", argv[2]);
      return 2;
    }
    argv += 2;
    argc -= 2;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: http_test_client [--fail STEP] get|post|post-nomem URL [FORM]\n");
    return 2;
  }
  HttpClient_SetWinHttpApiForTest(&g_api);
  LogInit();
  const std::string mode = argv[1];
  std::string url;
  if (!DecodeUrl(argv[2], url)) {
    std::fprintf(stderr, "bad hex URL\n");
    return 2;
  }
  const std::string formName = argc > 3 ? argv[3] : "example";

  static const unsigned char kAbc[] = {'A', 'B', 'C'};
  const std::vector<unsigned char> pattern = PatternBytes(20000);
  std::vector<FormField> form;
  if (formName == "example") {
    form.push_back({"message", "Hi", nullptr, nullptr, nullptr, 0});
    form.push_back({"source", "", "photo.jpg", "image/jpeg", kAbc, 3});
  } else if (formName == "emptyvalue") {
    form.push_back({"message", "", nullptr, nullptr, nullptr, 0});
  } else if (formName == "binary") {
    form.push_back(
        {"photo", "", "photo.jpg", "image/jpeg", pattern.data(), static_cast<std::uint32_t>(pattern.size())});
  } else if (formName == "mixed") {
    form.push_back({"message", "Hello, world", nullptr, nullptr, nullptr, 0});
    form.push_back({"source", "", "photo.jpg", "image/jpeg", pattern.data(), 5000});
    form.push_back({"empty", "", "empty.bin", "application/octet-stream", nullptr, 0});
  } else if (formName != "none") {
    std::fprintf(stderr, "unknown form %s\n", formName.c_str());
    return 2;
  }

  std::string response = "left over from before";
  bool result = false;
  if (mode == "get") {
    result = SendGetRequest(url.c_str(), response);
  } else if (mode == "post" || mode == "post-nomem") {
    if (mode == "post-nomem") ByteBuffer_SetReallocForTest(FailingRealloc);
    result = SendPostRequest(url.c_str(), form.data(), form.size(), response);
    ByteBuffer_SetReallocForTest(nullptr);
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }

  if (std::FILE* out = std::fopen("handles.txt", "w")) {
    std::fprintf(out, "opened=%d closed=%d\n", g_opened, g_closed);
    std::fclose(out);
  }
  if (std::FILE* out = std::fopen("protocols.txt", "wb")) {
    std::fputs(g_protocols.c_str(), out);
    std::fclose(out);
  }
  if (std::FILE* out = std::fopen("response.bin", "wb")) {
    std::fwrite(response.data(), 1, response.size(), out);
    std::fclose(out);
  }
  return result ? 0 : 1;
}
