#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "crypto/base64.h"
#include "crypto/sha256.h"
#include "json/json.h"
#include "orluwallet/vault.h"
#include "scryptlite/scryptlite.h"

namespace {

namespace ow = narv::orluwallet;
namespace json = narv::json;
namespace base64 = narv::base64;

constexpr std::string_view kPassword = "correct horse battery";
constexpr std::string_view kAccount = "acct-7";
constexpr std::string_view kAddress = "orlu_0123456789abcdef0123456789abcdef01234567";
constexpr std::string_view kAuthFailure = "incorrect vault password or damaged vault";

ow::PrivatePayload samplePayload(std::string_view address = kAddress) {
  ow::PrivatePayload p;
  p.walletAddress = address;
  p.recoveryProfile = "ORLU_MNEMONIC_24_V1";
  p.recoveryPhrase = "able about above acid \xc3\xa9";
  p.ed25519PrivatePem = "-----BEGIN PRIVATE KEY-----\nMC4CAQAw\n-----END PRIVATE KEY-----\n";
  p.lamportSeedB64 = std::string(43, 'A') + "=";
  p.lamportMaxKeys = 64;
  p.nextLamportKeyIndex = 5;
  p.createdAt = "2024-01-02T03:04:05.5Z";
  return p;
}

std::string compactJson(const ow::PrivatePayload& p) { return *json::encode(p); }

std::string randomString(std::size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
  return s;
}

std::string aadOf(std::string_view account, std::string_view address) {
  return "NARV-VAULT-V1|" + std::string(account) + "|" + std::string(address);
}

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// AES-256-GCM written here on its own, to check the vault's layout from the
// outside: ciphertext followed by the tag. `open` gives "" on failure.
std::string gcm(bool encrypt, std::string_view key, std::string_view nonce, std::string_view aad,
                std::string_view in) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
  std::string body(encrypt ? in : in.substr(0, in.size() - 16));
  std::string out(body.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
  EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, k, iv, encrypt ? 1 : 0);
  EVP_CipherUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                   static_cast<int>(aad.size()));
  EVP_CipherUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(body.data()),
                   static_cast<int>(body.size()));
  if (encrypt) {
    EVP_CipherFinal_ex(ctx.get(), o + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, o + body.size());
    return out;
  }
  std::string tag(in.substr(in.size() - 16));
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data());
  if (EVP_CipherFinal_ex(ctx.get(), o + len, &len) != 1) return "";
  out.resize(body.size());
  return out;
}

std::string scryptKey(std::string_view password, std::string_view salt, std::int64_t n) {
  auto key = narv::scryptlite::Key(password, salt, n, 8, 1, 32);
  return key ? std::string(key->begin(), key->end()) : std::string();
}

// A vault record sealed here, with cheap scrypt parameters where they do not
// matter, around any plaintext.
ow::EncryptedVault sealRecord(std::int64_t n, std::string_view plaintext,
                              std::string_view address = kAddress) {
  const std::string salt = randomString(16);
  const std::string nonce = randomString(12);
  ow::EncryptedVault v;
  v.format = "NARV_ORLU_ENCRYPTED_VAULT_V1";
  v.version = 1;
  v.accountID = kAccount;
  v.walletAddress = address;
  v.kdf = "scrypt";
  v.n = n;
  v.r = 8;
  v.p = 1;
  v.saltB64 = base64::encode(salt);
  v.cipher = "AES-256-GCM";
  v.nonceB64 = base64::encode(nonce);
  v.ciphertextB64 = base64::encode(
      gcm(true, scryptKey(kPassword, salt, n), nonce, aadOf(kAccount, address), plaintext));
  return v;
}

std::string openMessage(std::string_view password, const ow::EncryptedVault& v) {
  auto r = ow::DecryptVault(password, v);
  return r ? "opened" : r.error().message();
}

// Flips one bit of decoded byte `i` (from the end when negative) of a Base64
// member.
std::string flipByte(const std::string& b64, long i) {
  std::string bytes = *base64::decode(b64);
  bytes[static_cast<std::size_t>(i < 0 ? static_cast<long>(bytes.size()) + i : i)] ^= 0x01;
  return base64::encode(bytes);
}

