// The portable engine uses OpenSSL's SHA256_Transform, one of the low-level
// functions OpenSSL 3 marks deprecated; it is the only public entry to its
// block function on a caller-held state.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "orluwallet/sha256_fast.h"

#include <openssl/sha.h>

#include <cstring>

#include "base/secret.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define NARV_SHA_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace narv::orluwallet {

namespace {

// --- portable: OpenSSL ---

void portableCompress(ShaState& s, const unsigned char* blocks, std::size_t count) {
  // Only the eight chaining words are filled in. SHA256_Transform uses nothing else of the
  // context, so its length and buffer fields stay unset and SHA256_Update or SHA256_Final must not
  // be called on it.
  SHA256_CTX ctx;
  std::memcpy(ctx.h, s.h, sizeof s.h);
  for (std::size_t i = 0; i < count; ++i) SHA256_Transform(&ctx, blocks + i * kShaBlockBytes);
  std::memcpy(s.h, ctx.h, sizeof s.h);
  wipeMemory(&ctx, sizeof ctx);
}

// Runs the two messages one after the other, giving the results of the two-lane version. `a` and
// `b` must be different states, since both versions update each in place.
void portableCompress2(ShaState& a, const unsigned char* blocksA, ShaState& b,
                       const unsigned char* blocksB, std::size_t count) {
  portableCompress(a, blocksA, count);
  portableCompress(b, blocksB, count);
}

// Each lane takes three compressions: the label block from `inner`, the inner digest from `outer`,
// which gives the MAC, and the MAC from the initial state. The label blocks must arrive padded,
// with the 64-byte key pad counted in their length.
void portableHashOfHmac4(const ShaState& inner, const ShaState& outer,
                         const unsigned char* const* labels, unsigned char* const* outs) {
  unsigned char block[kShaBlockBytes];
  for (int l = 0; l < 4; ++l) {
    ShaState s = inner;
    portableCompress(s, labels[l], 1);
    shaStoreDigest(s, block);
    // The key pad was compressed into `outer` before this block, so the length is (64 + 32) * 8 =
    // 768 bits.
    shaPadBlock(block, 32, kShaBlockBytes);
    s = outer;
    portableCompress(s, block, 1);
    shaStoreDigest(s, block);
    // The digest has replaced only the first 32 bytes. The padding is written again because the
    // MAC is now a message of its own, 256 bits long instead of 768.
    shaPadBlock(block, 32, 0);
    s = kShaInitialState;
    portableCompress(s, block, 1);
    shaStoreDigest(s, outs[l]);
    wipeMemory(&s, sizeof s);
  }
  // The block still holds the last lane's MAC, which is a Lamport secret.
  wipeMemory(block, sizeof block);
}

constexpr ShaEngine kPortable{"openssl", portableCompress, portableCompress2, portableHashOfHmac4};

#ifdef NARV_SHA_X86

// --- SHA extensions ---
//
// The state lives in two registers as the instructions want it, ABEF and
// CDGH; each SHA256RNDS2 does two rounds. The L lanes are independent
// messages whose instructions the compiler interleaves, so that one lane's
// rounds run while another's wait on their latency.

alignas(16) constexpr std::uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Lets these functions use the instructions without building the whole program for them. A
// processor that lacks them would fault, so they may be reached only after hasShaExtensions has
// returned true.
#define NARV_SHA_TARGET __attribute__((target("sha,sse4.1")))

// Between calls a state is kept in the standard order h0..h7; these convert
// to and from the instructions' order.
NARV_SHA_TARGET inline __attribute__((always_inline)) void toAbef(__m128i h03, __m128i h47,
                                                                  __m128i& abef, __m128i& cdgh) {
  // Register names read from the highest word down, while a load puts h0 (a) in the lowest.
  // Swapping neighbours turns d c b a into c d a b, and reversing h g f e gives e f g h. The last
  // two steps then join the halves into a b e f and c d g h.
  const __m128i cdab = _mm_shuffle_epi32(h03, 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(h47, 0x1B);
  abef = _mm_alignr_epi8(cdab, efgh, 8);
  cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
}

NARV_SHA_TARGET inline __attribute__((always_inline)) void fromAbef(__m128i abef, __m128i cdgh,
                                                                    __m128i& h03, __m128i& h47) {
  // The inverse of toAbef: the low halves of the two shuffled registers hold a, b and g, h, the
  // high halves e, f and c, d, so a blend gives h0..h3 and a shift across both gives h4..h7.
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  h03 = _mm_blend_epi16(feba, dchg, 0xF0);
  h47 = _mm_alignr_epi8(dchg, feba, 8);
}

NARV_SHA_TARGET inline __attribute__((always_inline)) __m128i byteSwapMask() {
  // Reverses the bytes within each 32-bit word, as SHA-256 is big-endian and x86 is not: bytes 61
  // 62 63 80 load as 0x61626380. The same mask serves for storing, being its own inverse.
  return _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
}

// The 64 rounds on L lanes: m[l] holds lane l's sixteen message words (four
// per register, already in host order) and is consumed.
template <int L>
NARV_SHA_TARGET inline __attribute__((always_inline)) void niRounds(__m128i* abef, __m128i* cdgh,
                                                                    __m128i (*m)[4]) {
  // The input state is kept because it has to be added back after the last round.
  __m128i saveAbef[L], saveCdgh[L];
  for (int l = 0; l < L; ++l) {
    saveAbef[l] = abef[l];
    saveCdgh[l] = cdgh[l];
  }
#pragma GCC unroll 16
  // Each step does four rounds. m[l] is a ring of four registers: m[l][i % 4] holds words
  // 4i..4i+3, and the slot after it is overwritten with the words 16 places later than those it
  // held.
  for (int i = 0; i < 16; ++i) {
    const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(&kK[4 * i]));
#pragma GCC unroll 4
    for (int l = 0; l < L; ++l) {
      __m128i msg = _mm_add_epi32(m[l][i % 4], k);
      // Two rounds use the low two words of msg. The result is the new ABEF, and the old ABEF
      // serves as the new CDGH, so the two variables swap roles here and swap back at the second
      // call below.
      cdgh[l] = _mm_sha256rnds2_epu32(cdgh[l], abef[l], msg);
      if (i >= 3 && i <= 14) {
        // The next four words of the schedule.
        const __m128i t = _mm_alignr_epi8(m[l][i % 4], m[l][(i + 3) % 4], 4);
        // At i = 3 this makes words 16..19 in slot 0. The slot already holds words 0..3 with their
        // first sigma added (done at i = 1), `t` supplies words 9..12, and msg2 adds the second
        // sigma from words 14..17. The last run, at i = 14, makes words 60..63.
        m[l][(i + 1) % 4] = _mm_sha256msg2_epu32(_mm_add_epi32(m[l][(i + 1) % 4], t), m[l][i % 4]);
      }
      // Brings the upper two sums down to where the next two rounds read them.
      msg = _mm_shuffle_epi32(msg, 0x0E);
      abef[l] = _mm_sha256rnds2_epu32(abef[l], cdgh[l], msg);
      if (i >= 1 && i <= 12) {
        // Starts the previous group's slot on its way to becoming new words. This must come after
        // `t` is formed, which still needs that slot's plain words. It ends at i = 12, as slots
        // changed later would feed words past 63.
        m[l][(i + 3) % 4] = _mm_sha256msg1_epu32(m[l][(i + 3) % 4], m[l][i % 4]);
      }
    }
  }
  for (int l = 0; l < L; ++l) {
    // This addition completes the compression function; the sum is the state from which the next
    // block starts.
    abef[l] = _mm_add_epi32(abef[l], saveAbef[l]);
    cdgh[l] = _mm_add_epi32(cdgh[l], saveCdgh[l]);
  }
}

NARV_SHA_TARGET inline __attribute__((always_inline)) __m128i loadWords(const unsigned char* p) {
  // The unaligned load lets callers pass message data at any address.
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), byteSwapMask());
}

