/*
 * Seals and opens short messages with AES-256-GCM through OpenSSL's EVP calls, each call using a
 * fresh cipher context that is freed on return. Sealing appends the tag to the ciphertext, and
 * opening splits it off from the end again, so the two agree on the layout without a length field.
 * The nonce is not part of the output: the caller has to keep it and pass the same nonce and
 * additional data to open.
 */
#include "crypto/aes_gcm.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace narv {

namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::optional<std::string> aesGcmSeal(const std::uint8_t* key, std::string_view nonce,
                                      std::string_view aad, std::string_view plaintext) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // GCM ciphertext is as long as its plaintext, so 5 bytes of text give 21 bytes, with the tag at
  // offset 5.
  std::string out(plaintext.size() + kAesGcmTagBytes, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  int total = 0;
  // The cipher is chosen first, without key or nonce, because the nonce length must be set before
  // the nonce is loaded. Additional data goes in with a null output pointer, ahead of the text.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, bytes(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o, &len, bytes(plaintext), static_cast<int>(plaintext.size())) !=
          1) {
    return std::nullopt;
  }
  total = len;
  if (EVP_EncryptFinal_ex(ctx.get(), o + total, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAesGcmTagBytes),
                          o + plaintext.size()) != 1) {
    return std::nullopt;
  }
  return out;
}

std::optional<SecretBytes> aesGcmOpen(const std::uint8_t* key, std::string_view nonce,
                                      std::string_view aad, std::string_view sealed) {
  // This check also keeps the subtraction below from wrapping around.
  if (sealed.size() < kAesGcmTagBytes) return std::nullopt;
  const std::size_t n = sealed.size() - kAesGcmTagBytes;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // One spare byte: a zero-length buffer has no data pointer to hand over.
  SecretBytes out(n + 1);
  unsigned char tag[kAesGcmTagBytes];
  std::memcpy(tag, sealed.data() + n, sizeof tag);
  int len = 0;
  // The decrypted bytes in the buffer are unverified until the final call has compared the tag,
  // which must therefore be set before it. On failure the buffer is dropped and the caller sees
  // none of it.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, bytes(sealed), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, sizeof tag, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &len) != 1) {
    return std::nullopt;
  }
  out.resize(n);
  return out;
}

}  // namespace narv
