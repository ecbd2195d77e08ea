// The Lamport grids are the bulk of a derivation's work after scrypt: 512
// HMACs and 512 SHA-256 per key, then the hash of the grid text. Every HMAC
// has the same shape (the key's inner and outer pad states, computed once per
// root, and one padded block each for the label and for the inner digest), as
// has the hash of each 32-byte HMAC, so they run straight on the compression
// function (orluwallet/sha256_fast.h), four entries at a time; the grids of
// two keys are then hashed side by side.
#include "orluwallet/derive.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/clock.h"
#include "base/hex.h"
#include "crypto/base64.h"
#include "crypto/hmac.h"
#include "crypto/keys.h"
#include "crypto/sha256.h"
#include "orluwallet/sha256_fast.h"
#include "orluwallet/words.h"
#include "scryptlite/scryptlite.h"

namespace narv::orluwallet {

namespace {

std::string_view view(const SecretBytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::string_view view(const SecretString& s) { return {s.data(), s.size()}; }

constexpr std::size_t kRows = 256;
// Threads for the Lamport grids: at most this many, each with at least
// kMinKeysPerThread keys to do.
constexpr int kMaxLamportThreads = 8;
constexpr int kMinKeysPerThread = 8;
constexpr std::size_t kHexLen = 64;
// A row is ["<hex>","<hex>"]; rows are joined by commas inside [ ].
constexpr std::size_t kRowBytes = 2 + kHexLen + 3 + kHexLen + 2;
static_assert(1 + kRows * kRowBytes + (kRows - 1) + 1 == kLamportGridBytes);

constexpr std::size_t kDigestBytes = 32;

// Writes the 64 lower-case hexadecimal digits of a digest at `out`.
void hexDigest(char* out, const unsigned char* digest) {
#ifdef __SSE2__
  // Sixteen bytes at a time: split the nibbles, interleave them high first,
  // and add '0', or 'a' - 10 to those above 9.
  const __m128i lowNibbles = _mm_set1_epi8(0x0f);
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i letterGap = _mm_set1_epi8('a' - '0' - 10);
  auto digits = [&](__m128i n) {
    return _mm_add_epi8(_mm_add_epi8(n, zero), _mm_and_si128(_mm_cmpgt_epi8(n, nine), letterGap));
  };
  for (std::size_t i = 0; i < kDigestBytes; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(digest + i));
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), lowNibbles);
    const __m128i lo = _mm_and_si128(v, lowNibbles);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), digits(_mm_unpacklo_epi8(hi, lo)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16),
                     digits(_mm_unpackhi_epi8(hi, lo)));
  }
#else
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < kDigestBytes; ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
#endif
}

// Builds the grids of one Lamport root into a reused buffer whose punctuation
// is laid out once.
class GridBuilder {
 public:
  explicit GridBuilder(std::string_view root) : engine_(bestShaEngine()) {
    unsigned char key[kShaBlockBytes] = {};
    if (root.size() > kShaBlockBytes) {
      Digest d = sha256(root);
      std::memcpy(key, d.data(), d.size());
      wipeMemory(d.data(), d.size());
    } else {
      std::memcpy(key, root.data(), root.size());
    }
    unsigned char pad[kShaBlockBytes];
    for (std::size_t i = 0; i < sizeof pad; ++i) pad[i] = key[i] ^ 0x36;
    inner_ = kShaInitialState;
    engine_.compress(inner_, pad, 1);
    for (std::size_t i = 0; i < sizeof pad; ++i) pad[i] = key[i] ^ 0x5c;
    outer_ = kShaInitialState;
    engine_.compress(outer_, pad, 1);
    wipeMemory(pad, sizeof pad);
    wipeMemory(key, sizeof key);

    grid_.assign(kLamportGridBytes, '\0');
    char* p = grid_.data();
    *p++ = '[';
    for (std::size_t i = 0; i < kRows; ++i) {
      if (i != 0) *p++ = ',';
      std::copy_n("[\"", 2, p);
      std::copy_n("\",\"", 3, p + 2 + kHexLen);
      std::copy_n("\"]", 2, p + 2 + kHexLen + 3 + kHexLen);
      p += kRowBytes;
    }
    *p = ']';
  }

  ~GridBuilder() {
    wipeMemory(&inner_, sizeof inner_);
    wipeMemory(&outer_, sizeof outer_);
  }
  GridBuilder(const GridBuilder&) = delete;
  GridBuilder& operator=(const GridBuilder&) = delete;

