// The WinHTTP functions the HTTP client calls, behind a table so tests can
// make any one step fail or count the handles it opens and closes.
#pragma once

#include <windows.h>

#include <winhttp.h>

struct WinHttpApi {
  decltype(&::WinHttpCrackUrl) CrackUrl;
  decltype(&::WinHttpOpen) Open;
  decltype(&::WinHttpConnect) Connect;
  decltype(&::WinHttpOpenRequest) OpenRequest;
  decltype(&::WinHttpSetTimeouts) SetTimeouts;
  decltype(&::WinHttpSetOption) SetOption;
  decltype(&::WinHttpAddRequestHeaders) AddRequestHeaders;
  decltype(&::WinHttpSendRequest) SendRequest;
  decltype(&::WinHttpWriteData) WriteData;
  decltype(&::WinHttpReceiveResponse) ReceiveResponse;
  decltype(&::WinHttpQueryHeaders) QueryHeaders;
  decltype(&::WinHttpQueryDataAvailable) QueryDataAvailable;
  decltype(&::WinHttpReadData) ReadData;
  decltype(&::WinHttpCloseHandle) CloseHandle;
};

// The platform's own functions, from the system folder; every entry is null
// when WINHTTP.dll or one of them cannot be had.
const WinHttpApi& WinHttpRealApi();

// Test seam: the table used from the next request on; nullptr restores the
// real one. The table must outlive its use.
void HttpClient_SetWinHttpApiForTest(const WinHttpApi* api);
