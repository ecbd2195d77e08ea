/*
 * Tests a wallet derived from a 24-word phrase. A phrase, network, purpose and key count go
 * through ow::Derive, and the resulting profile, private payload and address are held against
 * stored vectors, against sibling wallets that differ in one input, and against values rebuilt
 * from simpler primitives. The helpers at the top build phrases, unwrap results and give secrets a
 * printable or string form. The tests share no mutable state, so they can run in any order. The
 * address follows from the hash of the canonical public profile, so a change to that profile or
 * its encoding shows up in several checks at once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iterator>
#include <set>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/hmac.h"
#include "base/files.h"
#include "base/hex.h"
#include "canon/canon.h"
#include "crypto/base64.h"
#include "crypto/keys.h"
#include "crypto/sha256.h"
#include "json/json.h"
#include "orluwallet/derive.h"
#include "orluwallet/words.h"

namespace {

namespace ow = narv::orluwallet;
namespace canon = narv::canon;
namespace json = narv::json;

std::string bytesHex(std::string_view s) { return narv::hexEncode(s); }
std::string bytesHex(const narv::SecretBytes& b) { return narv::hexEncode(b.data(), b.size()); }
// The view does not own the bytes: the SecretBytes must outlive it. Passing a temporary is fine
// only while the view is used within the same full expression, as genericGrid does.
std::string_view view(const narv::SecretBytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Steps through the list by 7 from firstWord, wrapping at 256. The last offset is 7 * 23 = 161, so
// the 24 indices never repeat; phraseOf(3) uses 3, 10, 17 and so on up to 164.
std::string phraseOf(std::size_t firstWord) {
  std::string phrase;
  for (std::size_t i = 0; i < 24; ++i) {
    if (i != 0) phrase += ' ';
    phrase += ow::wordList[(firstWord + 7 * i) % 256];
  }
  return phrase;
}

// Uses EXPECT rather than ASSERT because gtest's fatal assertions only compile in functions
// returning void. A failed derivation is therefore recorded and the caller goes on with an empty
// wallet.
ow::Wallet derive(std::string_view phrase, std::string_view network, std::string_view purpose,
                  int keys) {
  auto w = ow::Derive(phrase, network, purpose, keys);
  EXPECT_TRUE(w.ok()) << w.error().message();
  return w.ok() ? std::move(*w) : ow::Wallet{};
}

// An encoding failure comes back as text, so a comparison with an expected profile fails and
// prints the cause.
std::string canonicalProfile(const ow::Wallet& w) {
  auto r = canon::JSON(canon::Value(w.publicProfile));
  return r ? *r : "error: " + r.error().message();
}

const std::string& publicPem(const ow::Wallet& w) {
  return w.publicProfile.at("ed25519_public_pem").text();
}
const canon::StringList& commitments(const ow::Wallet& w) {
  return w.publicProfile.at("lamport_commitments_sha256").stringList();
}

// The DER inside the first PEM block of `pem`.
std::string pemBody(std::string_view pem) {
  // Without a readable block the result is an empty string, which the callers' size or content
  // checks then reject.
  auto block = narv::pemDecodeFirst(pem);
  return block ? std::string(block->bytes.begin(), block->bytes.end()) : std::string();
}

// The grid of key k written the long way: generic values and the one-shot
// HMAC, SHA-256 and canonical JSON.
std::string genericGrid(std::string_view root, std::int64_t k) {
  // The result is 256 rows of two hex digests. For k = 0, i = 5, j = 1 the label is
  // "orlu-lamport-v1:0:5:1".
  canon::List rows;
  for (int i = 0; i < 256; ++i) {
    canon::StringList row;
    for (int j = 0; j < 2; ++j) {
      const std::string label = "orlu-lamport-v1:" + std::to_string(k) + ":" + std::to_string(i) +
                                ":" + std::to_string(j);
      // The HMAC output is hashed once more, so the grid carries digests of the per-cell secrets
      // and not the secrets themselves.
      row.push_back(ow::sha256HexBytes(view(narv::hmacSHA256(root, label))));
    }
    rows.emplace_back(std::move(row));
  }
  auto r = canon::JSON(canon::Value(std::move(rows)));
  return r ? *r : "error";
}

TEST(WalletDerive, ReferenceVectors) {
  // Found relative to this source file: from tests/unit, going up one level and into vectors gives
  // tests/vectors/wallet.json. If the compiler was given a relative source path, the lookup also
  // depends on the working directory.
  const auto path =
      std::filesystem::path(__FILE__).parent_path() / ".." / "vectors" / "wallet.json";
  auto text = narv::readFile(path.lexically_normal().string());
  ASSERT_TRUE(text.ok()) << text.error().message();
  auto doc = json::parse(*text);
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  const json::Value* entries = doc->find("wallet");
  ASSERT_NE(entries, nullptr);
  // With an empty list the loop below would run no checks and the test would still pass.
  ASSERT_FALSE(entries->items.empty());

  for (const json::Value& e : entries->items) {
    // An absent key yields a marker instead of a null dereference, so the comparison that uses it
    // fails visibly. For keys_arg, std::stoi throws on that marker.
    auto str = [&e](std::string_view key) {
      const json::Value* v = e.find(key);
      return v != nullptr ? v->text : std::string("<missing>");
    };
    const std::string phrase = str("phrase_input");
    SCOPED_TRACE(phrase);
    const int keysArg = std::stoi(str("keys_arg"));
    const ow::Wallet w = derive(phrase, str("network_arg"), str("purpose_arg"), keysArg);
    // Repeats the defaulting rules expected of ow::Derive: an empty network or purpose selects the
    // named default, and a key count of zero or less selects 64.
    const std::string network = str("network_arg").empty() ? "orlu-mainnet" : str("network_arg");
    const std::string purpose = str("purpose_arg").empty() ? "WORKER_REWARD" : str("purpose_arg");
    const std::int64_t keys = keysArg > 0 ? keysArg : 64;

    auto entropy = ow::mnemonicEntropy(phrase);
    ASSERT_TRUE(entropy.ok());
    EXPECT_EQ(bytesHex(*entropy), str("entropy_hex"));
    EXPECT_EQ(w.privatePayload.recoveryPhrase, str("normalized_phrase"));
    // The PKCS#8 form ends with the seed.
    const std::string der = pemBody(w.privatePayload.ed25519PrivatePem);
    // 16 bytes of header plus the 32-byte seed make 48. The check is fatal because substr(16)
    // throws on a string shorter than 16 bytes.
    ASSERT_EQ(der.size(), 48U);
    EXPECT_EQ(bytesHex(der.substr(16)), str("seed_hex"));
    EXPECT_EQ(publicPem(w), str("ed25519_public_pem"));
    EXPECT_EQ(w.privatePayload.ed25519PrivatePem, str("ed25519_private_pem"));
    EXPECT_EQ(w.privatePayload.lamportSeedB64, str("lamport_root_b64"));
    // Must stop the test on a mismatch, since front() and back() are undefined on an empty list.
    ASSERT_EQ(commitments(w).size(), static_cast<std::size_t>(keys));
    EXPECT_EQ(commitments(w).front(), str("commitment_first"));
    EXPECT_EQ(commitments(w).back(), str("commitment_last"));
    const std::string profile = canonicalProfile(w);
    EXPECT_EQ(std::to_string(profile.size()), str("canonical_profile_length"));
    // The vector's hash is matched twice: here against the hash of the re-encoded profile, and
    // next against the one stored in the wallet. Together they show that the stored hash covers
    // exactly these canonical bytes.
    EXPECT_EQ(narv::shaHex(profile), str("profile_sha256"));
    EXPECT_EQ(w.profileSHA256, str("profile_sha256"));
    EXPECT_EQ(w.address, str("address"));

    // Recomputes the first commitment from the exported root alone, which shows that the private
    // payload is enough to regenerate what the public profile lists.
    auto root = narv::base64::decode(w.privatePayload.lamportSeedB64);
    ASSERT_TRUE(root.ok());
    EXPECT_EQ(*ow::lamportCommitment(*root, 0), str("commitment_first"));

    EXPECT_EQ(w.label, "NARV Node Reward Wallet");
    EXPECT_EQ(w.purpose, purpose);
    EXPECT_EQ(w.status, "ACTIVE");
    EXPECT_EQ(w.derivation, "orlu-pq-mnemonic-24-v1");
    EXPECT_EQ(w.profile, "ORLU_PQ_FULL_SERVICE_V1_ED25519_LAMPORT_QUILN20");
    EXPECT_EQ(w.publicProfile.at("network_id").text(), network);
    EXPECT_FALSE(w.createdAt.empty());
    const ow::PrivatePayload& p = w.privatePayload;
    EXPECT_EQ(p.walletAddress, w.address);
    EXPECT_EQ(p.recoveryProfile, "ORLU_MNEMONIC_24_V1");
    EXPECT_EQ(p.lamportMaxKeys, keys);
    // Lamport keys are good for one signature each, so a fresh wallet starts counting at the
    // first.
    EXPECT_EQ(p.nextLamportKeyIndex, 0);
    EXPECT_EQ(p.createdAt, w.createdAt);
  }
}

TEST(WalletDerive, WhatEachInputChanges) {
  const std::string phrase = phraseOf(3);
  const ow::Wallet base = derive(phrase, "", "", 0);
  const ow::Wallet explicitDefaults = derive(phrase, "orlu-mainnet", "WORKER_REWARD", 64);
  const ow::Wallet otherNetwork = derive(phrase, "orlu-testnet", "", 0);
  // A negative key count must act like zero and give the default of 64, checked further down.
  const ow::Wallet otherPurpose = derive(phrase, "", "STORAGE_REWARD", -1);
  const ow::Wallet fewKeys = derive(phrase, "", "", 3);
  // Mixed case and every kind of white space between, before and after.
  const std::string_view gaps[] = {"\t",           "\n  ", "\xc2\xa0",
                                   "\xe3\x80\x80", "\r\n", "\xe2\x80\xa8 "};
  std::string messyPhrase = "\xe3\x80\x80 ";
  std::size_t word = 0;
  // The counter advances at each gap, so words 0, 2, 4 and so on become upper case while the
  // others stay as they are. The 23 gaps cycle through the six kinds, using each at least three
  // times; some are multi-byte UTF-8, so splitting on ASCII spaces alone would fail.
  for (char c : phrase) {
    if (c == ' ') {
      messyPhrase += gaps[word++ % std::size(gaps)];
    } else {
      messyPhrase +=
          word % 2 == 0 ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    }
  }
  messyPhrase += "\xc2\xa0\n";
  const ow::Wallet messy = derive(messyPhrase, "", "", 0);

  // Iterating over pointers avoids copying the wallets into the initializer list.
  for (const ow::Wallet* same : {&explicitDefaults, &messy}) {
    EXPECT_EQ(same->address, base.address);
    EXPECT_EQ(canonicalProfile(*same), canonicalProfile(base));
    EXPECT_EQ(same->privatePayload.ed25519PrivatePem, base.privatePayload.ed25519PrivatePem);
    EXPECT_EQ(same->privatePayload.lamportSeedB64, base.privatePayload.lamportSeedB64);
    // The payload keeps the normalized phrase, not the text as typed.
    EXPECT_EQ(same->privatePayload.recoveryPhrase, phrase);
  }

  // The network salts the seed: everything changes.
  EXPECT_NE(publicPem(otherNetwork), publicPem(base));
  EXPECT_NE(otherNetwork.privatePayload.ed25519PrivatePem, base.privatePayload.ed25519PrivatePem);
  EXPECT_NE(otherNetwork.privatePayload.lamportSeedB64, base.privatePayload.lamportSeedB64);
  EXPECT_NE(commitments(otherNetwork).front(), commitments(base).front());
  EXPECT_NE(otherNetwork.address, base.address);

  // The purpose enters only the Lamport root.
  EXPECT_EQ(publicPem(otherPurpose), publicPem(base));
  EXPECT_EQ(otherPurpose.privatePayload.ed25519PrivatePem, base.privatePayload.ed25519PrivatePem);
  EXPECT_NE(otherPurpose.privatePayload.lamportSeedB64, base.privatePayload.lamportSeedB64);
  EXPECT_NE(commitments(otherPurpose).front(), commitments(base).front());
  EXPECT_NE(otherPurpose.address, base.address);
  EXPECT_EQ(otherPurpose.purpose, "STORAGE_REWARD");
  EXPECT_EQ(commitments(otherPurpose).size(), 64U);

  // The key count changes how many commitments there are, not what they are.
  ASSERT_EQ(commitments(fewKeys).size(), 3U);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(commitments(fewKeys)[k], commitments(base)[k]);
  EXPECT_EQ(fewKeys.privatePayload.lamportSeedB64, base.privatePayload.lamportSeedB64);
  // The address still differs, because the shorter commitment list is part of the hashed profile.
  EXPECT_NE(fewKeys.address, base.address);
  EXPECT_EQ(fewKeys.privatePayload.lamportMaxKeys, 3);

  // Shapes.
  for (const ow::Wallet* w : {&base, &otherNetwork, &fewKeys}) {
    // 5 characters of "orlu_" plus the first 40 of the 64 hex digits of the profile hash.
    EXPECT_EQ(w->address.size(), 45U);
    EXPECT_EQ(w->address.rfind("orlu_", 0), 0U);
    EXPECT_EQ(w->address.substr(5), w->profileSHA256.substr(0, 40));
    EXPECT_EQ(w->profileSHA256.size(), 64U);
    // Padded base64 turns 32 bytes into 4 * 11 = 44 characters.
    EXPECT_EQ(w->privatePayload.lamportSeedB64.size(), 44U);
    for (const auto& c : commitments(*w)) {
      EXPECT_EQ(c.size(), 64U);
      EXPECT_EQ(c.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    // A set drops duplicates, so equal sizes mean that no two keys of a wallet share a commitment.
    std::set<std::string> distinct(commitments(*w).begin(), commitments(*w).end());
    EXPECT_EQ(distinct.size(), commitments(*w).size());
  }
  // rfind with position 0 is a prefix test. In the raw string, \n is a backslash and an n: the
  // JSON escape, not a line break.
  EXPECT_EQ(
      canonicalProfile(base).rfind(R"({"ed25519_public_pem":"-----BEGIN PUBLIC KEY-----\n)", 0),
      0U);
}

TEST(WalletDerive, BadPhrasesGiveNoWallet) {
  struct Case {
    std::string phrase;
    std::string message;
  };
  // The first three phrases have 23, 0 and 25 words and fail on the count. The last swaps one word
  // and keeps 24, so it gets as far as the word lookup; its message shows the word already in
  // lower case.
  const Case cases[] = {
      {phraseOf(0).substr(phraseOf(0).find(' ') + 1),
       "recovery phrase must contain exactly 24 ORLU words"},
      {"", "recovery phrase must contain exactly 24 ORLU words"},
      {phraseOf(0) + " able", "recovery phrase must contain exactly 24 ORLU words"},
      {"Zebra " + phraseOf(0).substr(phraseOf(0).find(' ') + 1),
       "unknown ORLU recovery word: zebra"},
  };
  for (const auto& c : cases) {
    auto w = ow::Derive(c.phrase, "", "", 0);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().message(), c.message);
  }
}

TEST(WalletLamport, FastGridMatchesTheGenericOne) {
  struct Case {
    std::string root;
    std::int64_t k;
  };
  // The largest k has 19 digits and gives the longest labels, up to 41 bytes. Root lengths sit on
  // both sides of HMAC-SHA-256's 64-byte block: 64 is still used as it is, 65 is the first to be
  // hashed.
  const Case cases[] = {
      {std::string(32, '\x5a'), 0},
      {std::string(32, '\x00'), 63},
      {std::string("0123456789abcdef0123456789abcdef"), 9223372036854775807},
      {std::string(), 1},
      {std::string(64, '\xff'), 2},
      {std::string(65, '\x11'), 3},  // longer than a block: hashed first
      {std::string(131, '\xaa'), 4},
  };
  for (const auto& c : cases) {
    auto grid = ow::lamportGrid(c.root, c.k);
    ASSERT_TRUE(grid.ok());
    EXPECT_EQ(grid->size(), ow::kLamportGridBytes);
    EXPECT_EQ(*grid, genericGrid(c.root, c.k)) << "root of " << c.root.size() << ", k " << c.k;
    // A commitment is the SHA-256 of the grid's bytes, so any change to the grid's text would
    // change addresses too.
    EXPECT_EQ(*ow::lamportCommitment(c.root, c.k), narv::shaHex(*grid));
  }
  // Key indices start at 0; a negative one must be refused with an error rather than formatted
  // into a label.
  auto negative = ow::lamportCommitment(std::string(32, 'x'), -1);
  ASSERT_FALSE(negative.ok());
}

TEST(WalletHelpers, HmacSHA256) {
  // RFC 4231 test cases 1, 2, 4 and 6.
  struct Case {
    std::string key;
    std::string message;
    std::string_view mac;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16"
       "\x17\x18\x19",
       std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) EXPECT_EQ(bytesHex(narv::hmacSHA256(c.key, c.message)), c.mac);
  EXPECT_EQ(ow::sha256HexBytes(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(WalletHelpers, PemForms) {
  auto key = narv::ed25519FromSeed(std::string(32, '\x07'));
  ASSERT_TRUE(key.ok());
  auto pub = ow::pemPublic(key->publicKey);
  ASSERT_TRUE(pub.ok());
  // Kept in a named variable because view() only points into it.
  const auto priv64 = key->privateKey64();
  auto priv = ow::pemPrivate(view(priv64));
  ASSERT_TRUE(priv.ok());

  struct Case {
    std::string pem;
    std::string_view type;
    std::string_view derPrefix;
    std::string keyBytes;
    std::size_t lineLength;
  };
  // The line lengths follow from the DER sizes: 12 + 32 = 44 bytes give 60 base64 characters, and
  // 16 + 32 = 48 give 64. The private form takes the 64-byte key but encodes only its 32-byte
  // seed.
  const Case cases[] = {
      {*pub, "PUBLIC KEY", "302a300506032b6570032100", key->publicKey, 60},
      {std::string(priv->begin(), priv->end()), "PRIVATE KEY", "302e020100300506032b657004220420",
       std::string(32, '\x07'), 64},
  };
  for (const auto& c : cases) {
    const std::string begin = "-----BEGIN " + std::string(c.type) + "-----\n";
    const std::string end = "-----END " + std::string(c.type) + "-----\n";
    ASSERT_EQ(c.pem.rfind(begin, 0), 0U) << c.pem;
    // The extra 1 is the newline after the base64 line. An exact size leaves no room for further
    // lines or trailing text, and it keeps the subtraction below from wrapping.
    ASSERT_EQ(c.pem.size(), begin.size() + c.lineLength + 1 + end.size()) << c.pem;
    EXPECT_EQ(c.pem.substr(c.pem.size() - end.size()), end);
    const std::string der = pemBody(c.pem);
    EXPECT_EQ(bytesHex(der), std::string(c.derPrefix) + bytesHex(c.keyBytes));
  }

  EXPECT_FALSE(ow::pemPublic(std::string(31, 'x')).ok());
  // A bare 32-byte seed is refused: the private form wants the 64-byte key.
  EXPECT_FALSE(ow::pemPrivate(std::string(32, 'x')).ok());
}

TEST(WalletRecord, JsonFormAndBack) {
  const ow::Wallet w = derive(phraseOf(11), "", "", 2);
  auto encoded = json::encode(w);
  ASSERT_TRUE(encoded.ok());
  // Members in table order; the public profile in canonical order.
  std::vector<std::size_t> at;
  // The quotes and colon are part of each search text, so "Profile": cannot match inside
  // ProfileSHA256 or PublicProfile.
  for (std::string_view key :
       {"\"Address\":", "\"Label\":", "\"Purpose\":", "\"ProfileSHA256\":", "\"CreatedAt\":",
        "\"Status\":", "\"Derivation\":", "\"Profile\":",
        "\"PublicProfile\":{\"ed25519_public_pem\":", "\"Private\":{\"wallet_address\":"}) {
    at.push_back(encoded->find(key));
    EXPECT_NE(at.back(), std::string::npos) << key;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << *encoded;
  auto privatePart = json::encode(w.privatePayload);
  ASSERT_TRUE(privatePart.ok());
  // Position 0 means that wallet_address opens the object, with nothing before it.
  EXPECT_EQ(privatePart->find(R"({"wallet_address":")"), 0U);
  std::vector<std::size_t> order;
  for (std::string_view key :
       {R"("wallet_address":)", R"("recovery_profile":)", R"("recovery_phrase":)",
        R"("ed25519_private_pem":)", R"("lamport_seed_b64":)", R"("lamport_max_keys":)",
        R"("next_lamport_key_index":)", R"("created_at":)"}) {
    order.push_back(privatePart->find(key));
    EXPECT_NE(order.back(), std::string::npos) << key;
  }
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << *privatePart;

  ow::Wallet back;
  ASSERT_TRUE(json::decode(*encoded, back).ok());
  EXPECT_EQ(back.address, w.address);
  EXPECT_EQ(canonicalProfile(back), canonicalProfile(w));
  // Hashing the decoded profile again must give the original hash; a member lost or altered on the
  // way through JSON would break the link between profile and address.
  EXPECT_EQ(narv::shaHex(canonicalProfile(back)), w.profileSHA256);
  EXPECT_EQ(back.privatePayload.recoveryPhrase, w.privatePayload.recoveryPhrase);
  EXPECT_EQ(back.privatePayload.lamportMaxKeys, 2);
}

}  // namespace
