// Salsa20/8, BlockMix, Integerify and ROMix (RFC 7914 sections 3 to 5): a
// portable version on 32-bit words and, on x86-64, versions on 128-bit
// registers chosen at run time.
#include <cstring>
#include <utility>

#include "scryptlite/scrypt_internal.h"

#if defined(__x86_64__) || defined(_M_X64)
#define NARV_SCRYPT_X86 1
#include <immintrin.h>
#else
#define NARV_SCRYPT_X86 0
#endif

namespace narv::scryptlite::internal {

namespace {

std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

void store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// ---------------------------------------------------------------- portable

constexpr std::uint32_t rotl(std::uint32_t v, int k) { return (v << k) | (v >> (32 - k)); }

// Salsa20/8 on 16 words in host order.
void salsaWords(std::uint32_t b[16]) {
  std::uint32_t x0 = b[0], x1 = b[1], x2 = b[2], x3 = b[3], x4 = b[4], x5 = b[5], x6 = b[6],
                x7 = b[7], x8 = b[8], x9 = b[9], x10 = b[10], x11 = b[11], x12 = b[12], x13 = b[13],
                x14 = b[14], x15 = b[15];
  for (int i = 0; i < 8; i += 2) {
    // Columns.
    x4 ^= rotl(x0 + x12, 7);
    x9 ^= rotl(x5 + x1, 7);
    x14 ^= rotl(x10 + x6, 7);
    x3 ^= rotl(x15 + x11, 7);
    x8 ^= rotl(x4 + x0, 9);
    x13 ^= rotl(x9 + x5, 9);
    x2 ^= rotl(x14 + x10, 9);
    x7 ^= rotl(x3 + x15, 9);
    x12 ^= rotl(x8 + x4, 13);
    x1 ^= rotl(x13 + x9, 13);
    x6 ^= rotl(x2 + x14, 13);
    x11 ^= rotl(x7 + x3, 13);
    x0 ^= rotl(x12 + x8, 18);
    x5 ^= rotl(x1 + x13, 18);
    x10 ^= rotl(x6 + x2, 18);
    x15 ^= rotl(x11 + x7, 18);
    // Rows.
    x1 ^= rotl(x0 + x3, 7);
    x6 ^= rotl(x5 + x4, 7);
    x11 ^= rotl(x10 + x9, 7);
    x12 ^= rotl(x15 + x14, 7);
    x2 ^= rotl(x1 + x0, 9);
    x7 ^= rotl(x6 + x5, 9);
    x8 ^= rotl(x11 + x10, 9);
    x13 ^= rotl(x12 + x15, 9);
    x3 ^= rotl(x2 + x1, 13);
    x4 ^= rotl(x7 + x6, 13);
    x9 ^= rotl(x8 + x11, 13);
    x14 ^= rotl(x13 + x12, 13);
    x0 ^= rotl(x3 + x2, 18);
    x5 ^= rotl(x4 + x7, 18);
    x10 ^= rotl(x9 + x8, 18);
    x15 ^= rotl(x14 + x13, 18);
  }
  b[0] += x0;
  b[1] += x1;
  b[2] += x2;
  b[3] += x3;
  b[4] += x4;
  b[5] += x5;
  b[6] += x6;
  b[7] += x7;
  b[8] += x8;
  b[9] += x9;
  b[10] += x10;
  b[11] += x11;
  b[12] += x12;
  b[13] += x13;
  b[14] += x14;
  b[15] += x15;
}

// out = BlockMix(in), or BlockMix(in ^ v) when v is given; blocks of 32*r
// host-order words.
void blockMixWords(const std::uint32_t* in, const std::uint32_t* v, std::uint32_t* out,
                   std::size_t r) {
  std::uint32_t x[16];
  const std::size_t last = (2 * r - 1) * 16;
  for (int w = 0; w < 16; ++w) x[w] = in[last + w] ^ (v ? v[last + w] : 0);
  for (std::size_t i = 0; i < 2 * r; ++i) {
    const std::size_t at = i * 16;
    if (v) {
      for (int w = 0; w < 16; ++w) x[w] ^= in[at + w] ^ v[at + w];
    } else {
      for (int w = 0; w < 16; ++w) x[w] ^= in[at + w];
    }
    salsaWords(x);
    // Even-numbered results fill the first half, odd-numbered the second.
    std::memcpy(out + (i / 2 + (i & 1) * r) * 16, x, sizeof x);
  }
  wipeMemory(x, sizeof x);
}

void romixPortable(std::uint8_t* B, std::uint64_t N, std::size_t r, std::uint8_t* Vbytes,
                   std::uint8_t* XYbytes) {
  const std::size_t words = 32 * r;
  auto* V = reinterpret_cast<std::uint32_t*>(Vbytes);
  auto* X = reinterpret_cast<std::uint32_t*>(XYbytes);
  auto* Y = X + words;

  for (std::size_t w = 0; w < words; ++w) V[w] = load32(B + 4 * w);
  std::uint32_t* v = V;
  for (std::uint64_t i = 1; i < N; ++i, v += words) blockMixWords(v, nullptr, v + words, r);
  blockMixWords(v, nullptr, X, r);

  const std::uint64_t mask = N - 1;
  for (std::uint64_t i = 0; i < N; ++i) {
    const std::uint32_t* last = X + words - 16;
    const std::uint64_t j = (std::uint64_t{last[0]} | std::uint64_t{last[1]} << 32) & mask;
    blockMixWords(X, V + j * words, Y, r);
    std::swap(X, Y);
  }
  for (std::size_t w = 0; w < words; ++w) store32(B + 4 * w, X[w]);
}

// ---------------------------------------------------------------- x86-64

#if NARV_SCRYPT_X86

// Word kSimdOrder[i] of a 64-byte block sits at position i in the SIMD order.
constexpr int kSimdOrder[16] = {0, 5, 10, 15, 4, 9, 14, 3, 8, 13, 2, 7, 12, 1, 6, 11};

// `blocks` 64-byte blocks from standard order to SIMD order and back.
void toSimdOrder(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) {
  for (std::size_t b = 0; b < blocks; ++b, in += 64, out += 64) {
    for (int i = 0; i < 16; ++i) std::memcpy(out + 4 * i, in + 4 * kSimdOrder[i], 4);
  }
}

void fromSimdOrder(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) {
  for (std::size_t b = 0; b < blocks; ++b, in += 64, out += 64) {
    for (int i = 0; i < 16; ++i) std::memcpy(out + 4 * kSimdOrder[i], in + 4 * i, 4);
  }
}

#if defined(__GNUC__)
#define NARV_SCRYPT_INLINE inline __attribute__((always_inline))
#define NARV_SCRYPT_TARGET(t) __attribute__((target(t)))
#else
#define NARV_SCRYPT_INLINE __forceinline
#define NARV_SCRYPT_TARGET(t)
#endif

// With p = 1 every Salsa20/8 call waits for the previous one, so speed is the
// length of the dependency chain: 32 steps of x ^= (a + b) <<< k. With SSE2 a
// step is add, two shifts, two XORs, four cycles deep. AVX-512VL rotates in
// one instruction, three cycles, about a third faster overall. AVX2 brings no
// rotate and measured no faster than SSE2, so it has no version of its own.
namespace sse2 {
#define SIMD_FN NARV_SCRYPT_INLINE
#define SIMD_HAS_ROL 0
#include "scryptlite/romix_simd.inc"
#undef SIMD_FN
#undef SIMD_HAS_ROL
}  // namespace sse2

namespace avx512 {
#define SIMD_FN NARV_SCRYPT_INLINE NARV_SCRYPT_TARGET("avx512f,avx512vl")
#define SIMD_HAS_ROL 1
#include "scryptlite/romix_simd.inc"
#undef SIMD_FN
#undef SIMD_HAS_ROL
}  // namespace avx512

// The entry points are not inlined anywhere, so each is compiled once for
// its own instruction set.
void romixSse2(std::uint8_t* B, std::uint64_t N, std::size_t r, std::uint8_t* V, std::uint8_t* XY) {
  sse2::romixSimd(B, N, r, V, XY);
}

NARV_SCRYPT_TARGET("avx512f,avx512vl")
void romixAvx512(std::uint8_t* B, std::uint64_t N, std::size_t r, std::uint8_t* V,
                 std::uint8_t* XY) {
  avx512::romixSimd(B, N, r, V, XY);
}

bool cpuHasAvx512vl() {
#if defined(__GNUC__)
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
#else
  return false;
#endif
}

#endif  // NARV_SCRYPT_X86

}  // namespace

std::vector<Engine> availableEngines() {
  std::vector<Engine> engines{Engine::Portable};
#if NARV_SCRYPT_X86
  engines.push_back(Engine::Sse2);
  if (cpuHasAvx512vl()) engines.push_back(Engine::Avx512);
#endif
  return engines;
}

Engine bestEngine() {
  static const Engine best = availableEngines().back();
  return best;
}

const char* engineName(Engine engine) {
  switch (engine) {
    case Engine::Auto:
      return "auto";
    case Engine::Portable:
      return "portable";
    case Engine::Sse2:
      return "sse2";
    case Engine::Avx512:
      return "avx512vl";
  }
  return "?";
}

void salsa208(std::uint8_t block[64]) {
  std::uint32_t x[16];
  for (int w = 0; w < 16; ++w) x[w] = load32(block + 4 * w);
  salsaWords(x);
  for (int w = 0; w < 16; ++w) store32(block + 4 * w, x[w]);
  wipeMemory(x, sizeof x);
}

void blockMix(const std::uint8_t* in, std::uint8_t* out, std::size_t r) {
  const std::size_t words = 32 * r;
  std::vector<std::uint32_t> a(words), b(words);
  for (std::size_t w = 0; w < words; ++w) a[w] = load32(in + 4 * w);
  blockMixWords(a.data(), nullptr, b.data(), r);
  for (std::size_t w = 0; w < words; ++w) store32(out + 4 * w, b[w]);
  wipeMemory(a.data(), words * 4);
  wipeMemory(b.data(), words * 4);
}

std::uint64_t integerify(const std::uint8_t* block, std::size_t r) {
  const std::uint8_t* last = block + (2 * r - 1) * 64;
  return std::uint64_t{load32(last)} | std::uint64_t{load32(last + 4)} << 32;
}

void romix(std::uint8_t* B, std::uint64_t N, std::size_t r, std::uint8_t* V, std::uint8_t* XY,
           Engine engine) {
  if (engine == Engine::Auto) engine = bestEngine();
  switch (engine) {
#if NARV_SCRYPT_X86
    case Engine::Sse2:
      return romixSse2(B, N, r, V, XY);
    case Engine::Avx512:
      return romixAvx512(B, N, r, V, XY);
#endif
    default:
      return romixPortable(B, N, r, V, XY);
  }
}

}  // namespace narv::scryptlite::internal
