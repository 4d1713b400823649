#include <nettle/sha2.h>

#include "UDigest.h"

namespace ashveil {

TSha256 Sha256Of(const void* data, size_t size) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  // nettle takes the length as size_t and any pointer for an empty input.
  sha256_update(&ctx, size, static_cast<const uint8_t*>(data));
  TSha256 out;
  sha256_digest(&ctx, out.size(), out.data());
  return out;
}

struct TSha256Hasher::TState {
  sha256_ctx ctx;
};

TSha256Hasher::TSha256Hasher() : FState(new TState) {
  sha256_init(&FState->ctx);
}

TSha256Hasher::~TSha256Hasher() = default;

void TSha256Hasher::Update(const void* data, size_t size) {
  sha256_update(&FState->ctx, size, static_cast<const uint8_t*>(data));
}

TSha256 TSha256Hasher::Finish() {
  TSha256 out;
  sha256_digest(&FState->ctx, out.size(), out.data());
  return out;
}

}  // namespace ashveil