class VaultSealed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto v = ow::EncryptVault(kPassword, kAccount, " Foo@Example.COM\n", samplePayload());
    ASSERT_TRUE(v.ok()) << v.error().message();
    sealed_ = new ow::EncryptedVault(std::move(*v));
  }
  static void TearDownTestSuite() {
    delete sealed_;
    sealed_ = nullptr;
  }
  static const ow::EncryptedVault& sealed() { return *sealed_; }

 private:
  static inline ow::EncryptedVault* sealed_ = nullptr;
};

TEST_F(VaultSealed, OpensAndHasItsShape) {
  const ow::EncryptedVault& v = sealed();
  auto opened = ow::DecryptVault(kPassword, v);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(compactJson(*opened), compactJson(samplePayload()));

  EXPECT_EQ(v.format, "NARV_ORLU_ENCRYPTED_VAULT_V1");
  EXPECT_EQ(v.version, 1);
  EXPECT_EQ(v.accountID, kAccount);
  EXPECT_EQ(v.emailHash, narv::shaHex("foo@example.com"));
  EXPECT_EQ(v.walletAddress, kAddress);
  EXPECT_EQ(v.kdf, "scrypt");
  EXPECT_EQ(v.n, 32768);
  EXPECT_EQ(v.r, 8);
  EXPECT_EQ(v.p, 1);
  EXPECT_EQ(v.cipher, "AES-256-GCM");
  EXPECT_FALSE(v.createdAt.empty());
  EXPECT_EQ(v.saltB64.size(), 24U);
  EXPECT_EQ(v.nonceB64.size(), 16U);
  EXPECT_EQ(base64::decode(v.saltB64)->size(), 16U);
  EXPECT_EQ(base64::decode(v.nonceB64)->size(), 12U);
  const std::string sealedBytes = *base64::decode(v.ciphertextB64);
  EXPECT_EQ(sealedBytes.size(), compactJson(samplePayload()).size() + 16);

  // Opened from the outside: scrypt over the password as given, the
  // associated data, the tag at the end.
  const std::string key = scryptKey(kPassword, *base64::decode(v.saltB64), 32768);
  EXPECT_EQ(gcm(false, key, *base64::decode(v.nonceB64), aadOf(kAccount, kAddress), sealedBytes),
            compactJson(samplePayload()));

  auto json = json::encode(v);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(json->find(R"({"format":"NARV_ORLU_ENCRYPTED_VAULT_V1","version":1,"account_id":)"),
            0U);
}

TEST_F(VaultSealed, PasswordLengthInBytesAndFreshSealing) {
  struct Case {
    std::string_view password;
    bool accepted;
  };
  const Case cases[] = {
      {"", false},
      {"123456789", false},
      {"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", false},  // 3 characters, 9 bytes
      {"0123456789", true},
      {"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", true},  // 4 characters, 12 bytes
  };
  for (const auto& c : cases) {
    auto v = ow::EncryptVault(c.password, kAccount, "", samplePayload());
    if (!c.accepted) {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().message(), "vault password must contain at least 10 characters");
      continue;
    }
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_NE(v->saltB64, sealed().saltB64);
    EXPECT_NE(v->nonceB64, sealed().nonceB64);
    EXPECT_NE(v->ciphertextB64, sealed().ciphertextB64);
    EXPECT_EQ(v->emailHash, narv::shaHex(""));
    if (c.password == "0123456789") {
      EXPECT_EQ(openMessage("0123456789", *v), "opened");
    }
  }
}

