/*
 * Prepares what a request sends and what the log may show of it: the multipart body, formatted and
 * percent-encoded texts, and the wide address. BuildMultipartBody writes through ByteBuffer, which
 * empties itself when an append fails, so no partial body is left behind. FormatString and
 * UrlEncode catch a failed allocation of their result, while UrlToWide and RequestTargetForLog let
 * it throw.
 */
#include "HttpClient.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

std::atomic<ByteBufferReallocFn> g_realloc{nullptr};

void* Reallocate(void* old, std::size_t newSize) {
  ByteBufferReallocFn fn = g_realloc.load();
  return fn ? fn(old, newSize) : std::realloc(old, newSize);
}

const char* OrEmpty(const char* text) {
  return text ? text : "";
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

}  // namespace

void ByteBuffer_SetReallocForTest(ByteBufferReallocFn fn) {
  g_realloc.store(fn);
}

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data(other.data), capacity(other.capacity), size(other.size) {
  // The source must let go of the block, or both destructors would free it.
  other.data = nullptr;
  other.capacity = 0;
  other.size = 0;
}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  // Without this test a self-move would release the very storage it is about to take.
  if (this != &other) {
    Release();
    data = other.data;
    capacity = other.capacity;
    size = other.size;
    other.data = nullptr;
    other.capacity = 0;
    other.size = 0;
  }
  return *this;
}

void ByteBuffer::Release() {
  std::free(data);
  data = nullptr;
  capacity = 0;
  size = 0;
}

bool ByteBuffer::Append(const void* bytes, std::uint32_t n) {
  // Leaving before memcpy allows a null pointer with n 0, as for an empty file. Otherwise bytes
  // must not point into this buffer, since growing may move the storage before the copy.
  if (n == 0) return true;
  if (capacity - size < n) {
    // 64-bit sums: a body near 4 GiB must fail, not wrap round to a small size.
    const std::uint64_t needed = static_cast<std::uint64_t>(size) + n;
    // With 4000 of 4096 bytes used, adding 10000 needs 14000, so the capacity doubles to 8192 and
    // then 16384.
    std::uint64_t newCapacity = data ? capacity : kByteBufferFirstStorage;
    while (newCapacity < needed) newCapacity *= 2;
    // 0 marks a total that 32 bits cannot hold. If only the doubling overshoots, the capacity is
    // capped at UINT32_MAX, which still covers needed.
    if (needed > UINT32_MAX)
      newCapacity = 0;
    else if (newCapacity > UINT32_MAX)
      newCapacity = UINT32_MAX;
    // Kept apart from data, because a failed realloc leaves the old block allocated and Release
    // must still free it.
    void* grown = newCapacity ? Reallocate(data, static_cast<std::size_t>(newCapacity)) : nullptr;
    if (!grown) {
      // A body with a hole in it must never go out: drop everything and let
      // the caller fail the request.
      Release();
      return false;
    }
    data = static_cast<unsigned char*>(grown);
    capacity = static_cast<std::uint32_t>(newCapacity);
  }
  std::memcpy(data + size, bytes, n);
  size += n;
  return true;
}

bool ByteBuffer::AppendText(const char* text) {
  const std::size_t length = std::strlen(OrEmpty(text));
  // The cast below would silently cut a longer text to its low 32 bits.
  if (length > UINT32_MAX) {
    Release();
    return false;
  }
  return Append(OrEmpty(text), static_cast<std::uint32_t>(length));
}

