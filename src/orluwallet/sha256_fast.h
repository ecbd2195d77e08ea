// The SHA-256 compression function on caller-held states, for hashing work of
// a fixed shape (the Lamport grids: HMACs of one-block labels on precomputed
// key pads, hashes of 32-byte values, then the grid text) without the
// bookkeeping of a streaming API. Uses the processor's SHA extensions where it
// has them, OpenSSL's block function otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

namespace narv::orluwallet {

struct ShaState {
  std::uint32_t h[8];
};

inline constexpr ShaState kShaInitialState{{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19}};
inline constexpr std::size_t kShaBlockBytes = 64;

// One way of running the compression function.
struct ShaEngine {
  const char* name;
  // Compresses `count` consecutive 64-byte blocks into `s`.
  void (*compress)(ShaState& s, const unsigned char* blocks, std::size_t count);
  // `count` consecutive blocks into each of two independent states,
  // interleaved where that is faster than one after the other.
  void (*compress2)(ShaState& a, const unsigned char* blocksA, ShaState& b,
                    const unsigned char* blocksB, std::size_t count);
  // For four labels at once, the SHA-256 of HMAC-SHA256(key, label):
  // `inner` and `outer` are the states after the key's ipad and opad blocks,
  // each label is one final block (the label, < 56 bytes, padded for a
  // message of 64 + its length bytes; see shaPadBlock). Writes the 32-byte
  // digests at outs[0..3].
  void (*hashOfHmac4)(const ShaState& inner, const ShaState& outer,
                      const unsigned char* const* labels, unsigned char* const* outs);
};

// OpenSSL's block function; available everywhere.
const ShaEngine& portableShaEngine();
// The SHA extensions (SHA-NI); nullptr when the processor lacks them.
const ShaEngine* hardwareShaEngine();
// The hardware engine when there is one, else the portable one.
const ShaEngine& bestShaEngine();

// The 32-byte digest held by a final state (big-endian words).
void shaStoreDigest(const ShaState& s, unsigned char out[32]);

// Fills the end of a one-block message: `block` holds `used` (< 56) bytes of
// message that follow `prefixBytes` bytes already compressed; writes the 0x80
// marker, the zeros and the bit length.
void shaPadBlock(unsigned char block[kShaBlockBytes], std::size_t used, std::uint64_t prefixBytes);

// The SHA-256 of `size` bytes.
void shaDigest(const ShaEngine& engine, const void* data, std::size_t size, unsigned char out[32]);
// The SHA-256 of two inputs of the same size, hashed side by side.
void shaDigest2(const ShaEngine& engine, const void* dataA, const void* dataB, std::size_t size,
                unsigned char outA[32], unsigned char outB[32]);

}  // namespace narv::orluwallet