NARV_SHA_TARGET void niCompress(ShaState& s, const unsigned char* blocks, std::size_t count) {
  __m128i abef[1], cdgh[1];
  toAbef(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&s.h[0])),
         _mm_loadu_si128(reinterpret_cast<const __m128i*>(&s.h[4])), abef[0], cdgh[0]);
  // The state stays in the instructions' order from block to block and is converted only at the
  // two ends. A count of 0 leaves it unchanged.
  for (std::size_t n = 0; n < count; ++n, blocks += kShaBlockBytes) {
    __m128i m[1][4];
    for (int i = 0; i < 4; ++i) m[0][i] = loadWords(blocks + 16 * i);
    niRounds<1>(abef, cdgh, m);
  }
  __m128i h03, h47;
  fromAbef(abef[0], cdgh[0], h03, h47);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&s.h[0]), h03);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&s.h[4]), h47);
}

// Both messages advance together, so they must have the same number of blocks. Each lane keeps its
// own state and schedule, and the results equal two separate niCompress calls.
NARV_SHA_TARGET void niCompress2(ShaState& a, const unsigned char* blocksA, ShaState& b,
                                 const unsigned char* blocksB, std::size_t count) {
  ShaState* const states[2] = {&a, &b};
  const unsigned char* const blocks[2] = {blocksA, blocksB};
  __m128i abef[2], cdgh[2];
  for (int l = 0; l < 2; ++l) {
    toAbef(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&states[l]->h[0])),
           _mm_loadu_si128(reinterpret_cast<const __m128i*>(&states[l]->h[4])), abef[l], cdgh[l]);
  }
  for (std::size_t n = 0; n < count; ++n) {
    __m128i m[2][4];
    for (int l = 0; l < 2; ++l) {
      for (int i = 0; i < 4; ++i) m[l][i] = loadWords(blocks[l] + n * kShaBlockBytes + 16 * i);
    }
    niRounds<2>(abef, cdgh, m);
  }
  for (int l = 0; l < 2; ++l) {
    __m128i h03, h47;
    fromAbef(abef[l], cdgh[l], h03, h47);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&states[l]->h[0]), h03);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&states[l]->h[4]), h47);
  }
}

