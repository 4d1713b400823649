#include <windows.h>

#include <winhttp.h>

#include <atomic>
#include <memory>
#include <new>

#include "HttpClient.h"
#include "Log.h"
#include "SystemDll_win.h"
#include "WinHttpApi.h"

// Older MinGW headers lack the TLS 1.3 flag; the value is WinHTTP's own.
#ifndef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
#define WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3 0x00002000
#endif

namespace {

// WINHTTP.dll is no known DLL: it is taken from the system folder while the
// module runs (SystemDll_win.h), never imported. All of its functions, or
// none (then every request fails with one log line).
WinHttpApi ResolveWinHttp() {
  WinHttpApi api = {};
  HMODULE dll = SystemDll_Load(L"winhttp.dll");
  if (!dll) return api;
#define ASHVEIL_WINHTTP(field, fn) api.field = SystemDll_Proc<decltype(&::fn)>(dll, #fn)
  ASHVEIL_WINHTTP(CrackUrl, WinHttpCrackUrl);
  ASHVEIL_WINHTTP(Open, WinHttpOpen);
  ASHVEIL_WINHTTP(Connect, WinHttpConnect);
  ASHVEIL_WINHTTP(OpenRequest, WinHttpOpenRequest);
  ASHVEIL_WINHTTP(SetTimeouts, WinHttpSetTimeouts);
  ASHVEIL_WINHTTP(SetOption, WinHttpSetOption);
  ASHVEIL_WINHTTP(AddRequestHeaders, WinHttpAddRequestHeaders);
  ASHVEIL_WINHTTP(SendRequest, WinHttpSendRequest);
  ASHVEIL_WINHTTP(WriteData, WinHttpWriteData);
  ASHVEIL_WINHTTP(ReceiveResponse, WinHttpReceiveResponse);
  ASHVEIL_WINHTTP(QueryHeaders, WinHttpQueryHeaders);
  ASHVEIL_WINHTTP(QueryDataAvailable, WinHttpQueryDataAvailable);
  ASHVEIL_WINHTTP(ReadData, WinHttpReadData);
  ASHVEIL_WINHTTP(CloseHandle, WinHttpCloseHandle);
#undef ASHVEIL_WINHTTP
  const bool complete = api.CrackUrl && api.Open && api.Connect && api.OpenRequest && api.SetTimeouts &&
                        api.SetOption && api.AddRequestHeaders && api.SendRequest && api.WriteData &&
                        api.ReceiveResponse && api.QueryHeaders && api.QueryDataAvailable && api.ReadData &&
                        api.CloseHandle;
  return complete ? api : WinHttpApi{};
}

const WinHttpApi& RealApi() {
  static const WinHttpApi api = ResolveWinHttp();
  return api;
}

std::atomic<const WinHttpApi*> g_api{nullptr};

const WinHttpApi& Api() {
  const WinHttpApi* api = g_api.load();
  return api ? *api : RealApi();
}

constexpr const char* kRequestFn = "SendRequestInternal";
constexpr const char* kReadFn = "ReadServerResponse";

int LastError() {
  return static_cast<int>(GetLastError());
}

// Owner of one WinHTTP handle; closes it once. Move-only.
class CWinHttpHandle {
 public:
  CWinHttpHandle() = default;
  explicit CWinHttpHandle(HINTERNET handle) : m_handle(handle) {}
  CWinHttpHandle(const CWinHttpHandle&) = delete;
  CWinHttpHandle& operator=(const CWinHttpHandle&) = delete;
  CWinHttpHandle(CWinHttpHandle&& other) noexcept : m_handle(other.m_handle) { other.m_handle = nullptr; }
  CWinHttpHandle& operator=(CWinHttpHandle&& other) noexcept {
    if (this != &other) {
      Close();
      m_handle = other.m_handle;
      other.m_handle = nullptr;
    }
    return *this;
  }
  ~CWinHttpHandle() { Close(); }

  HINTERNET Get() const { return m_handle; }
  explicit operator bool() const { return m_handle != nullptr; }
  void Close() {
    if (m_handle) {
      Api().CloseHandle(m_handle);
      m_handle = nullptr;
    }
  }

 private:
  HINTERNET m_handle = nullptr;
};

// The handles of one request, closed request first, then connection, then
// session.
struct RequestHandles {
  CWinHttpHandle session;
  CWinHttpHandle connection;
  CWinHttpHandle request;

