// Salsa20/8, BlockMix, Integerify and ROMix (RFC 7914 sections 3 to 5): a
// portable version on 32-bit words and, on x86-64, versions on 128-bit
// registers; the fastest on this CPU is picked at run time.
#include <chrono>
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

#if defined(__GNUC__)
#define NARV_SCRYPT_INLINE inline __attribute__((always_inline))
#define NARV_SCRYPT_TARGET(t) __attribute__((target(t)))
#else
#define NARV_SCRYPT_INLINE __forceinline
#define NARV_SCRYPT_TARGET(t)
#endif

// ---------------------------------------------------------------- portable
//
// Words in host order. With p = 1 every Salsa20/8 call waits for the one
// before, so the state stays in sixteen named variables from one call to the
// next instead of going through memory, and the four quarter-rounds of each
// round are independent work a core with several integer units runs side by
// side: a step is three one-cycle operations (add, rotate, XOR).

constexpr std::uint32_t rotl(std::uint32_t v, int k) { return (v << k) | (v >> (32 - k)); }

// Applies M to each word number, 0 to 15.
#define NARV_EACH_WORD(M) \
  M(0) M(1) M(2) M(3) M(4) M(5) M(6) M(7) M(8) M(9) M(10) M(11) M(12) M(13) M(14) M(15)

// The 64-byte block the last Salsa20/8 call produced.
struct SalsaState {
  std::uint32_t w0, w1, w2, w3, w4, w5, w6, w7, w8, w9, w10, w11, w12, w13, w14, w15;
};

SalsaState loadState(const std::uint32_t* in) {
#define NARV_LOAD(n) in[n],
  return SalsaState{NARV_EACH_WORD(NARV_LOAD)};
#undef NARV_LOAD
}

// s = Salsa20/8(s ^ in), or of s ^ in ^ v when kWithV; out = s.
template <bool kWithV>
NARV_SCRYPT_INLINE void salsaStep(SalsaState& s, const std::uint32_t* in, const std::uint32_t* v,
                                  std::uint32_t* out) {
#define NARV_LOAD(n)                   \
  std::uint32_t x##n = s.w##n ^ in[n]; \
  if constexpr (kWithV) x##n ^= v[n];  \
  const std::uint32_t y##n = x##n;
  NARV_EACH_WORD(NARV_LOAD)
#undef NARV_LOAD
  // Unrolled, the compiler keeps the loop counter out of the registers the
  // state needs.
#pragma GCC unroll 4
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
#define NARV_STORE(n)   \
  s.w##n = x##n + y##n; \
  out[n] = s.w##n;
  NARV_EACH_WORD(NARV_STORE)
#undef NARV_STORE
}

// out = BlockMix(in), or BlockMix(in ^ v) when kWithV; blocks of 32*r
// host-order words. On entry s holds the last 64 bytes of in (^ v), on return
// the last 64 bytes of out.
template <bool kWithV>
NARV_SCRYPT_INLINE void blockMixWords(const std::uint32_t* in, const std::uint32_t* v,
                                      std::uint32_t* out, std::size_t r, SalsaState& s) {
  // Even-numbered results fill the first half, odd-numbered the second.
  for (std::size_t k = 0; k < r; ++k) {
    salsaStep<kWithV>(s, in + 32 * k, v + 32 * k, out + 16 * k);
    salsaStep<kWithV>(s, in + 32 * k + 16, v + 32 * k + 16, out + 16 * (r + k));
  }
}

void wipeState(SalsaState& s) { wipeMemory(&s, sizeof s); }