// Four lanes through inner hash, outer hash and the hash of the MAC, the
// intermediate digests staying in registers as the next message's words.
// (Four lanes run about a fifth faster than two on a current Xeon; the
// registers no longer hold them all, but the spills cost less than the
// latency they hide.)
NARV_SHA_TARGET void niHashOfHmac4(const ShaState& inner, const ShaState& outer,
                                   const unsigned char* const* labels, unsigned char* const* outs) {
  // The three starting states are the same for all lanes, so they are converted once and copied
  // into each lane before its pass.
  __m128i innerAbef, innerCdgh, outerAbef, outerCdgh, ivAbef, ivCdgh;
  toAbef(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&inner.h[0])),
         _mm_loadu_si128(reinterpret_cast<const __m128i*>(&inner.h[4])), innerAbef, innerCdgh);
  toAbef(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&outer.h[0])),
         _mm_loadu_si128(reinterpret_cast<const __m128i*>(&outer.h[4])), outerAbef, outerCdgh);
  toAbef(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&kShaInitialState.h[0])),
         _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kShaInitialState.h[4])), ivAbef, ivCdgh);
  // Words 8..15 of the padded block of a 32-byte message: after the key pad
  // (768 bits in all) and on its own (256 bits).
  const __m128i pad8 = _mm_set_epi32(0, 0, 0, static_cast<int>(0x80000000U));
  // _mm_set_epi32 takes the highest word first, so the length lands in word 15, the low half of
  // the 64-bit bit count. In the same way pad8 puts the 0x80 marker at the top of word 8.
  const __m128i len768 = _mm_set_epi32((64 + 32) * 8, 0, 0, 0);
  const __m128i len256 = _mm_set_epi32(32 * 8, 0, 0, 0);

  constexpr int kLanes = 4;
  __m128i abef[kLanes], cdgh[kLanes], m[kLanes][4];
  for (int l = 0; l < kLanes; ++l) {
    abef[l] = innerAbef;
    cdgh[l] = innerCdgh;
    for (int i = 0; i < 4; ++i) m[l][i] = loadWords(labels[l] + 16 * i);
  }
  niRounds<kLanes>(abef, cdgh, m);
  for (int l = 0; l < kLanes; ++l) {
    // The digest words are already in host order and become words 0..7 of the next block without a
    // byte swap. All four registers are set again because niRounds has overwritten them with its
    // schedule.
    fromAbef(abef[l], cdgh[l], m[l][0], m[l][1]);
    m[l][2] = pad8;
    m[l][3] = len768;
    abef[l] = outerAbef;
    cdgh[l] = outerCdgh;
  }
  niRounds<kLanes>(abef, cdgh, m);
  for (int l = 0; l < kLanes; ++l) {
    fromAbef(abef[l], cdgh[l], m[l][0], m[l][1]);
    m[l][2] = pad8;
    m[l][3] = len256;
    // The third pass is a plain SHA-256 of the MAC, so it starts from the initial state and not
    // from a key pad.
    abef[l] = ivAbef;
    cdgh[l] = ivCdgh;
  }
  niRounds<kLanes>(abef, cdgh, m);
  for (int l = 0; l < kLanes; ++l) {
    __m128i h03, h47;
    fromAbef(abef[l], cdgh[l], h03, h47);
    // Only here do the digests leave the registers, so only here are they turned into big-endian
    // bytes.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(outs[l]), _mm_shuffle_epi8(h03, byteSwapMask()));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(outs[l] + 16),
                     _mm_shuffle_epi8(h47, byteSwapMask()));
  }
}

