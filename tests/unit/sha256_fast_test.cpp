/*
 * Checks each available SHA-256 engine by comparing hex strings, so a mismatch prints both values.
 * The tests go from whole digests down to the parts: two lanes side by side, raw compression from
 * random states, padding a last block by hand, and the four-lane hash of an HMAC. The engine list
 * feeds every test, and expected values come from fixed digests, the project's general hash and
 * HMAC functions, or the portable engine. Inputs come from fixed seeds, so a failing case repeats
 * on the next run.
 */
#include "crypto/hmac.h"
#include "orluwallet/sha256_fast.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "base/hex.h"
#include "crypto/sha256.h"
#include "orluwallet/derive.h"

namespace {

namespace ow = narv::orluwallet;

std::vector<const ow::ShaEngine*> engines() {
  // The portable engine is always present; the hardware one joins only when its getter returns
  // non-null. Without it the tests still pass, but cover one engine.
  std::vector<const ow::ShaEngine*> e{&ow::portableShaEngine()};
  if (ow::hardwareShaEngine() != nullptr) e.push_back(ow::hardwareShaEngine());
  return e;
}

std::string randomBytes(std::mt19937& rng, std::size_t n) {
  std::string s(n, '\0');
  // The standard fixes the output of mt19937, so a seed gives the same bytes on every platform.
  for (char& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

std::string digestHex(const ow::ShaEngine& e, const std::string& data) {
  unsigned char out[32];
  ow::shaDigest(e, data.data(), data.size(), out);
  return narv::hexEncode(out, sizeof out);
}

// Writes the state out as a digest without padding or further hashing, so intermediate states can
// be compared too.
std::string stateHex(const ow::ShaState& s) {
  unsigned char out[32];
  ow::shaStoreDigest(s, out);
  return narv::hexEncode(out, sizeof out);
}

// Expected values here are literals, independent of any other implementation. The 56-byte text is
// one byte too long to share a block with its padding; the million bytes fill exactly 15625
// blocks, leaving the padding a block of its own.
TEST(ShaFast, KnownDigests) {
  const struct {
    std::string input;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const ow::ShaEngine* e : engines()) {
    SCOPED_TRACE(e->name);
    for (const auto& c : cases) EXPECT_EQ(digestHex(*e, c.input), c.hex) << c.input.size();
  }
}

// Every length up to a few blocks, around each padding boundary, and the size
// of a Lamport grid, against OpenSSL's streaming hash.
TEST(ShaFast, MatchesOpenSslOnRandomInputs) {
  std::mt19937 rng(20240611);
  std::vector<std::size_t> sizes;
  for (std::size_t n = 0; n <= 300; ++n) sizes.push_back(n);
  // 34816 is 544 full blocks, so 34817 leaves a one-byte tail.
  sizes.push_back(34817);
  sizes.push_back(34816);
  for (const ow::ShaEngine* e : engines()) {
    SCOPED_TRACE(e->name);
    for (std::size_t n : sizes) {
      // Drawn inside the engine loop, so the engines hash different bytes of the same size.
      const std::string data = randomBytes(rng, n);
      EXPECT_EQ(digestHex(*e, data), narv::shaHex(data)) << "size " << n;
    }
  }
}

// Two lanes at once give what each gives alone, with distinct and with
// identical inputs, and both engines agree from arbitrary states.
TEST(ShaFast, TwoLanesMatchOneAtATime) {
  // Multi-block: two same-size inputs side by side.
  std::mt19937 sizes(5);
  // 55 bytes plus the 0x80 marker and the 8-byte length fill one block; 56 needs a second. 119 and
  // 120 repeat that edge one block later.
  for (std::size_t n : {0, 55, 56, 64, 119, 120, 200, 34817}) {
    std::mt19937 rng(static_cast<unsigned>(sizes()));
    const std::string a = randomBytes(rng, n);
    const std::string b = randomBytes(rng, n);
    for (const ow::ShaEngine* e : engines()) {
      SCOPED_TRACE(e->name);
      unsigned char outA[32], outB[32];
      ow::shaDigest2(*e, a.data(), b.data(), n, outA, outB);
      EXPECT_EQ(narv::hexEncode(outA, 32), narv::shaHex(a)) << n;
      EXPECT_EQ(narv::hexEncode(outB, 32), narv::shaHex(b)) << n;
    }
  }

  std::mt19937 rng(7);
  const ow::ShaEngine& portable = ow::portableShaEngine();
  for (int round = 0; round < 50; ++round) {
    ow::ShaState a{}, b{};
    for (auto& w : a.h) w = rng();
    for (auto& w : b.h) w = rng();
    // Rounds 0, 10, 20, 30 and 40 give both lanes the same state and block; rounds 5, 15 and so on
    // share only the block.
    if (round % 10 == 0) b = a;
    const std::string blockA = randomBytes(rng, 64);
    const std::string blockB = round % 5 == 0 ? blockA : randomBytes(rng, 64);
    const auto* pa = reinterpret_cast<const unsigned char*>(blockA.data());
    const auto* pb = reinterpret_cast<const unsigned char*>(blockB.data());

    ow::ShaState wantA = a, wantB = b;
    portable.compress(wantA, pa, 1);
    portable.compress(wantB, pb, 1);
    for (const ow::ShaEngine* e : engines()) {
      SCOPED_TRACE(e->name);
      ow::ShaState gotA = a, gotB = b;
      e->compress2(gotA, pa, gotB, pb, 1);
      EXPECT_EQ(stateHex(gotA), stateHex(wantA));
      EXPECT_EQ(stateHex(gotB), stateHex(wantB));
      // compress updates its state in place, so this starts again from a.
      ow::ShaState single = a;
      e->compress(single, pa, 1);
      EXPECT_EQ(stateHex(single), stateHex(wantA));
    }
  }
}

// A padded one-block message after a compressed prefix, the shape of an
// HMAC's inner and outer hashes.
TEST(ShaFast, PadBlockAfterPrefix) {
  std::mt19937 rng(11);
  for (std::size_t prefixBlocks : {0, 1, 3}) {
    for (std::size_t used : {0, 1, 31, 32, 54, 55}) {
      const std::string message = randomBytes(rng, prefixBlocks * 64 + used);
      for (const ow::ShaEngine* e : engines()) {
        SCOPED_TRACE(e->name);
        ow::ShaState s = ow::kShaInitialState;
        const auto* p = reinterpret_cast<const unsigned char*>(message.data());
        if (prefixBlocks != 0) e->compress(s, p, prefixBlocks);
        unsigned char block[64];
        // Stale filler shows whether padding clears the bytes between the marker and the length.
        std::fill(std::begin(block), std::end(block), 0xee);
        std::copy(p + prefixBlocks * 64, p + message.size(), block);
        // The last argument counts bytes already compressed. With 3 prefix blocks and 55 used, the
        // length field must cover 192 + 55 = 247 bytes.
        ow::shaPadBlock(block, used, prefixBlocks * 64);
        e->compress(s, block, 1);
        EXPECT_EQ(stateHex(s), narv::shaHex(message)) << prefixBlocks << " " << used;
      }
    }
  }
}

// The hash of an HMAC from the key's pad states and padded one-block labels,
// four different labels (lengths 0..55) per call, against OpenSSL's HMAC.
TEST(ShaFast, HashOfHmacMatchesOpenSsl) {
  std::mt19937 rng(3);
  for (std::size_t keySize : {0, 16, 32, 64}) {
    const std::string key = randomBytes(rng, keySize);
    // HMAC extends short keys with zeros to 64 bytes, hence the zeroed arrays. A key over 64 bytes
    // would overrun them.
    unsigned char ipad[64] = {}, opad[64] = {};
    std::copy(key.begin(), key.end(), ipad);
    std::copy(key.begin(), key.end(), opad);
    for (int i = 0; i < 64; ++i) {
      ipad[i] ^= 0x36;
      opad[i] ^= 0x5c;
    }
    for (const ow::ShaEngine* e : engines()) {
      SCOPED_TRACE(e->name);
      ow::ShaState inner = ow::kShaInitialState, outer = ow::kShaInitialState;
      // These two states depend only on the key, so one pair serves all labels below.
      e->compress(inner, ipad, 1);
      e->compress(outer, opad, 1);
      for (std::size_t first = 0; first < 56; first += 4) {
        std::string labels[4];
        unsigned char blocks[4][64];
        unsigned char digests[4][32];
        const unsigned char* blockPtrs[4];
        unsigned char* digestPtrs[4];
        for (std::size_t l = 0; l < 4; ++l) {
          labels[l] = randomBytes(rng, first + l);
          std::copy(labels[l].begin(), labels[l].end(), blocks[l]);
          // The 64 accounts for the ipad block already in the inner state.
          ow::shaPadBlock(blocks[l], labels[l].size(), 64);
          blockPtrs[l] = blocks[l];
          digestPtrs[l] = digests[l];
        }
        e->hashOfHmac4(inner, outer, blockPtrs, digestPtrs);
        for (std::size_t l = 0; l < 4; ++l) {
          const narv::SecretBytes mac = narv::hmacSHA256(key, labels[l]);
          // The expected value is the SHA-256 of the MAC, not the MAC itself.
          const std::string want =
              narv::shaHex({reinterpret_cast<const char*>(mac.data()), mac.size()});
          EXPECT_EQ(narv::hexEncode(digests[l], 32), want)
              << "key " << keySize << " label size " << labels[l].size();
        }
      }
    }
  }
}

}  // namespace
