/*
 * Checks AES-GCM sealing against fixed bytes, then opening against both intact and altered input.
 * The tests share one fixed key and nonce, so sealing is repeatable and the output can be compared
 * byte for byte. The refusal test seals once and changes one input per attempt, so each refusal
 * has a single cause.
 */
#include "crypto/aes_gcm.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "base/hex.h"

namespace narv {
namespace {

// Vectors computed apart from this code (Node's crypto module): key 00..1f,
// nonce 00..0b.
struct Fixture {
  std::array<std::uint8_t, 32> key{};
  std::string nonce;
  Fixture() {
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    // Appends the raw values 0 to 11, not digits; the first is a zero byte, so the nonce's length
    // must come from size().
    for (char i = 0; i < 12; ++i) nonce += i;
  }
};

std::string text(const SecretBytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

TEST(AesGcm, SealsToKnownBytesAndOpensThem) {
  const Fixture f;
  struct Case {
    std::string aad, plain, sealedHex;
  } cases[] = {
      {"account|wallet", "hello vault", "2f67ba77aac5b47af82de311b0f61b9d3afdfdcf89fd54321d36d2"},
      {"", "", "f4c2db1dc38805a37b92171c5d0a81cc"},  // tag only
  };
  for (const auto& c : cases) {
    // Sealed output is ciphertext followed by the tag: 11 bytes of "hello vault" give 11 + 16 = 27
    // bytes, 54 hex digits.
    auto sealed = aesGcmSeal(f.key.data(), f.nonce, c.aad, c.plain);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(hexEncode(*sealed), c.sealedHex);
    auto opened = aesGcmOpen(f.key.data(), f.nonce, c.aad, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(text(*opened), c.plain);
  }
}

TEST(AesGcm, AnythingThatDoesNotAuthenticateIsRefused) {
  Fixture f;
  const std::string sealed = *aesGcmSeal(f.key.data(), f.nonce, "aad", "secret payload");
  std::string flippedTag = sealed;
  flippedTag.back() ^= 1;
  std::string flippedText = sealed;
  flippedText.front() ^= 1;
  EXPECT_FALSE(aesGcmOpen(f.key.data(), f.nonce, "aad", flippedTag));
  EXPECT_FALSE(aesGcmOpen(f.key.data(), f.nonce, "aad", flippedText));
  EXPECT_FALSE(aesGcmOpen(f.key.data(), f.nonce, "aaD", sealed));
  // One byte too short to hold even a tag.
  EXPECT_FALSE(aesGcmOpen(f.key.data(), f.nonce, "aad", sealed.substr(0, kAesGcmTagBytes - 1)));
  EXPECT_FALSE(aesGcmOpen(f.key.data(), f.nonce, "aad", ""));
  std::string otherNonce = f.nonce;
  otherNonce[0] ^= 1;
  EXPECT_FALSE(aesGcmOpen(f.key.data(), otherNonce, "aad", sealed));
  // Changes the shared key in place, so it must follow the checks that need the original.
  f.key[31] ^= 1;
  EXPECT_FALSE(aesGcmOpen(f.key.data(), f.nonce, "aad", sealed));
}

}  // namespace
}  // namespace narv