constexpr ShaEngine kHardware{"sha-ni", niCompress, niCompress2, niHashOfHmac4};

// CPUID leaf 7 reports the SHA extensions and leaf 1 SSSE3 and SSE4.1, which the shuffles and
// blends need. A processor without one of the leaves counts as unsupported.
bool hasShaExtensions() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  // Taken before the next query, which overwrites ebx.
  const bool sha = (ebx & (1U << 29)) != 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool ssse3 = (ecx & (1U << 9)) != 0;
  const bool sse41 = (ecx & (1U << 19)) != 0;
  return sha && ssse3 && sse41;
}

#endif  // NARV_SHA_X86

}  // namespace

const ShaEngine& portableShaEngine() { return kPortable; }

// Returns nullptr when the engine cannot run here, so callers must check before using it.
const ShaEngine* hardwareShaEngine() {
#ifdef NARV_SHA_X86
  // The processor is queried on the first call only; initialisation of a local static is
  // thread-safe.
  static const bool available = hasShaExtensions();
  return available ? &kHardware : nullptr;
#else
  return nullptr;
#endif
}

const ShaEngine& bestShaEngine() {
  // The choice is made once and holds for the whole process. Both engines are constants with
  // static lifetime, so callers such as GridBuilder may keep the reference.
  static const ShaEngine& best = hardwareShaEngine() != nullptr ? *hardwareShaEngine() : kPortable;
  return best;
}

void shaStoreDigest(const ShaState& s, unsigned char out[32]) {
  for (int i = 0; i < 8; ++i) {
    const std::uint32_t w = s.h[i];
    // Big-endian, highest byte first: 0x6a09e667 is stored as 6a 09 e6 67.
    out[4 * i] = static_cast<unsigned char>(w >> 24);
    out[4 * i + 1] = static_cast<unsigned char>(w >> 16);
    out[4 * i + 2] = static_cast<unsigned char>(w >> 8);
    out[4 * i + 3] = static_cast<unsigned char>(w);
  }
}