bool BuildMultipartBody(ByteBuffer& buffer, const FormField* fields, std::size_t fieldCount) {
  const std::string delimiter = std::string("--") + kMultipartBoundary;
  const std::string opening = delimiter + "\r\n";
  const std::string closing = delimiter + "--\r\n\r\n";
  bool ok = true;
  // The first failure must end the loop: the buffer is then empty, and a later append could
  // succeed and start a body without its front.
  for (std::size_t i = 0; ok && i < fieldCount; ++i) {
    const FormField& field = fields[i];
    ok = buffer.AppendText(opening.c_str()) && buffer.AppendText("Content-Disposition: form-data; name=\"") &&
         buffer.AppendText(field.name);
    if (!ok) break;
    if (!field.fileName) {
      // The quote closes the name, and the blank line separates the part's headers from its value.
      ok = buffer.AppendText("\"\r\n") && buffer.AppendText("\r\n") && buffer.AppendText(field.value) &&
           buffer.AppendText("\r\n");
    } else {
      // Copying a non-zero size from null would crash; null with size 0 is a valid empty file.
      if (!field.data && field.dataSize != 0) {
        buffer.Release();
        return false;
      }
      ok = buffer.AppendText("\"; filename=\"") && buffer.AppendText(field.fileName) &&
           buffer.AppendText("\"\r\n") && buffer.AppendText("Content-Type: ") &&
           buffer.AppendText(field.contentType) && buffer.AppendText("\r\n") && buffer.AppendText("\r\n") &&
           buffer.Append(field.data, field.dataSize) && buffer.AppendText("\r\n");
    }
  }
  // With no fields the body is the closing delimiter alone.
  return ok && buffer.AppendText(closing.c_str());
}

std::string FormatString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list measure;
  va_copy(measure, args);
  // This pass only counts the characters. It uses up its argument list, so the printing pass needs
  // the untouched args.
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  std::string text;
  if (length > 0) {
    // Without storage the text stays empty: nothing is thrown out of the module's code.
    try {
      text.resize(static_cast<std::size_t>(length));
      // C++17: the terminating zero that vsnprintf writes lands on text's own.
      std::vsnprintf(&text[0], text.size() + 1, format, args);
    } catch (...) {
      text.clear();
    }
  }
  va_end(args);
  return text;
}

bool UrlEncode(const char* text, std::string& encoded) {
  encoded.clear();
  const unsigned char* const input = reinterpret_cast<const unsigned char*>(OrEmpty(text));
  auto unreserved = [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '~' ||
           c == '-' || c == '_' || c == '.';
  };
  std::size_t length = 0;
  // "a b" counts 1 + 3 + 1 = 5, the length of "a%20b".
  for (const unsigned char* p = input; *p; ++p) length += unreserved(*p) ? 1 : 3;
  // One allocation of the exact size; without it the value cannot be sent.
  try {
    encoded.reserve(length);
  } catch (...) {
    return false;
  }
  // The reserved room covers the whole result, so these appends do not allocate and can stay
  // outside the try.
  for (const unsigned char* p = input; *p; ++p) {
    if (unreserved(*p)) {
      encoded += static_cast<char>(*p);
    } else {
      encoded += '%';
      // Byte 0xE9 has the halves 14 and 9 and gives "%E9". The bytes are unsigned because a
      // negative value would index before the table.
      encoded += kHexDigits[*p >> 4];
      encoded += kHexDigits[*p & 0x0F];
    }
  }
  return true;
}

std::wstring UrlToWide(const char* url) {
  std::wstring wide;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(OrEmpty(url)); *p; ++p) {
    // "%" passes unchanged too, so escapes already in the address are not encoded twice.
    if (*p < 0x80) {
      wide += static_cast<wchar_t>(*p);
    } else {
      wide += L'%';
      wide += static_cast<wchar_t>(kHexDigits[*p >> 4]);
      wide += static_cast<wchar_t>(kHexDigits[*p & 0x0F]);
    }
  }
  return wide;
}

std::wstring RequestTargetForLog(const std::wstring& target) {
  constexpr std::size_t kShown = 32;
  static const std::wstring kTokenKey = L"access_token=";
  const std::size_t key = target.find(kTokenKey);
  // In "/me/photos?access_token=abc" the key starts at 11 and is 13 long, so 24 characters are
  // shown. A key starting at 32 or later lies wholly beyond the plain cut.
  if (key != std::wstring::npos && key < kShown) return target.substr(0, key + kTokenKey.size());
  return target.substr(0, kShown);
}