  // The grid of key k, valid until the next call.
  const std::string& grid(std::int64_t k) {
    // An entry's label block: "orlu-lamport-v1:<k>:<i>:<j>" then the
    // padding; k has at most 19 digits, i at most 3.
    unsigned char label[kShaBlockBytes];
    static_assert(kGridLabelPrefix.size() + 19 + 1 + 3 + 1 + 1 < 56);
    char* const msg = reinterpret_cast<char*>(label);
    std::memcpy(msg, kGridLabelPrefix.data(), kGridLabelPrefix.size());
    char* const afterK =
        std::to_chars(msg + kGridLabelPrefix.size(), msg + kGridLabelPrefix.size() + 19, k).ptr;
    *afterK = ':';
    // Two rows, four entries, at a time.
    static_assert(kRows % 2 == 0);
    unsigned char labels[4][kShaBlockBytes];
    unsigned char digests[4][kDigestBytes];
    const unsigned char* const labelPtrs[4] = {labels[0], labels[1], labels[2], labels[3]};
    unsigned char* const digestPtrs[4] = {digests[0], digests[1], digests[2], digests[3]};
    char* row = grid_.data() + 1;
    for (std::size_t i = 0; i < kRows; i += 2) {
      for (std::size_t r = 0; r < 2; ++r) {
        char* q = std::to_chars(afterK + 1, afterK + 4, i + r).ptr;
        *q++ = ':';
        *q++ = '0';
        const auto used = static_cast<std::size_t>(q - msg);
        shaPadBlock(label, used, kShaBlockBytes);
        std::memcpy(labels[2 * r], label, kShaBlockBytes);
        std::memcpy(labels[2 * r + 1], label, kShaBlockBytes);
        labels[2 * r + 1][used - 1] = '1';
      }
      // The HMAC is the Lamport secret; the grid holds its hash.
      engine_.hashOfHmac4(inner_, outer_, labelPtrs, digestPtrs);
      for (std::size_t r = 0; r < 2; ++r, row += kRowBytes + 1) {
        hexDigest(row + 2, digests[2 * r]);
        hexDigest(row + 2 + kHexLen + 3, digests[2 * r + 1]);
      }
    }
    return grid_;
  }

  // The SHA-256 of the grid of key k, in hexadecimal.
  std::string commitment(std::int64_t k) {
    const std::string& g = grid(k);
    unsigned char digest[kDigestBytes];
    shaDigest(engine_, g.data(), g.size(), digest);
    std::string out(2 * kDigestBytes, '\0');
    hexDigest(out.data(), digest);
    return out;
  }

 private:
  const ShaEngine& engine_;
  ShaState inner_;
  ShaState outer_;
  std::string grid_;
};

// Wipes a string of secrets when the scope ends (what was moved out of it is
// no longer there).
struct StringWiper {
  std::string& s;
  ~StringWiper() { wipeString(s); }
};

// The commitments of keys 0..count-1. The grids are independent, and after
// scrypt they are most of a derivation's work, so they are spread over the
// processor's cores: threads take the next key until none is left, the
// calling thread among them. Without further threads the calling thread does
// them all.
canon::StringList lamportCommitments(std::string_view root, int count) {
  canon::StringList out(static_cast<std::size_t>(count));
  std::atomic<int> next{0};
  auto work = [&out, &next, root, count] {
    // Two keys at a time, so that their grids are hashed side by side.
    GridBuilder first(root);
    GridBuilder second(root);
    for (int k = next.fetch_add(2); k < count; k = next.fetch_add(2)) {
      if (k + 1 == count) {
        out[static_cast<std::size_t>(k)] = first.commitment(k);
        break;
      }
      const std::string& a = first.grid(k);
      const std::string& b = second.grid(k + 1);
      unsigned char digests[2][kDigestBytes];
      shaDigest2(bestShaEngine(), a.data(), b.data(), a.size(), digests[0], digests[1]);
      for (std::size_t i = 0; i < 2; ++i) {
        std::string& hex = out[static_cast<std::size_t>(k) + i];
        hex.resize(2 * kDigestBytes);
        hexDigest(hex.data(), digests[i]);
      }
    }
  };
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  const int helpers = std::min({cores - 1, count / kMinKeysPerThread - 1, kMaxLamportThreads - 1});
  {
    std::vector<std::jthread> threads;  // joined when the scope ends, however it ends
    for (int i = 0; i < helpers; ++i) {
      try {
        threads.emplace_back(work);
      } catch (const std::system_error&) {
        break;
      }
    }
    work();
  }
  return out;
}

Error negativeIndex() { return Error("lamport key index must not be negative"); }

}  // namespace

PrivatePayload::~PrivatePayload() {
  wipeString(recoveryPhrase);
  wipeString(ed25519PrivatePem);
  wipeString(lamportSeedB64);
}

const json::Record<PrivatePayload>& PrivatePayload::jsonRecord() {
  static const json::Record<PrivatePayload> r{
      "PrivatePayload",
      {
          json::field("wallet_address", &PrivatePayload::walletAddress),
          json::field("recovery_profile", &PrivatePayload::recoveryProfile),
          json::field("recovery_phrase", &PrivatePayload::recoveryPhrase),
          json::field("ed25519_private_pem", &PrivatePayload::ed25519PrivatePem),
          json::field("lamport_seed_b64", &PrivatePayload::lamportSeedB64),
          json::field("lamport_max_keys", &PrivatePayload::lamportMaxKeys),
          json::field("next_lamport_key_index", &PrivatePayload::nextLamportKeyIndex),
          json::field("created_at", &PrivatePayload::createdAt),
      }};
  return r;
}