// Pads a block whose first `used` bytes are already in place, after `prefixBytes` bytes compressed
// earlier. `used` must be at most 55, leaving room for the marker and the 8-byte length; at 56 the
// memset size would wrap around. A 21-byte label after the key pad gives (64 + 21) * 8 = 680 bits,
// so the block ends in 02 a8.
void shaPadBlock(unsigned char block[kShaBlockBytes], std::size_t used, std::uint64_t prefixBytes) {
  block[used] = 0x80;
  std::memset(block + used + 1, 0, 56 - used - 1);
  const std::uint64_t bits = (prefixBytes + used) * 8;
  for (int i = 0; i < 8; ++i) block[56 + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
}

namespace {

// The one or two final blocks of a `size`-byte message whose whole blocks
// have been compressed; returns how many.
std::size_t tailBlocks(const unsigned char* data, std::size_t size,
                       unsigned char tail[2 * kShaBlockBytes]) {
  const std::size_t whole = size / kShaBlockBytes;
  const std::size_t rest = size - whole * kShaBlockBytes;
  std::memset(tail, 0, 2 * kShaBlockBytes);
  // An empty remainder is skipped, so a null `data` with size 0 is never passed to memcpy.
  if (rest != 0) std::memcpy(tail, data + whole * kShaBlockBytes, rest);
  tail[rest] = 0x80;
  // The marker and the length take 9 bytes: 55 left over bytes just fill one block, while 56 need
  // a second. The length goes at the end of whichever block is last.
  const std::size_t blocks = rest < 56 ? 1 : 2;
  const std::uint64_t bits = static_cast<std::uint64_t>(size) * 8;
  unsigned char* len = tail + blocks * kShaBlockBytes - 8;
  for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  return blocks;
}

}  // namespace

void shaDigest(const ShaEngine& engine, const void* data, std::size_t size, unsigned char out[32]) {
  const auto* p = static_cast<const unsigned char*>(data);
  ShaState s = kShaInitialState;
  const std::size_t whole = size / kShaBlockBytes;
  // A Lamport grid of 34817 bytes makes 544 whole blocks here and leaves 1 byte for the tail.
  if (whole != 0) engine.compress(s, p, whole);
  unsigned char tail[2 * kShaBlockBytes];
  // tailBlocks fills `tail` while the arguments are evaluated, before compress reads it.
  engine.compress(s, tail, tailBlocks(p, size, tail));
  shaStoreDigest(s, out);
  // The tail holds a copy of the message's last bytes, which may be secret.
  wipeMemory(tail, sizeof tail);
  wipeMemory(&s, sizeof s);
}

// One `size` covers both messages, which is what lets them run in step through compress2. The
// grids of two keys meet this, as every grid has kLamportGridBytes bytes.
void shaDigest2(const ShaEngine& engine, const void* dataA, const void* dataB, std::size_t size,
                unsigned char outA[32], unsigned char outB[32]) {
  const auto* pa = static_cast<const unsigned char*>(dataA);
  const auto* pb = static_cast<const unsigned char*>(dataB);
  ShaState a = kShaInitialState;
  ShaState b = kShaInitialState;
  const std::size_t whole = size / kShaBlockBytes;
  if (whole != 0) engine.compress2(a, pa, b, pb, whole);
  unsigned char tailA[2 * kShaBlockBytes];
  unsigned char tailB[2 * kShaBlockBytes];
  const std::size_t blocks = tailBlocks(pa, size, tailA);
  // The block count is the same as for the first message, since it depends on the size alone.
  tailBlocks(pb, size, tailB);
  engine.compress2(a, tailA, b, tailB, blocks);
  shaStoreDigest(a, outA);
  shaStoreDigest(b, outB);
  wipeMemory(tailA, sizeof tailA);
  wipeMemory(tailB, sizeof tailB);
  wipeMemory(&a, sizeof a);
  wipeMemory(&b, sizeof b);
}

}  // namespace narv::orluwallet
