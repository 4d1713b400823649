// HTTP client of the social network clients: one synchronous GET or
// multipart POST at a time over WinHTTP, the whole answer handed back as text.
// The body builder, the byte buffer and the text helpers are portable so they
// can be tested natively; the request itself lives in HttpClient_win.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Log.h"

// Boundary of every multipart body; the Content-Type header names the same one.
constexpr const char* kMultipartBoundary = "AbA8BEEAz0184B2237E14";
constexpr const char* kHttpUserAgent = "MyWinHttpClient";
constexpr std::uint32_t kHttpTimeoutMs = 60000;
constexpr std::size_t kUrlHostRoom = 260;          // terminating zero included
constexpr std::size_t kUrlPathRoom = 16384;        // terminating zero included
constexpr std::size_t kResponseReadBuffer = 4096;  // one read takes at most 4095 bytes
constexpr std::uint32_t kByteBufferFirstStorage = 4096;

// One field of a multipart form. Texts and bytes belong to the caller and must
// stay valid for the duration of the request. fileName == nullptr makes a text
// field (value is sent); otherwise a file field (contentType and data are sent).
struct FormField {
  const char* name;
  const char* value;
  const char* fileName;
  const char* contentType;
  const void* data;
  std::uint32_t dataSize;
};

// Growable byte buffer in which a POST body is assembled. Move-only: it owns
// its storage and releases it when it goes out of scope.
struct ByteBuffer {
  unsigned char* data = nullptr;
  std::uint32_t capacity = 0;
  std::uint32_t size = 0;

  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ~ByteBuffer() { Release(); }

  // Appends n bytes, growing the storage (4096 bytes first, then doubling).
  // When storage cannot be obtained the buffer drops its content and becomes
  // empty, and false is returned: the caller must not use what is left.
  bool Append(const void* bytes, std::uint32_t n);
  bool AppendText(const char* text);
  void Release();
};

// Storage seam for ByteBuffer, so tests can make growing fail. Same contract
// as std::realloc (the storage is released with std::free); nullptr restores it.
using ByteBufferReallocFn = void* (*)(void* old, std::size_t newSize);
void ByteBuffer_SetReallocForTest(ByteBufferReallocFn fn);

// Appends the multipart/form-data body of the form to buffer. False when the
// buffer could not take it all (out of storage) or a file field names no data
// for a non-zero size; the body is then unusable.
bool BuildMultipartBody(ByteBuffer& buffer, const FormField* fields, std::size_t fieldCount);

// printf-style formatting into a text of exactly the printed length. An
// encoding error of the C runtime gives an empty text.
std::string FormatString(const char* format, ...) __attribute__((format(SHARELET_PRINTF_FORMAT, 1, 2)));

// Percent-encoding of a query value: RFC 3986 unreserved characters stay,
// every other byte becomes %XX (upper-case hex); a blank becomes %20. False,
// with encoded empty, when there is no storage for the result: an empty text
// would otherwise go out as if the value were empty.
bool UrlEncode(const char* text, std::string& encoded);

// The URL as wide text, one character per byte. Bytes from 0x80 up (a
// server-supplied address may carry them) go out as their %XX escape, so the
// server receives the original bytes; WinHTTP leaves "%" alone.
std::wstring UrlToWide(const char* url);

// What of a request target may be logged: its first 32 characters, cut right
// after "access_token=" when that begins within them, so no character of an
// access token ever reaches the log.
std::wstring RequestTargetForLog(const std::wstring& target);

#ifdef _WIN32
// The request. Sends a POST with the multipart body of fields when isPost,
// otherwise a GET (fields unused). True when the server answered 200 and the
// whole body was read into response, which is emptied first in every case.
bool SendRequestInternal(bool isPost, const char* url, const FormField* fields, std::size_t fieldCount,
                         std::string& response);
bool SendGetRequest(const char* url, std::string& response);
bool SendPostRequest(const char* url, const FormField* fields, std::size_t fieldCount, std::string& response);

// Reads the body of a received response (request is a WinHTTP request handle)
// and appends it to response. True when the end of the body was reached.
bool ReadServerResponse(void* request, std::string& response);
#endif
