// The ORLU reward wallet, derived deterministically from a 24-word recovery
// phrase: an Ed25519 key pair and a list of Lamport one-time key commitments,
// summed up in a public profile whose SHA-256 names the wallet's address.
//
//   entropy  = the phrase's 24 bytes
//   seed     = scrypt(kDerivationLabel + entropy, salt = network, 16384, 8, 1, 32)
//   Ed25519  = the key pair of seed
//   root     = HMAC-SHA256(seed, "orlu-lamport-root:<network>:<purpose>")
//   entry(k, i, j) = hex SHA-256 of HMAC-SHA256(root, "orlu-lamport-v1:<k>:<i>:<j>")
//   commitment(k)  = hex SHA-256 of the canonical JSON of the 256 rows
//                    [entry(k, i, 0), entry(k, i, 1)], i = 0..255
//   profile  = canonical JSON of {profile, network_id, ed25519_public_pem,
//              lamport_commitments_sha256, lamport_max_keys, recovery_profile}
//   address  = "orlu_" + the first 40 hex digits of SHA-256(profile)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"
#include "canon/canon.h"
#include "json/json.h"

namespace narv::orluwallet {

inline constexpr std::string_view kDerivationLabel = "ORLU-MNEMONIC-24-V1:";
inline constexpr std::string_view kDefaultNetwork = "orlu-mainnet";
inline constexpr std::string_view kDefaultPurpose = "WORKER_REWARD";
inline constexpr int kDefaultKeyCount = 64;
inline constexpr std::string_view kRootLabelPrefix = "orlu-lamport-root:";
inline constexpr std::string_view kGridLabelPrefix = "orlu-lamport-v1:";
inline constexpr std::string_view kProfileID = "ORLU_PQ_FULL_SERVICE_V1_ED25519_LAMPORT_QUILN20";
inline constexpr std::string_view kRecoveryProfile = "ORLU_MNEMONIC_24_V1";
inline constexpr std::string_view kAddressPrefix = "orlu_";
inline constexpr std::string_view kWalletLabel = "NARV Node Reward Wallet";
inline constexpr std::string_view kWalletStatus = "ACTIVE";
inline constexpr std::string_view kDerivationID = "orlu-pq-mnemonic-24-v1";
inline constexpr std::int64_t kSeedScryptN = 16384;
inline constexpr std::int64_t kSeedScryptR = 8;
inline constexpr std::int64_t kSeedScryptP = 1;
inline constexpr std::int64_t kSeedLength = 32;
// Bytes of the canonical JSON of one key's grid of 256 x 2 hex digests.
inline constexpr std::size_t kLamportGridBytes = 34817;

// What only the wallet's owner may see; stored in the encrypted vault. Its
// secret members are wiped when it goes away.
struct PrivatePayload {
  std::string walletAddress;
  std::string recoveryProfile;
  std::string recoveryPhrase;
  std::string ed25519PrivatePem;
  std::string lamportSeedB64;
  std::int64_t lamportMaxKeys = 0;
  std::int64_t nextLamportKeyIndex = 0;
  std::string createdAt;

  PrivatePayload() = default;
  PrivatePayload(const PrivatePayload&) = default;
  PrivatePayload(PrivatePayload&&) = default;
  PrivatePayload& operator=(const PrivatePayload&) = default;
  PrivatePayload& operator=(PrivatePayload&&) = default;
  ~PrivatePayload();

  static const json::Record<PrivatePayload>& jsonRecord();
};

struct Wallet {
  std::string address;
  std::string label;
  std::string purpose;
  std::string profileSHA256;
  std::string createdAt;
  std::string status;
  std::string derivation;
  std::string profile;
  canon::Map publicProfile;
  PrivatePayload privatePayload;  // JSON member "Private"

  static const json::Record<Wallet>& jsonRecord();
};

// SHA-256 of `bytes` as 64 lower-case hex digits (the same as shaHex).
std::string sha256HexBytes(std::string_view bytes);
// PEM "PUBLIC KEY" (PKIX DER) of a 32-byte Ed25519 public key.
Result<std::string> pemPublic(std::string_view publicKey);
// PEM "PRIVATE KEY" (PKCS#8 DER) of a 64-byte Ed25519 private key (seed
// followed by the public key).
Result<SecretString> pemPrivate(std::string_view privateKey64);

// The canonical JSON of key k's grid (kLamportGridBytes bytes).
Result<std::string> lamportGrid(std::string_view root, std::int64_t k);
// Hex SHA-256 of lamportGrid(root, k).
Result<std::string> lamportCommitment(std::string_view root, std::int64_t k);

// Derives the wallet of a recovery phrase. An empty network or purpose and a
// key count <= 0 mean the defaults. Fails with mnemonicEntropy's messages for
// a phrase that is not 24 known words.
Result<Wallet> Derive(std::string_view phrase, std::string_view network, std::string_view purpose,
                      int keyCount);

}  // namespace narv::orluwallet
