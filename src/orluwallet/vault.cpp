/*
 * Turns a PrivatePayload into an EncryptedVault record and back. On the way in, the password is
 * stretched under a fresh salt, then the payload's JSON is sealed under a fresh nonce, and salt,
 * nonce and scrypt costs are stored in the record beside the ciphertext. On the way out,
 * DecryptVault reads those values back from the record, derives the same key, authenticates, and
 * only then parses the JSON. Both directions build the associated data with the same helper, so
 * sealing and opening must agree on it byte for byte.
 */
#include "orluwallet/vault.h"

#include <utility>

#include "base/clock.h"
#include "base/secret.h"
#include "base/text.h"
#include "crypto/aes_gcm.h"
#include "crypto/base64.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "orluwallet/words.h"
#include "scryptlite/scryptlite.h"

namespace narv::orluwallet {

namespace {

// Borrows the bytes without copying, so `b` must outlive the view.
std::string_view view(const SecretBytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

Error authFailure() { return Error("incorrect vault password or damaged vault"); }

// For account "a1" and address "w9" this gives "NARV-VAULT-V1|a1|w9". Any change to the layout
// stops existing vaults from authenticating.
std::string additionalData(std::string_view accountID, std::string_view walletAddress) {
  std::string aad;
  aad.reserve(kVaultAadPrefix.size() + accountID.size() + 1 + walletAddress.size());
  aad.append(kVaultAadPrefix).append(accountID).append("|").append(walletAddress);
  return aad;
}

Result<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (!fillRandom(out.data(), n)) return Error("vault: the secure random source failed");
  return out;
}

// The tag length stated in the header must match the one the cipher appends; a mismatch stops the
// build.
static_assert(kVaultTagBytes == kAesGcmTagBytes);

// ciphertext || tag
Result<std::string> seal(const SecretBytes& key, std::string_view nonce, std::string_view aad,
                         std::string_view plaintext) {
  auto sealed = aesGcmSeal(key.data(), nonce, aad, plaintext);
  if (!sealed) return Error("vault: encryption failed");
  return std::move(*sealed);
}

// The plaintext, or authFailure() for anything that does not authenticate.
Result<SecretBytes> open(const SecretBytes& key, std::string_view nonce, std::string_view aad,
                         std::string_view sealed) {
  auto plain = aesGcmOpen(key.data(), nonce, aad, sealed);
  if (!plain) return authFailure();
  return std::move(*plain);
}

}  // namespace

// The record is built on the first call and shared afterwards. The quoted names are the keys of
// the stored JSON, so renaming one affects vaults already written.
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
  auto key = StretchVaultPassword(password);
  if (!key) return key.error();
  return SealVault(*key, accountID, email, payload);
}

Result<VaultKey> StretchVaultPassword(std::string_view password) {
  // Checked first, so a short password costs neither random bytes nor a scrypt run.
  if (password.size() < kMinVaultPasswordBytes) {
    return Error("vault password must contain at least 10 characters");
  }
  auto salt = randomBytes(kVaultSaltBytes);
  if (!salt) return salt.error();
  // With N = 32768 and r = 8, scrypt's main table takes 128 * 32768 * 8 bytes, which is 32 MiB for
  // the duration of the call.
  auto key = scryptlite::Key(password, *salt, kVaultScryptN, kVaultScryptR, kVaultScryptP,
                             kVaultKeyLength);
  if (!key) return key.error();
  // The salt travels with the key because the vault has to store it: without it the key cannot be
  // derived again.
  return VaultKey{std::move(*salt), std::move(*key)};
}

// Assumes `key` came from StretchVaultPassword, since the record is filled with that function's
// cost constants. The nonce is drawn anew on each call, as GCM requires when one key seals more
// than once.
Result<EncryptedVault> SealVault(const VaultKey& key, std::string_view accountID,
                                 std::string_view email, const PrivatePayload& payload) {
  auto plaintext = json::encode(payload);
  if (!plaintext) return plaintext.error();
  const SecretBytes secret(plaintext->begin(), plaintext->end());
  // The JSON now lives in `secret`; the plain string is wiped here, ahead of the later steps that
  // can return early.
  wipeString(*plaintext);

  auto nonce = randomBytes(kVaultNonceBytes);
  if (!nonce) return nonce.error();
  auto sealed =
      seal(key.key, *nonce, additionalData(accountID, payload.walletAddress), view(secret));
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
  v.saltB64 = base64::encode(key.salt);
  v.cipher = kVaultCipher;
  v.nonceB64 = base64::encode(*nonce);
  v.ciphertextB64 = base64::encode(*sealed);
  v.createdAt = now();
  return v;
}

Result<PrivatePayload> DecryptVault(std::string_view password, const EncryptedVault& vault) {
  if (vault.format != kVaultFormat) return Error("unsupported vault format");
  // All three Base64 fields are decoded before the key is derived, so malformed text is reported
  // without the cost of scrypt.
  auto salt = base64::decode(vault.saltB64);
  if (!salt) return salt.error();
  auto nonce = base64::decode(vault.nonceB64);
  if (!nonce) return nonce.error();
  auto sealed = base64::decode(vault.ciphertextB64);
  if (!sealed) return sealed.error();
  if (nonce->size() != kVaultNonceBytes) return authFailure();

  // The costs come from the record, not from the constants, so a vault sealed with other values
  // still opens.
  auto key = scryptlite::Key(password, *salt, vault.n, vault.r, vault.p, kVaultKeyLength);
  if (!key) return key.error();
  // An edited account_id or wallet_address changes the associated data and fails here, just as a
  // wrong password does.
  auto plaintext =
      open(*key, *nonce, additionalData(vault.accountID, vault.walletAddress), *sealed);
  if (!plaintext) return plaintext.error();

  PrivatePayload payload;
  auto decoded = json::decode(view(*plaintext), payload);
  if (!decoded) return decoded.error();
  // SealVault copies the address from the payload into the record, so the two agree in any vault
  // it made.
  if (payload.walletAddress != vault.walletAddress) return Error("vault address mismatch");
  return payload;
}

}  // namespace narv::orluwallet
