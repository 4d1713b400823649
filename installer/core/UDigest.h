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

// The same for content that comes in parts (a file read piece by piece).
// One thread at a time; Final ends it.
class TSha256Stream {
 public:
  TSha256Stream();  // raises EInOutError as Sha256Of does
  ~TSha256Stream();
  TSha256Stream(const TSha256Stream&) = delete;
  TSha256Stream& operator=(const TSha256Stream&) = delete;
  void Update(const void* data, size_t size);
  TSha256 Final();

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

// Lower-case hexadecimal digits, 64 of them; and back (false for any other text).
std::string Sha256Text(const TSha256& digest);
bool ParseSha256Text(const std::string& text, TSha256& digest);
// Sha256Text's digits, appended to `out`.
void AppendSha256Text(std::string& out, const TSha256& digest);

}  // namespace ashveil