const json::Record<Wallet>& Wallet::jsonRecord() {
  static const json::Record<Wallet> r{"Wallet",
                                      {
                                          json::field("Address", &Wallet::address),
                                          json::field("Label", &Wallet::label),
                                          json::field("Purpose", &Wallet::purpose),
                                          json::field("ProfileSHA256", &Wallet::profileSHA256),
                                          json::field("CreatedAt", &Wallet::createdAt),
                                          json::field("Status", &Wallet::status),
                                          json::field("Derivation", &Wallet::derivation),
                                          json::field("Profile", &Wallet::profile),
                                          json::field("PublicProfile", &Wallet::publicProfile),
                                          json::field("Private", &Wallet::privatePayload),
                                      }};
  return r;
}

std::string sha256HexBytes(std::string_view bytes) { return shaHex(bytes); }

Result<std::string> pemPublic(std::string_view publicKey) {
  if (publicKey.size() != 32) return Error("ed25519 public key must be 32 bytes");
  auto der = ed25519PublicDer(publicKey);
  if (!der) return der.error();
  SecretString pem = pemEncode("PUBLIC KEY", *der);
  return std::string(pem.begin(), pem.end());
}

Result<SecretString> pemPrivate(std::string_view privateKey64) {
  if (privateKey64.size() != 64) return Error("ed25519 private key must be 64 bytes");
  auto der = ed25519PrivateDer(privateKey64.substr(0, 32));
  if (!der) return der.error();
  return pemEncode("PRIVATE KEY", view(*der));
}

Result<std::string> lamportGrid(std::string_view root, std::int64_t k) {
  if (k < 0) return negativeIndex();
  GridBuilder builder(root);
  return builder.grid(k);
}

Result<std::string> lamportCommitment(std::string_view root, std::int64_t k) {
  if (k < 0) return negativeIndex();
  GridBuilder builder(root);
  return builder.commitment(k);
}

Result<Wallet> Derive(std::string_view phrase, std::string_view network, std::string_view purpose,
                      int keyCount) {
  std::string normalized = NormalizeMnemonic(phrase);
  const StringWiper wipeNormalized{normalized};
  auto entropy = mnemonicEntropy(phrase);
  if (!entropy) return entropy.error();
  if (network.empty()) network = kDefaultNetwork;
  if (purpose.empty()) purpose = kDefaultPurpose;
  if (keyCount <= 0) keyCount = kDefaultKeyCount;

  SecretBytes password(kDerivationLabel.begin(), kDerivationLabel.end());
  password.insert(password.end(), entropy->begin(), entropy->end());
  *entropy = SecretBytes();
  auto seed = scryptlite::Key(view(password), network, kSeedScryptN, kSeedScryptR, kSeedScryptP,
                              kSeedLength);
  password = SecretBytes();
  if (!seed) return seed.error();

  auto key = ed25519FromSeed(view(*seed));
  if (!key) return key.error();
  auto publicPem = pemPublic(key->publicKey);
  if (!publicPem) return publicPem.error();
  auto privatePem = pemPrivate(view(key->privateKey64()));
  if (!privatePem) return privatePem.error();
  key->seed = SecretBytes();

  std::string rootLabel;
  rootLabel.append(kRootLabelPrefix).append(network).append(":").append(purpose);
  const SecretBytes root = hmacSHA256(view(*seed), rootLabel);
  *seed = SecretBytes();

  canon::StringList commitments = lamportCommitments(view(root), keyCount);

  Wallet w;
  w.publicProfile = canon::Map{
      {"profile", canon::Value(kProfileID)},
      {"network_id", canon::Value(network)},
      {"ed25519_public_pem", canon::Value(*publicPem)},
      {"lamport_commitments_sha256", canon::Value(std::move(commitments))},
      {"lamport_max_keys", canon::Value(static_cast<std::int64_t>(keyCount))},
      {"recovery_profile", canon::Value(kRecoveryProfile)},
  };
  auto canonical = canon::JSON(canon::Value(w.publicProfile));
  if (!canonical) return canonical.error();
  const std::string createdAt = now();

  w.profileSHA256 = shaHex(*canonical);
  w.address.append(kAddressPrefix).append(w.profileSHA256, 0, 40);
  w.label = kWalletLabel;
  w.purpose = purpose;
  w.createdAt = createdAt;
  w.status = kWalletStatus;
  w.derivation = kDerivationID;
  w.profile = kProfileID;

  PrivatePayload& p = w.privatePayload;
  p.walletAddress = w.address;
  p.recoveryProfile = kRecoveryProfile;
  p.recoveryPhrase = std::move(normalized);
  p.ed25519PrivatePem.assign(privatePem->begin(), privatePem->end());
  p.lamportSeedB64 = base64::encode(view(root));
  p.lamportMaxKeys = keyCount;
  p.nextLamportKeyIndex = 0;
  p.createdAt = createdAt;
  return w;
}

}  // namespace narv::orluwallet
