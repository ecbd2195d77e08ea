/*
 * Checks the scrypt code from the inside out: the Salsa20/8 core, BlockMix, ROMix and PBKDF2
 * first, then the whole key derivation. Expected values come from the RFC 7914 vectors, from
 * OpenSSL, or from the portable engine. Tests that name an engine loop over availableEngines, so
 * what they cover depends on the machine they run on. The last tests pin the error messages for
 * bad parameters and for sizes that cannot be allocated.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "scryptlite/scrypt_internal.h"
#include "scryptlite/scryptlite.h"

namespace narv::scryptlite {
namespace {

using internal::Engine;
using Bytes = std::vector<std::uint8_t>;

// Reads lowercase hex digits and skips every other character, which lets the vectors below keep
// their spaces and line breaks. Uppercase digits are skipped too, and an unpaired last digit is
// dropped.
Bytes hex(std::string_view text) {
  Bytes out;
  // Holds the high half of a byte until its low half arrives; -1 means none is waiting, since 0 is
  // a valid half.
  int pending = -1;
  for (const char c : text) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else {
      continue;
    }
    if (pending < 0) {
      pending = v;
    } else {
      // The shift binds tighter than the or: "7e" gives 7 << 4 | 14 = 126.
      out.push_back(static_cast<std::uint8_t>(pending << 4 | v));
      pending = -1;
    }
  }
  return out;
}

// Copies the result into a plain vector so that it can be compared with the expected bytes.
Bytes bytes(const SecretBytes& s) { return Bytes(s.begin(), s.end()); }

// Deterministic filler for blocks that only need to be arbitrary.
Bytes pattern(std::size_t n, std::uint32_t seed) {
  Bytes out(n);
  // Unsigned arithmetic wraps by definition. The shifts and xors below would stay at zero for ever
  // if x began there, and the + 1 keeps seed 0 from doing that.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

// Reference result from OpenSSL, with its memory limit set to 1 GiB. A refused call records a test
// failure but still returns the buffer, so the caller's comparison runs as well.
Bytes openssl(std::string_view password, std::string_view salt, std::uint64_t N, std::uint64_t r,
              std::uint64_t p, std::size_t len) {
  Bytes out(len);
  EXPECT_EQ(EVP_PBE_scrypt(password.data(), password.size(),
                           reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), N, r,
                           p, std::uint64_t{1} << 30, out.data(), out.size()),
            1);
  return out;
}

// RFC 7914 section 9 input: two 64-byte blocks.
constexpr std::string_view kMixInput = R"(
  f7 ce 0b 65 3d 2d 72 a4 10 8c f5 ab e9 12 ff dd 77 76 16 db bb 27 a7 0e 82 04 f3 ae 2d 0f 6f ad
  89 f6 8f 48 11 d1 e8 7b cc 3b d7 40 0a 9f fd 29 09 4f 01 84 63 95 74 f3 9a e5 a1 31 52 17 bc d7
  89 49 91 44 72 13 bb 22 6c 25 b5 4d a8 63 70 fb cd 98 43 80 37 46 66 bb 8f fc b5 bf 40 c2 54 b0
  67 d2 7c 51 ce 4a d5 fe d8 29 c9 0b 50 5a 57 1b 7f 4d 1c ad 6a 52 3c da 77 0e 67 bc ea af 7e 89)";

// The input is the xor of the two halves of kMixInput (f7 ^ 89 = 7e for the first byte). That is
// the first thing BlockMix feeds to the core, so the output here is also the first half of the
// result expected in the BlockMix test.
TEST(ScryptRfc7914, Salsa208) {
  Bytes block = hex(R"(
    7e 87 9a 21 4f 3e c9 86 7c a9 40 e6 41 71 8f 26 ba ee 55 5b 8c 61 c1 b5 0d f8 46 11 6d cd 3b 1d
    ee 24 f3 19 df 9b 3d 85 14 12 1e 4b 5a c5 aa 32 76 02 1d 29 09 c7 48 29 ed eb c6 8d b8 b8 c2 5e)");
  // Works in place on one 64-byte block.
  internal::salsa208(block.data());
  EXPECT_EQ(block, hex(R"(
    a4 1f 85 9c 66 08 cc 99 3b 81 ca cb 02 0c ef 05 04 4b 21 81 a2 fd 33 7d fd 7b 1c 63 96 68 2f 29
    b4 39 31 68 e3 c9 e6 bc fe 6b c5 b7 a0 6d 96 ba e4 24 cc 10 2c 91 74 5c 24 ad 67 3d c7 61 8f 81)"));
}

TEST(ScryptRfc7914, BlockMix) {
  const Bytes in = hex(kMixInput);
  Bytes out(in.size());
  // Input and output are separate buffers of 128 * r bytes, here 128 with r = 1.
  internal::blockMix(in.data(), out.data(), 1);
  EXPECT_EQ(out, hex(R"(
    a4 1f 85 9c 66 08 cc 99 3b 81 ca cb 02 0c ef 05 04 4b 21 81 a2 fd 33 7d fd 7b 1c 63 96 68 2f 29
    b4 39 31 68 e3 c9 e6 bc fe 6b c5 b7 a0 6d 96 ba e4 24 cc 10 2c 91 74 5c 24 ad 67 3d c7 61 8f 81
    20 ed c9 75 32 38 81 a8 05 40 f6 4c 16 2d cd 3c 21 07 7c fe 5f 8d 5f e2 b1 a4 16 8f 95 36 78 b7
    7d 3b 3d 80 3b 60 e4 ab 92 09 96 e5 9b 4d 53 b6 5d 2a 22 58 77 d5 ed f5 84 2c b9 f1 4e ef e4 25)"));
}

TEST(ScryptRfc7914, RomixOnEveryEngine) {
  const Bytes want = hex(R"(
    79 cc c1 93 62 9d eb ca 04 7f 0b 70 60 4b f6 b6 2c e3 dd 4a 96 26 e3 55 fa fc 61 98 e6 ea 2b 46
    d5 84 13 67 3b 99 b0 29 d6 65 c3 57 60 1f b4 26 a0 b2 f4 bb a2 00 ee 9f 0a 43 d1 9b 57 1a 9c 71
    ef 11 42 e6 5d 5a 26 6f dd ca 83 2c e5 9f aa 7c ac 0b 9c f1 be 2b ff ca 30 0d 01 ee 38 76 19 c4
    ae 12 fd 44 38 f2 03 a0 e4 e1 c4 7e c3 14 86 1f 4e 90 87 cb 33 39 6a 68 73 e8 f9 d2 53 9a 4b 8e)");
  for (const Engine engine : internal::availableEngines()) {
    SCOPED_TRACE(internal::engineName(engine));
    // romix overwrites b, so each engine starts from a fresh copy. The table v takes N * 128 * r =
    // 2048 bytes and the scratch space xy takes 256 * r = 256.
    Bytes b = hex(kMixInput), v(16 * 128), xy(2 * 128);
    internal::romix(b.data(), 16, 1, v.data(), xy.data(), engine);
    EXPECT_EQ(b, want);
  }
}

// An output of 64 bytes spans two SHA-256 blocks, so the block counter is exercised as well as the
// iteration count.
TEST(ScryptRfc7914, Pbkdf2HmacSHA256) {
  struct Case {
    std::string_view password, salt;
    std::uint64_t iterations;
    std::string_view want;
  };
  const Case cases[] = {
      {"passwd", "salt", 1, R"(
        55 ac 04 6e 56 e3 08 9f ec 16 91 c2 25 44 b6 05 f9 41 85 21 6d de 04 65 e6 8b 9d 57 c2 0d ac bc
        49 ca 9c cc f1 79 b6 45 99 16 64 b3 9d 77 ef 31 7c 71 b8 45 b1 e3 0b d5 09 11 20 41 d3 a1 97 83)"},
      {"Password", "NaCl", 80000, R"(
        4d dc d8 f6 0b 98 be 21 83 0c ee 5e f2 27 01 f9 64 1a 44 18 d0 4c 04 14 ae ff 08 87 6b 34 ab 56
        a1 d4 25 a1 22 58 33 54 9a db 84 1b 51 c9 b3 17 6a 27 2b de bb a1 d0 78 47 8f 62 b3 97 f3 3c 8d)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    auto got = internal::pbkdf2SHA256(internal::bytesOf(c.password), internal::bytesOf(c.salt),
                                      c.iterations, 64);
    // Must stop the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(bytes(*got), hex(c.want));
  }
}

// Goes through the public Key, which is given no engine. The largest case, N = 16384 and r = 8,
// needs a table of 128 * 8 * 16384 bytes, or 16 MiB.
TEST(ScryptRfc7914, Key) {
  struct Case {
    std::string_view password, salt;
    std::int64_t N, r, p;
    std::string_view want;
  };
  const Case cases[] = {
      {"", "", 16, 1, 1, R"(
        77 d6 57 62 38 65 7b 20 3b 19 ca 42 c1 8a 04 97 f1 6b 48 44 e3 07 4a e8 df df fa 3f ed e2 14 42
        fc d0 06 9d ed 09 48 f8 32 6a 75 3a 0f c8 1f 17 e8 d3 e0 fb 2e 0d 36 28 cf 35 e2 0c 38 d1 89 06)"},
      {"password", "NaCl", 1024, 8, 16, R"(
        fd ba be 1c 9d 34 72 00 78 56 e7 19 0d 01 e9 fe 7c 6a d7 cb c8 23 78 30 e7 73 76 63 4b 37 31 62
        2e af 30 d9 2e 22 a3 88 6f f1 09 27 9d 98 30 da c7 27 af b9 4a 83 ee 6d 83 60 cb df a2 cc 06 40)"},
      {"pleaseletmein", "SodiumChloride", 16384, 8, 1, R"(
        70 23 bd cb 3a fd 73 48 46 1c 06 cd 81 fd 38 eb fd a8 fb ba 90 4f 8e 3e a9 b5 43 f6 54 5d a1 f2
        d5 43 29 55 61 3f 0f cf 62 d4 97 05 24 2a 9a f9 e6 1e 85 dc 0d 65 1e 40 df cf 01 7b 45 57 58 87)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    auto got = Key(c.password, c.salt, c.N, c.r, c.p, 64);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(bytes(*got), hex(c.want));
  }
}

// PBKDF2 outputs whose length is not a whole number of SHA-256 blocks, and
// empty inputs, against OpenSSL's own PBKDF2.
TEST(ScryptPbkdf2, MatchesOpenSsl) {
  // Longer than a SHA-256 block, so HMAC hashes the key first.
  const std::string kLongPassword(200, 'k');
  struct Case {
    std::string_view password, salt;
    int iterations;
    std::size_t len;
  };
  // The lengths fall around the 32-byte block: 31 cuts the first one short, 33 and 65 spill one
  // byte into the next, and 100 is three blocks and 4 bytes. The explicit length on "a\0b" keeps
  // its zero byte inside the password.
  const Case cases[] = {
      {"", "", 1, 1},
      {"pw", "", 1, 33},
      {"", "salt", 2, 65},
      {"pw", "salt", 3, 100},
      {std::string_view("a\0b", 3), "s\0", 1, 32},
      {kLongPassword, "long key", 1, 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.password.size() << " " << c.salt.size() << " " << c.len);
    Bytes want(c.len);
    // OpenSSL takes these lengths as int, hence the casts; it returns 1 on success.
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(c.password.data(), static_cast<int>(c.password.size()),
                                reinterpret_cast<const unsigned char*>(c.salt.data()),
                                static_cast<int>(c.salt.size()), c.iterations, EVP_sha256(),
                                static_cast<int>(c.len), want.data()),
              1);
    auto got = internal::pbkdf2SHA256(internal::bytesOf(c.password), internal::bytesOf(c.salt),
                                      static_cast<std::uint64_t>(c.iterations), c.len);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(bytes(*got), want);
  }
}

// Every engine against OpenSSL: odd and even r, several p, tiny N, output
// lengths that are not multiples of 32, empty and binary inputs.
TEST(ScryptKey, MatchesOpenSslOnEveryEngine) {
  struct Case {
    std::string_view password, salt;
    std::int64_t N, r, p, len;
  };
  // Views over binary data carry explicit lengths, since a plain literal would end at its first
  // zero byte.
  const Case cases[] = {
      {"", "", 2, 1, 1, 1},
      {"pw", "salt", 2, 3, 2, 33},
      {"password", "", 4, 2, 3, 65},
      {"", "NaCl", 16, 3, 3, 64},
      {std::string_view("\0\xff\x80", 3), std::string_view("\0", 1), 8, 5, 1, 32},
      {"correct horse battery staple", "wallet", 1024, 1, 1, 32},
      {"vault", "0123456789abcdef", 256, 8, 2, 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "N=" << c.N << " r=" << c.r << " p=" << c.p << " len=" << c.len);
    // Computed once per case, outside the engine loop, so all engines are held to the same bytes.
    const Bytes want = openssl(c.password, c.salt, static_cast<std::uint64_t>(c.N),
                               static_cast<std::uint64_t>(c.r), static_cast<std::uint64_t>(c.p),
                               static_cast<std::size_t>(c.len));
    for (const Engine engine : internal::availableEngines()) {
      SCOPED_TRACE(internal::engineName(engine));
      // Unlike Key, this entry takes the engine as an argument, so each one can be forced in turn.
      auto got = internal::key(c.password, c.salt, c.N, c.r, c.p, c.len, engine);
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(bytes(*got), want);
    }
  }
}

// The vector engines keep blocks in their own word order and read j from
// it; on arbitrary blocks every engine must leave the same result as the
// portable one.
TEST(ScryptRomix, EnginesAgreeWithPortable) {
  struct Case {
    std::uint64_t N;
    std::size_t r;
  };
  const Case cases[] = {{2, 1}, {16, 2}, {64, 3}, {256, 8}, {32, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "N=" << c.N << " r=" << c.r);
    // The seed mixes N and r so that cases start from different data: {2, 1} gives 63 and {16, 2}
    // gives 498.
    const Bytes in = pattern(128 * c.r, static_cast<std::uint32_t>(c.N * 31 + c.r));
    // want starts as the input and is turned into the result in place. For {256, 8}, v is 256 KiB
    // and xy is 2048 bytes.
    Bytes want = in, v(c.N * 128 * c.r), xy(256 * c.r);
    internal::romix(want.data(), c.N, c.r, v.data(), xy.data(), Engine::Portable);
    for (const Engine engine : internal::availableEngines()) {
      SCOPED_TRACE(internal::engineName(engine));
      Bytes b = in;
      // v and xy still hold what the previous run left there, so an engine has to fill them before
      // it reads them.
      internal::romix(b.data(), c.N, c.r, v.data(), xy.data(), engine);
      EXPECT_EQ(b, want);
    }
  }
}

// Byte 33 comes from a second PBKDF2 block, and asking for it must leave the first block
// unchanged.
TEST(ScryptKey, LongerOutputExtendsShorterOne) {
  auto k32 = Key("pw", "salt", 16, 2, 1, 32);
  auto k33 = Key("pw", "salt", 16, 2, 1, 33);
  ASSERT_TRUE(k32.ok() && k33.ok());
  // Guards the begin() + 32 below, which needs at least 32 bytes.
  ASSERT_EQ(k33->size(), 33u);
  EXPECT_EQ(Bytes(k33->begin(), k33->begin() + 32), bytes(*k32));
}

// N is judged before r, p and the length: {0, 0, 0, 0} reports N, and the other message appears
// only once N is valid, as in {2, 0, 1, 32}.
TEST(ScryptKey, ParameterErrorsInOrder) {
  const std::string badN = "scrypt N must be >1 and a power of two";
  const std::string badRest = "invalid scrypt parameters";
  struct Case {
    std::int64_t N, r, p, len;
    // A reference to one of the two strings above, which outlive the table.
    const std::string& message;
  };
  // INT64_MIN has a single bit set, so a bare one-bit test would pass it as a power of two; the
  // sign has to be checked as well.
  const Case cases[] = {
      {0, 8, 1, 32, badN},         {1, 8, 1, 32, badN},     {3, 8, 1, 32, badN},
      {6, 8, 1, 32, badN},         {-2, 8, 1, 32, badN},    {-1024, 8, 1, 32, badN},
      {INT64_MIN, 8, 1, 32, badN}, {0, 0, 0, 0, badN},      {3, 0, 1, 32, badN},
      {6, 8, 0, 32, badN},         {-1024, 8, 1, 0, badN},  {1, -1, -1, -1, badN},
      {2, 0, 1, 32, badRest},      {2, 8, 0, 32, badRest},  {2, 8, 1, 0, badRest},
      {2, -8, 1, 32, badRest},     {2, 8, -1, 32, badRest}, {2, 8, 1, -32, badRest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "N=" << c.N << " r=" << c.r << " p=" << c.p << " len=" << c.len);
    auto got = Key("pw", "salt", c.N, c.r, c.p, c.len);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.message);
  }
}

// Sizes that overflow or exceed any real memory are errors, not crashes or
// out-of-memory kills.
TEST(ScryptKey, AbsurdSizesAreErrors) {
  struct Case {
    std::int64_t N, r, p, len;
  };
  // Each size is a product that may wrap in 64 bits. With r = 2^57 + 1, 128 * r is 2^64 + 128,
  // which wraps to a harmless-looking 128. In the last case the table takes 2^63 bytes and the
  // output 2^63 - 1; together they just fit, and the working blocks push the total over.
  const Case cases[] = {
      {std::int64_t{1} << 62, 8, 1, 32},         // 128*r*N overflows
      {std::int64_t{1} << 62, 1, 1, 32},         // still overflows
      {2, std::int64_t{1} << 40, 1, 32},         // 2^48 bytes of table
      {2, std::int64_t{1} << 60, 1, 32},         // 128*r overflows
      {2, (std::int64_t{1} << 57) + 1, 1, 32},   // 128*r wraps round to 128
      {std::int64_t{1} << 40, 1, 1, 32},         // 2^47 bytes of table
      {2, 1, std::int64_t{1} << 50, 32},         // p*128*r too large
      {2, 1 << 20, std::int64_t{1} << 50, 32},   // p*128*r overflows
      {2, 1, 1, std::int64_t{1} << 50},          // the output alone
      {std::int64_t{1} << 56, 1, 1, INT64_MAX},  // the total overflows
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "N=" << c.N << " r=" << c.r << " p=" << c.p << " len=" << c.len);
    auto got = Key("pw", "salt", c.N, c.r, c.p, c.len);
    ASSERT_FALSE(got.ok());
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(got.error().message().rfind("scrypt: cannot allocate", 0), 0u)
        << got.error().message();
  }
}

}  // namespace
}  // namespace narv::scryptlite
