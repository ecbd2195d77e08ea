// The building blocks of scryptlite::Key, one per function of RFC 7914, for
// Key itself and for the unit tests. Not part of the public interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/secret.h"

namespace narv::scryptlite::internal {

// The code ROMix runs on. Auto picks the fastest one on this CPU, measured
// once per process; the others exist so that tests can run every one of them
// against the portable code.
enum class Engine {
  Auto,
  Portable,  // plain C++, any CPU
  Sse2,      // x86-64 baseline
  Avx512,    // SSE2 code with the AVX-512VL rotate instruction
};

// The engines this build can run on this CPU, Portable first.
std::vector<Engine> availableEngines();
// What Auto stands for on this CPU.
Engine bestEngine();
const char* engineName(Engine engine);

inline std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// PBKDF2 with HMAC-SHA256 (RFC 8018), `outLen` bytes, at most
// (2^32 - 1) * 32 of them.
Result<SecretBytes> pbkdf2SHA256(std::span<const std::uint8_t> password,
                                 std::span<const std::uint8_t> salt, std::uint64_t iterations,
                                 std::size_t outLen);

// Salsa20/8 core on 64 bytes (16 little-endian words), in place.
void salsa208(std::uint8_t block[64]);

// scryptBlockMix: `in` and `out` are 128*r bytes each and must not overlap.
void blockMix(const std::uint8_t* in, std::uint8_t* out, std::size_t r);

// The first 8 bytes of 64-byte block 2r-1 of a 128*r-byte block, as a
// little-endian number.
std::uint64_t integerify(const std::uint8_t* block, std::size_t r);

// scryptROMix on the 128*r bytes at B, in place. N is a power of two, at
// least 2. V (N*128*r bytes) and XY (256*r bytes) are work space whose
// contents are garbage afterwards; both must be 16-byte aligned, as any block
// from operator new or the page allocator is. `engine` is Auto or one of
// availableEngines().
void romix(std::uint8_t* B, std::uint64_t N, std::size_t r, std::uint8_t* V, std::uint8_t* XY,
           Engine engine = Engine::Auto);

// Key with a chosen engine.
Result<SecretBytes> key(std::string_view password, std::string_view salt, std::int64_t N,
                        std::int64_t r, std::int64_t p, std::int64_t keyLen, Engine engine);

}  // namespace narv::scryptlite::internal