TEST(Vault, FailuresInOrder) {
  const std::string plaintext = compactJson(samplePayload());
  const ow::EncryptedVault good = sealRecord(1024, plaintext);
  ASSERT_EQ(openMessage(kPassword, good), "opened");

  std::string wrongType;
  {
    ow::PrivatePayload p;
    wrongType = json::decode(R"({"lamport_max_keys":"many"})", p).error().message();
  }
  const std::string notJson = json::parse("not json at all").error().message();
  const std::string badN = "scrypt N must be >1 and a power of two";

  struct Case {
    std::string name;
    std::function<void(ow::EncryptedVault&)> change;
    std::string message;
    std::string_view password = kPassword;
  };
  const Case cases[] = {
      {"wrong password", [](ow::EncryptedVault&) {}, std::string(kAuthFailure),
       "correct horse battery!"},
      {"account", [](ow::EncryptedVault& v) { v.accountID = "acct-8"; }, std::string(kAuthFailure)},
      {"address", [](ow::EncryptedVault& v) { v.walletAddress[6] = 'f'; },
       std::string(kAuthFailure)},
      {"first byte", [](ow::EncryptedVault& v) { v.ciphertextB64 = flipByte(v.ciphertextB64, 0); },
       std::string(kAuthFailure)},
      {"middle byte",
       [](ow::EncryptedVault& v) { v.ciphertextB64 = flipByte(v.ciphertextB64, 100); },
       std::string(kAuthFailure)},
      {"first tag byte",
       [](ow::EncryptedVault& v) { v.ciphertextB64 = flipByte(v.ciphertextB64, -16); },
       std::string(kAuthFailure)},
      {"last tag byte",
       [](ow::EncryptedVault& v) { v.ciphertextB64 = flipByte(v.ciphertextB64, -1); },
       std::string(kAuthFailure)},
      {"salt", [](ow::EncryptedVault& v) { v.saltB64 = flipByte(v.saltB64, 3); },
       std::string(kAuthFailure)},
      {"nonce", [](ow::EncryptedVault& v) { v.nonceB64 = flipByte(v.nonceB64, 11); },
       std::string(kAuthFailure)},
      {"format case", [](ow::EncryptedVault& v) { v.format = "narv_orlu_encrypted_vault_v1"; },
       "unsupported vault format"},
      {"format letter", [](ow::EncryptedVault& v) { v.format[0] = 'n'; },
       "unsupported vault format"},
      {"format missing", [](ow::EncryptedVault& v) { v.format.clear(); },
       "unsupported vault format"},
      {"format before all",
       [](ow::EncryptedVault& v) {
         v.format += " ";
         v.saltB64 = "*";
         v.n = 0;
       },
       "unsupported vault format"},
      {"salt base64", [](ow::EncryptedVault& v) { v.saltB64[5] = '*'; },
       "illegal base64 data at input byte 5"},
      {"nonce base64", [](ow::EncryptedVault& v) { v.nonceB64 = v.nonceB64.substr(0, 15); },
       "illegal base64 data at input byte 12"},
      {"ciphertext base64", [](ow::EncryptedVault& v) { v.ciphertextB64.insert(8, "-"); },
       "illegal base64 data at input byte 8"},
      {"salt before nonce",
       [](ow::EncryptedVault& v) {
         v.saltB64[2] = '.';
         v.nonceB64[1] = '.';
       },
       "illegal base64 data at input byte 2"},
      {"nonce before ciphertext",
       [](ow::EncryptedVault& v) {
         v.nonceB64[7] = '!';
         v.ciphertextB64[0] = '!';
       },
       "illegal base64 data at input byte 7"},
      {"short ciphertext",
       [](ow::EncryptedVault& v) { v.ciphertextB64 = base64::encode(std::string(15, 'x')); },
       std::string(kAuthFailure)},
      {"empty ciphertext", [](ow::EncryptedVault& v) { v.ciphertextB64.clear(); },
       std::string(kAuthFailure)},
      {"nonce of 11",
       [](ow::EncryptedVault& v) { v.nonceB64 = base64::encode(std::string(11, 'n')); },
       std::string(kAuthFailure)},
      {"nonce of 13",
       [](ow::EncryptedVault& v) { v.nonceB64 = base64::encode(std::string(13, 'n')); },
       std::string(kAuthFailure)},
      {"nonce length before scrypt",
       [](ow::EncryptedVault& v) {
         v.nonceB64 = base64::encode(std::string(11, 'n'));
         v.n = 0;
       },
       std::string(kAuthFailure)},
      {"n missing", [](ow::EncryptedVault& v) { v.n = 0; }, badN},
      {"n not a power of two", [](ow::EncryptedVault& v) { v.n = 1000; }, badN},
      {"r zero", [](ow::EncryptedVault& v) { v.r = 0; }, "invalid scrypt parameters"},
      {"p negative", [](ow::EncryptedVault& v) { v.p = -1; }, "invalid scrypt parameters"},
      {"n before a short ciphertext",
       [](ow::EncryptedVault& v) {
         v.n = 3;
         v.ciphertextB64.clear();
       },
       badN},
      {"version 2", [](ow::EncryptedVault& v) { v.version = 2; }, "opened"},
      {"other kdf", [](ow::EncryptedVault& v) { v.kdf = "argon2id"; }, "opened"},
      {"other cipher", [](ow::EncryptedVault& v) { v.cipher = "CHACHA20-POLY1305"; }, "opened"},
      {"not JSON", [](ow::EncryptedVault& v) { v = sealRecord(1024, "not json at all"); }, notJson},
      {"wrong member type",
       [](ow::EncryptedVault& v) { v = sealRecord(1024, R"({"lamport_max_keys":"many"})"); },
       wrongType},
      {"other address inside",
       [](ow::EncryptedVault& v) {
         v = sealRecord(1024, compactJson(samplePayload("orlu_other")));
       },
       "vault address mismatch"},
      {"no address inside", [](ow::EncryptedVault& v) { v = sealRecord(1024, "{}"); },
       "vault address mismatch"},
  };
  for (const auto& c : cases) {
    ow::EncryptedVault v = good;
    c.change(v);
    EXPECT_EQ(openMessage(c.password, v), c.message) << c.name;
  }
}