  void CloseAll() {
    request.Close();
    connection.Close();
    session.Close();
  }
};

// Windows 7's WinHTTP offers only TLS 1.0 unless asked, and the social
// networks refuse it. A system that does not know TLS 1.3 refuses the whole
// set, so 1.2 alone is asked next; if even that is refused the system's own
// choice stays and the handshake decides.
void AskForModernTls(HINTERNET session) {
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (Api().SetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols))) return;
  protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
  Api().SetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols));
}

// Steps 1..15 of a request; every failure logs its own line and returns false.
bool RunRequest(bool isPost, const char* url, const FormField* fields, std::size_t fieldCount,
                std::string& response, RequestHandles& handles) {
  const std::wstring wideUrl = UrlToWide(url);

  wchar_t host[kUrlHostRoom] = {};
  // The path room is large; take it from the heap without throwing.
  std::unique_ptr<wchar_t[]> path(new (std::nothrow) wchar_t[kUrlPathRoom]);
  if (!path) {
    LogPrintf("[VKontakte] %s: WinHttpCrackUrl failed: GLE=%d\n", kRequestFn,
              static_cast<int>(ERROR_NOT_ENOUGH_MEMORY));
    return false;
  }
  path[0] = L'\0';

  URL_COMPONENTS parts = {};
  parts.dwStructSize = sizeof(parts);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.lpszHostName = host;
  parts.dwHostNameLength = static_cast<DWORD>(kUrlHostRoom);
  parts.lpszUrlPath = path.get();
  parts.dwUrlPathLength = static_cast<DWORD>(kUrlPathRoom);
  // No extra-information room: the query stays on the path.
  if (!Api().CrackUrl(wideUrl.c_str(), 0, 0, &parts)) {
    LogPrintf("[VKontakte] %s: WinHttpCrackUrl failed: GLE=%d\n", kRequestFn, LastError());
    return false;
  }
  LogPrintf("[VKontakte] %s: WinHttpCrackUrl results: host='%ls'\n", kRequestFn, host);
  const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

  handles.session = CWinHttpHandle(Api().Open(L"MyWinHttpClient", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                              WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!handles.session) {
    LogPrintf("[VKontakte] %s: Failed to open WinHTTP session: GLE=%d\n", kRequestFn, LastError());
    return false;
  }
  if (secure) AskForModernTls(handles.session.Get());

  handles.connection = CWinHttpHandle(Api().Connect(handles.session.Get(), host, parts.nPort, 0));
  if (!handles.connection) {
    LogPrintf("[VKontakte] %s: Failed to connect to server: GLE=%d\n", kRequestFn, LastError());
    return false;
  }

  const std::wstring shown = RequestTargetForLog(path.get());
  LogPrintf("[VKontakte] %s: FULL strRequest='%ls'\n", kRequestFn, shown.c_str());

  DWORD flags = WINHTTP_FLAG_REFRESH;
  if (secure) flags |= WINHTTP_FLAG_SECURE;
  handles.request =
      CWinHttpHandle(Api().OpenRequest(handles.connection.Get(), isPost ? L"POST" : L"GET", path.get(),
                                       nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!handles.request) {
    LogPrintf("[VKontakte] %s: Failed to open request: GLE=%d\n", kRequestFn, LastError());
    return false;
  }
  HINTERNET request = handles.request.Get();

  const int timeout = static_cast<int>(kHttpTimeoutMs);
  if (!Api().SetTimeouts(request, timeout, timeout, timeout, timeout)) {
    LogPrintf("[VKontakte] %s: WinHttpSetTimeouts failed: GLE=%d\n", kRequestFn, LastError());
    return false;
  }

  // Only the answer of the server asked counts: a redirect is reported with
  // its own status instead of being followed to an answer of another address.
  DWORD disabled = WINHTTP_DISABLE_REDIRECTS;
  if (!Api().SetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof(disabled))) {
    LogPrintf("[VKontakte] %s: WinHttpSetOption failed: GLE=%d\n", kRequestFn, LastError());
    return false;
  }

  if (secure) {
    // No certificate error is ever ignored; WinHTTP's checks stay in force.
    DWORD securityFlags = 0;
    Api().SetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &securityFlags, sizeof(securityFlags));
  }

  ByteBuffer body;
  if (isPost) {
    if (!Api().AddRequestHeaders(request,
                                 L"Content-Type: multipart/form-data; boundary=AbA8BEEAz0184B2237E14",
                                 static_cast<DWORD>(-1), WINHTTP_ADDREQ_FLAG_ADD)) {
      LogPrintf("[VKontakte] VKontaktePicturePostFromMemory: WinHttpAddRequestHeaders failed: GLE=%d\n",
                LastError());
      return false;
    }
    if (!BuildMultipartBody(body, fields, fieldCount)) {
      // A body that lost part of itself must not be sent as if it were whole.
      LogPrintf("[VKontakte] %s: BuildMultipartBody failed: out of memory\n", kRequestFn);
      return false;
    }
  }

  if (!Api().SendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, body.size,
                         0)) {
    LogPrintf("[VKontakte] %s: WinHttpSendRequest failed: GLE=%d\n", kRequestFn, LastError());
    return false;
  }

  if (isPost) {
    DWORD written = 0;
    if (!Api().WriteData(request, body.data, body.size, &written)) {
      LogPrintf("[VKontakte] %s: WinHttpWriteData failed 1: GLE=%d\n", kRequestFn, LastError());
      return false;
    }
  }
  body.Release();

  if (!Api().ReceiveResponse(request, nullptr)) {
    LogPrintf("[VKontakte] %s: WinHttpReceiveResponse failed: GLE=%d\n", kRequestFn, LastError());
    return false;
  }

  DWORD status = 0;
  DWORD statusSize = sizeof(status);
  if (!Api().QueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                          WINHTTP_HEADER_NAME_BY_INDEX, &status, &statusSize, WINHTTP_NO_HEADER_INDEX)) {
    LogPrintf("[VKontakte] %s: WinHttpQueryHeaders failed: GLE=%d\n", kRequestFn, LastError());
    return false;
  }
  if (status != 200) {
    LogPrintf("[VKontakte] %s: HTTP Request failed: HTTP STATUS=%d\n", kRequestFn, static_cast<int>(status));
    return false;
  }
  return ReadServerResponse(request, response);
}

}  // namespace

