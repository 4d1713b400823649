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

struct TSha256Stream::TImpl {
  sha256_ctx ctx;
};

TSha256Stream::TSha256Stream() : FImpl(new TImpl) {
  sha256_init(&FImpl->ctx);
}

TSha256Stream::~TSha256Stream() = default;

void TSha256Stream::Update(const void* data, size_t size) {
  sha256_update(&FImpl->ctx, size, static_cast<const uint8_t*>(data));
}

TSha256 TSha256Stream::Final() {
  TSha256 out;
  sha256_digest(&FImpl->ctx, out.size(), out.data());
  return out;
}

}  // namespace ashveil
