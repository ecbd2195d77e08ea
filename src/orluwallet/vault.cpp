#include "orluwallet/vault.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

#include "base/clock.h"
#include "base/secret.h"
#include "base/text.h"
#include "crypto/base64.h"
#include "crypto/sha256.h"
#include "orluwallet/words.h"
#include "scryptlite/scryptlite.h"

namespace narv::orluwallet {

namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::string_view view(const SecretBytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

Error authFailure() { return Error("incorrect vault password or damaged vault"); }

std::string additionalData(std::string_view accountID, std::string_view walletAddress) {
  std::string aad;
  aad.reserve(kVaultAadPrefix.size() + accountID.size() + 1 + walletAddress.size());
  aad.append(kVaultAadPrefix).append(accountID).append("|").append(walletAddress);
  return aad;
}

Result<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Error("vault: the secure random source failed");
  }
  return out;
}

// ciphertext || tag
Result<std::string> seal(const SecretBytes& key, std::string_view nonce, std::string_view aad,
                         std::string_view plaintext) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out(plaintext.size() + kVaultTagBytes, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  int total = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o, &len, bytes(plaintext), static_cast<int>(plaintext.size())) !=
          1) {
    return Error("vault: encryption failed");
  }
  total = len;
  if (EVP_EncryptFinal_ex(ctx.get(), o + total, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kVaultTagBytes),
                          o + plaintext.size()) != 1) {
    return Error("vault: encryption failed");
  }
  return out;
}

// The plaintext, or authFailure() for anything that does not authenticate.
Result<SecretBytes> open(const SecretBytes& key, std::string_view nonce, std::string_view aad,
                         std::string_view sealed) {
  if (sealed.size() < kVaultTagBytes) return authFailure();
  const std::size_t n = sealed.size() - kVaultTagBytes;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // One spare byte: a zero-length buffer has no data pointer to hand over.
  SecretBytes out(n + 1);
  unsigned char tag[kVaultTagBytes];
  std::memcpy(tag, sealed.data() + n, sizeof tag);
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, bytes(sealed), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, sizeof tag, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &len) != 1) {
    return authFailure();
  }
  out.resize(n);
  return out;
}

}  // namespace

const json::Record<EncryptedVault>& EncryptedVault::jsonRecord() {
  static const json::Record<EncryptedVault> r{
      "EncryptedVault",
      {
          json::field("format", &EncryptedVault::format),
          json::field("version", &EncryptedVault::version),
          json::field("account_id", &EncryptedVault::accountID),
          json::field("email_hash", &EncryptedVault::emailHash),
          json::field("wallet_address", &EncryptedVault::walletAddress),
          json::field("kdf", &EncryptedVault::kdf),
          json::field("n", &EncryptedVault::n),
          json::field("r", &EncryptedVault::r),
          json::field("p", &EncryptedVault::p),
          json::field("salt_b64", &EncryptedVault::saltB64),
          json::field("cipher", &EncryptedVault::cipher),
          json::field("nonce_b64", &EncryptedVault::nonceB64),
          json::field("ciphertext_b64", &EncryptedVault::ciphertextB64),
          json::field("created_at", &EncryptedVault::createdAt),
      }};
  return r;
}

std::string vaultEmailHash(std::string_view email) { return shaHex(lowerCase(trimSpace(email))); }

Result<EncryptedVault> EncryptVault(std::string_view password, std::string_view accountID,
                                    std::string_view email, const PrivatePayload& payload) {
  if (password.size() < kMinVaultPasswordBytes) {
    return Error("vault password must contain at least 10 characters");
  }
  auto plaintext = json::encode(payload);
  if (!plaintext) return plaintext.error();
  const SecretBytes secret(plaintext->begin(), plaintext->end());
  wipeString(*plaintext);

  auto salt = randomBytes(kVaultSaltBytes);
  if (!salt) return salt.error();
  auto key = scryptlite::Key(password, *salt, kVaultScryptN, kVaultScryptR, kVaultScryptP,
                             kVaultKeyLength);
  if (!key) return key.error();
  auto nonce = randomBytes(kVaultNonceBytes);
  if (!nonce) return nonce.error();
  auto sealed = seal(*key, *nonce, additionalData(accountID, payload.walletAddress), view(secret));
  if (!sealed) return sealed.error();

  EncryptedVault v;
  v.format = kVaultFormat;
  v.version = kVaultVersion;
  v.accountID = accountID;
  v.emailHash = vaultEmailHash(email);
  v.walletAddress = payload.walletAddress;
  v.kdf = kVaultKdf;
  v.n = kVaultScryptN;
  v.r = kVaultScryptR;
  v.p = kVaultScryptP;
  v.saltB64 = base64::encode(*salt);
  v.cipher = kVaultCipher;
  v.nonceB64 = base64::encode(*nonce);
  v.ciphertextB64 = base64::encode(*sealed);
  v.createdAt = now();
  return v;
}

Result<PrivatePayload> DecryptVault(std::string_view password, const EncryptedVault& vault) {
  if (vault.format != kVaultFormat) return Error("unsupported vault format");
  auto salt = base64::decode(vault.saltB64);
  if (!salt) return salt.error();
  auto nonce = base64::decode(vault.nonceB64);
  if (!nonce) return nonce.error();
  auto sealed = base64::decode(vault.ciphertextB64);
  if (!sealed) return sealed.error();
  if (nonce->size() != kVaultNonceBytes) return authFailure();

  auto key = scryptlite::Key(password, *salt, vault.n, vault.r, vault.p, kVaultKeyLength);
  if (!key) return key.error();
  auto plaintext =
      open(*key, *nonce, additionalData(vault.accountID, vault.walletAddress), *sealed);
  if (!plaintext) return plaintext.error();

  PrivatePayload payload;
  auto decoded = json::decode(view(*plaintext), payload);
  if (!decoded) return decoded.error();
  if (payload.walletAddress != vault.walletAddress) return Error("vault address mismatch");
  return payload;
}

}  // namespace narv::orluwallet
