// Content hashes of the files the installer writes, from the system's own
// interface (Windows CNG) or a well-kept library (nettle natively): SHA-256.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ashveil {

using TSha256 = std::array<uint8_t, 32>;

// Safe to call from several threads at once. Raises EInOutError when the
// system refuses to hash (it never does on a working system).
TSha256 Sha256Of(const void* data, size_t size);

// The same, for content that comes in pieces (a file read in chunks). One
// object per thread.
class TSha256Hasher {
 public:
  TSha256Hasher();
  ~TSha256Hasher();
  TSha256Hasher(const TSha256Hasher&) = delete;
  TSha256Hasher& operator=(const TSha256Hasher&) = delete;
  void Update(const void* data, size_t size);
  TSha256 Finish();

 private:
  struct TState;
  std::unique_ptr<TState> FState;
};

// Lower-case hexadecimal digits, 64 of them; and back (false for any other text).
std::string Sha256Text(const TSha256& digest);
bool ParseSha256Text(const std::string& text, TSha256& digest);
// Sha256Text's digits, appended to `out`.
void AppendSha256Text(std::string& out, const TSha256& digest);

}  // namespace ashveil