const WinHttpApi& WinHttpRealApi() {
  return RealApi();
}

void HttpClient_SetWinHttpApiForTest(const WinHttpApi* api) {
  g_api.store(api);
}

bool ReadServerResponse(void* request, std::string& response) {
  char piece[kResponseReadBuffer] = {};
  for (;;) {
    DWORD available = 0;
    if (!Api().QueryDataAvailable(request, &available)) {
      LogPrintf("[VKontakte] %s: No data available from server? GLE=%d\n", kReadFn, LastError());
      return false;
    }
    DWORD read = 0;
    if (!Api().ReadData(request, piece, static_cast<DWORD>(sizeof(piece) - 1), &read)) {
      LogPrintf("[VKontakte] %s: Failed to read data from server: GLE=%d\n", kReadFn, LastError());
      return false;
    }
    if (read == 0) return true;
    piece[read] = '\0';
    response.append(piece);
    LogPrintf("[VKontakte] %s: Server returned:\n%s\n", kReadFn, piece);
  }
}

bool SendRequestInternal(bool isPost, const char* url, const FormField* fields, std::size_t fieldCount,
                         std::string& response) {
  response.clear();
  if (!Api().Open) {
    LogPrintf("[VKontakte] %s: WinHTTP is not available: GLE=%d\n", kRequestFn, LastError());
    return false;
  }
  RequestHandles handles;
  bool result = false;
  // The module throws nothing across its threads: a text that cannot grow
  // (a huge answer, low memory) fails this request instead of ending the game.
  try {
    result = RunRequest(isPost, url, fields, fieldCount, response, handles);
  } catch (...) {
    LogPrintf("[VKontakte] %s: out of memory\n", kRequestFn);
    response.clear();
    result = false;
  }
  handles.CloseAll();
  LogPrintf("[VKontakte] %s: %s done ret=%d\n", kRequestFn, isPost ? "POST" : "GET", result ? 1 : 0);
  return result;
}

bool SendGetRequest(const char* url, std::string& response) {
  return SendRequestInternal(false, url, nullptr, 0, response);
}

bool SendPostRequest(const char* url, const FormField* fields, std::size_t fieldCount,
                     std::string& response) {
  return SendRequestInternal(true, url, fields, fieldCount, response);
}
