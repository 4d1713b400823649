/*
 * Converts SHA-256 digests to hexadecimal text and back, two digits per byte with the high half
 * first.
 */
#include "UDigest.h"

namespace ashveil {

void AppendSha256Text(std::string& out, const TSha256& digest) {
  static const char kHex[] = "0123456789abcdef";
  char text[2 * std::tuple_size<TSha256>::value];
  for (size_t i = 0; i < digest.size(); ++i) {
    // Byte 0xA7 becomes "a7": 10 picks 'a', 7 picks '7'.
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 15];
  }
  // The buffer has no terminating zero, so its length is passed.
  out.append(text, sizeof text);
}

std::string Sha256Text(const TSha256& digest) {
  std::string out;
  out.reserve(digest.size() * 2);
  AppendSha256Text(out, digest);
  return out;
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool ParseSha256Text(const std::string& text, TSha256& digest) {
  if (text.size() != digest.size() * 2) return false;
  for (size_t i = 0; i < digest.size(); ++i) {
    const int hi = HexValue(text[2 * i]);
    const int lo = HexValue(text[2 * i + 1]);
    // Bytes before the bad digit are already overwritten, so the digest counts only when true is
    // returned.
    if (hi < 0 || lo < 0) return false;
    digest[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

}  // namespace ashveil
