/*
 * Wraps OpenSSL's SHA-256 for whole strings and for data that comes in pieces, where updates are
 * followed by one finish.
 */
#include "crypto/sha256.h"

#include <openssl/evp.h>

#include <new>

#include "base/hex.h"

namespace narv {

struct SHA256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

SHA256::SHA256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) {
    // The members already built are destroyed when a constructor throws, so the context is still
    // freed.
    throw std::bad_alloc();
  }
}

// Defined here because unique_ptr needs the complete Impl to delete it.
SHA256::~SHA256() = default;

void SHA256::update(const void* data, std::size_t size) {
  EVP_DigestUpdate(impl_->ctx, data, size);
}

Digest SHA256::finish() {
  Digest d{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(impl_->ctx, d.data(), &n);
  return d;
}

Digest sha256(std::string_view data) {
  Digest d{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

std::string shaHex(std::string_view data) {
  Digest d = sha256(data);
  return hexEncode(d.data(), d.size());
}

}  // namespace narv