TEST(Vault, RecordsFromJson) {
  // A record as read from a file: a missing n is zero, which scrypt refuses.
  ow::EncryptedVault v = sealRecord(16384, compactJson(samplePayload()));
  auto doc = json::parse(*json::encode(v));
  ASSERT_TRUE(doc.ok());
  ow::EncryptedVault back;
  ASSERT_TRUE(json::decode(*json::encode(v), back).ok());
  EXPECT_EQ(openMessage(kPassword, back), "opened");  // sealed with n = 16384

  std::erase_if(doc->members, [](const auto& m) { return m.first == "n"; });
  std::string withoutN;
  json::Writer w(withoutN);
  w.value(*doc);
  ow::EncryptedVault missing;
  ASSERT_TRUE(json::decode(withoutN, missing).ok());
  EXPECT_EQ(openMessage(kPassword, missing), "scrypt N must be >1 and a power of two");
}

TEST(Vault, AbsurdScryptParametersAreErrors) {
  const ow::EncryptedVault good = sealRecord(1024, compactJson(samplePayload()));
  struct Case {
    std::int64_t n, r, p;
  };
  const Case cases[] = {
      {std::int64_t{1} << 62, 8, 1},
      {std::int64_t{1} << 40, 8, 1},
      {1024, std::int64_t{1} << 60, 1},
      {1024, 8, std::int64_t{1} << 60},
  };
  for (const auto& c : cases) {
    ow::EncryptedVault v = good;
    v.n = c.n;
    v.r = c.r;
    v.p = c.p;
    auto r = ow::DecryptVault(kPassword, v);
    EXPECT_FALSE(r.ok()) << c.n << " " << c.r << " " << c.p;
  }
}

TEST(Vault, EmailHash) {
  struct Case {
    std::string_view email;
    std::string_view same;
  };
  const Case cases[] = {
      {"", ""},
      {" Foo@Example.COM\n", "foo@example.com"},
      {"\xc2\xa0\xc3\x80"
       "B@X.org\xe3\x80\x80",
       "\xc3\xa0"
       "b@x.org"},
      {"a B@x", "a b@x"},
      {"\xff@X", "\xff@x"},
  };
  for (const auto& c : cases) EXPECT_EQ(ow::vaultEmailHash(c.email), narv::shaHex(c.same));
}

}  // namespace