void romixPortable(std::uint8_t* B, std::uint64_t N, std::size_t r, std::uint8_t* Vbytes,
                   std::uint8_t* XYbytes) {
  const std::size_t words = 32 * r;
  auto* V = reinterpret_cast<std::uint32_t*>(Vbytes);
  auto* X = reinterpret_cast<std::uint32_t*>(XYbytes);
  auto* Y = X + words;

  // V_0 = B; V_i = BlockMix(V_{i-1}); X = BlockMix(V_{N-1}).
  for (std::size_t w = 0; w < words; ++w) V[w] = load32(B + 4 * w);
  SalsaState s = loadState(V + words - 16);
  std::uint32_t* v = V;
  for (std::uint64_t i = 1; i < N; ++i, v += words) blockMixWords<false>(v, v, v + words, r, s);
  blockMixWords<false>(v, v, X, r, s);

  // N times X = BlockMix(X ^ V_j), j from the first 8 bytes of X's last
  // 64-byte block, which s holds.
  const std::uint64_t mask = N - 1;
  for (std::uint64_t i = 0; i < N; ++i) {
    const std::uint32_t* vj =
        V + ((std::uint64_t{s.w0} | std::uint64_t{s.w1} << 32) & mask) * words;
#if defined(__GNUC__)
    // V_j is almost never in cache: ask for all of it at once.
    for (std::size_t l = 0; l < words; l += 16) __builtin_prefetch(vj + l);
#endif
    const std::uint32_t* vLast = vj + words - 16;
#define NARV_XOR(n) s.w##n ^= vLast[n];
    NARV_EACH_WORD(NARV_XOR)
#undef NARV_XOR
    blockMixWords<true>(X, vj, Y, r, s);
    std::swap(X, Y);
  }
  for (std::size_t w = 0; w < words; ++w) store32(B + 4 * w, X[w]);
  wipeState(s);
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

namespace {

// Which engine is fastest depends on the core more than on the instruction
// set: the vector engines run one chain of vector operations, the portable one
// four chains of scalar ones side by side. Where a vector integer operation
// takes one cycle the AVX-512VL engine is the fastest (on an Intel Xeon it
// took half of OpenSSL's time); where it takes two (AMD Zen 5) the portable
// one beats it by a fifth or more. So the choice is measured, the way kernels
// pick a checksum routine at boot: each engine runs a ROMix small enough to
// stay in cache (N=64, r=8: 64 KiB) five times and the one with the best
// single time wins, the later (vector) engine on a tie. About a millisecond,
// once per process.
Engine measureBestEngine() {
  constexpr std::uint64_t kN = 64;
  constexpr std::size_t kR = 8;
  std::vector<std::uint8_t> b(128 * kR, 0x5a), v(kN * 128 * kR), xy(256 * kR);
  Engine best = Engine::Portable;
  auto bestTime = std::chrono::steady_clock::duration::max();
  for (const Engine engine : availableEngines()) {
    for (int run = 0; run < 5; ++run) {
      const auto start = std::chrono::steady_clock::now();
      romix(b.data(), kN, kR, v.data(), xy.data(), engine);
      const auto took = std::chrono::steady_clock::now() - start;
      if (took <= bestTime) {
        bestTime = took;
        best = engine;
      }
    }
  }
  return best;
}

}  // namespace

Engine bestEngine() {
  static const Engine best = measureBestEngine();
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
  SalsaState s{};
  salsaStep<false>(s, x, nullptr, x);
  for (int w = 0; w < 16; ++w) store32(block + 4 * w, x[w]);
  wipeMemory(x, sizeof x);
  wipeState(s);
}

void blockMix(const std::uint8_t* in, std::uint8_t* out, std::size_t r) {
  const std::size_t words = 32 * r;
  std::vector<std::uint32_t> a(words), b(words);
  for (std::size_t w = 0; w < words; ++w) a[w] = load32(in + 4 * w);
  SalsaState s = loadState(a.data() + words - 16);
  blockMixWords<false>(a.data(), a.data(), b.data(), r, s);
  for (std::size_t w = 0; w < words; ++w) store32(out + 4 * w, b[w]);
  wipeMemory(a.data(), words * 4);
  wipeMemory(b.data(), words * 4);
  wipeState(s);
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
