// The encrypted vault: a wallet's PrivatePayload sealed with AES-256-GCM under
// a key that scrypt stretches from the owner's password. The associated data
// binds the sealed bytes to the account and the wallet address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"
#include "json/json.h"
#include "orluwallet/derive.h"

namespace narv::orluwallet {

inline constexpr std::string_view kVaultFormat = "NARV_ORLU_ENCRYPTED_VAULT_V1";
inline constexpr std::int64_t kVaultVersion = 1;
inline constexpr std::string_view kVaultKdf = "scrypt";
inline constexpr std::int64_t kVaultScryptN = 32768;
inline constexpr std::int64_t kVaultScryptR = 8;
inline constexpr std::int64_t kVaultScryptP = 1;
inline constexpr std::int64_t kVaultKeyLength = 32;
inline constexpr std::string_view kVaultCipher = "AES-256-GCM";
inline constexpr std::size_t kVaultSaltBytes = 16;
inline constexpr std::size_t kVaultNonceBytes = 12;
inline constexpr std::size_t kVaultTagBytes = 16;
inline constexpr std::string_view kVaultAadPrefix = "NARV-VAULT-V1|";
// Counted in UTF-8 bytes.
inline constexpr std::size_t kMinVaultPasswordBytes = 10;

struct EncryptedVault {
  std::string format;
  std::int64_t version = 0;
  std::string accountID;
  std::string emailHash;
  std::string walletAddress;
  std::string kdf;
  std::int64_t n = 0;
  std::int64_t r = 0;
  std::int64_t p = 0;
  std::string saltB64;
  std::string cipher;
  std::string nonceB64;
  std::string ciphertextB64;  // ciphertext followed by the 16-byte tag
  std::string createdAt;

  static const json::Record<EncryptedVault>& jsonRecord();
};

// Hex SHA-256 of the e-mail address without surrounding Unicode white space,
// lower-cased with the simple lower-case mapping.
std::string vaultEmailHash(std::string_view email);

// Seals the compact JSON of `payload`, with a fresh salt and nonce, under
// scrypt(password, salt, 32768, 8, 1). The associated data is
// "NARV-VAULT-V1|<accountID>|<payload.walletAddress>".
Result<EncryptedVault> EncryptVault(std::string_view password, std::string_view accountID,
                                    std::string_view email, const PrivatePayload& payload);

// EncryptVault in two halves. The slow one, the scrypt stretch of the
// password under a fresh salt, does not need the payload, so a caller can run
// it beside Derive; SealVault then does the rest. Stretching fails with
// "vault password must contain at least 10 characters" as EncryptVault does.
struct VaultKey {
  std::string salt;
  SecretBytes key;
};
Result<VaultKey> StretchVaultPassword(std::string_view password);
Result<EncryptedVault> SealVault(const VaultKey& key, std::string_view accountID,
                                 std::string_view email, const PrivatePayload& payload);

// Opens a vault with the scrypt parameters it names. Errors, in the order
// they are checked:
//   "unsupported vault format"
//   the Base64 decoder's message (salt, then nonce, then ciphertext)
//   "incorrect vault password or damaged vault" (a nonce that is not 12 bytes)
//   scrypt's message (bad or unaffordable parameters)
//   "incorrect vault password or damaged vault" (authentication failed)
//   the JSON decoder's message
//   "vault address mismatch" (the payload names another wallet)
// The version, kdf and cipher members are not examined.
Result<PrivatePayload> DecryptVault(std::string_view password, const EncryptedVault& vault);

}  // namespace narv::orluwallet
