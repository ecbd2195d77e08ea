/*
 * Computes an HMAC-SHA256 in a single OpenSSL call that writes straight into the returned buffer.
 */
#include "crypto/hmac.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace narv {

SecretBytes hmacSHA256(std::string_view key, std::string_view message) {
  // HMAC is not told the buffer's size, so it must hold the full 32-byte result.
  SecretBytes out(32);
  unsigned int len = 0;
  // A zero-length key needs a non-null pointer.
  static const char kEmpty = 0;
  HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &len);
  return out;
}

}  // namespace narv
