/*
 * Converts between bytes and padded Base64 text, using one alphabet string for both directions:
 * encoding indexes it, and decoding uses a reverse table built from it at compile time. Both work
 * on groups of three bytes and four characters packed into a 24-bit integer. Decoding is strict
 * about padding and reports the input offset of a failure, and a failed decode returns no partial
 * output.
 */
#include "crypto/base64.h"

#include <array>
#include <cstdint>

namespace narv::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::uint8_t, 256> makeDecodeMap() {
  // 0xff marks characters outside the alphabet; it cannot clash with a real value, as those end at
  // 63. The padding sign is marked this way too, so the decoder handles it separately.
  std::array<std::uint8_t, 256> m{};
  for (auto& v : m) v = 0xff;
  for (int i = 0; i < 64; ++i)
    m[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return m;
}
constexpr auto kDecode = makeDecodeMap();

Error corrupt(std::size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset));
}

bool isNewline(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string encode(std::string_view data) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t n = data.size(), i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left over fills two characters: "M" (0x4D) gives the indices 19 and 16, hence "TQ==".
  if (n - i == 1) {
    std::uint32_t v = p[i] << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (n - i == 2) {
    std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Decodes quantum by quantum. A quantum is four alphabet characters, or two
// or three followed by the matching padding at the very end of the input.
Result<std::string> decode(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  std::size_t si = 0;
  while (si < src.size()) {
    std::uint8_t buf[4] = {0, 0, 0, 0};
    std::size_t len = 4;
    bool trailingGarbage = false;
    std::size_t garbageAt = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // Reached at a group boundary when only newlines followed the last full group, which is a
        // normal end.
        if (j == 0) return out;
        // Missing padding: the quantum is incomplete.
        return corrupt(si - j);
      }
      char in = src[si++];
      std::uint8_t v = kDecode[static_cast<unsigned char>(in)];
      if (v != 0xff) {
        buf[j] = v;
        continue;
      }
      if (isNewline(in)) {
        // Cancels the loop's increment so that a newline takes no slot. At j == 0 the unsigned
        // value wraps and the increment brings it back to 0.
        --j;
        continue;
      }
      if (in != '=') return corrupt(si - 1);
      // Padding: only after two or three characters of a quantum.
      if (j < 2) return corrupt(si - 1);
      // Two characters need a second padding sign, and newlines may stand between the two.
      if (j == 2) {
        while (si < src.size() && isNewline(src[si])) ++si;
        if (si == src.size()) return corrupt(src.size());
        if (src[si] != '=') return corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && isNewline(src[si])) ++si;
      if (si < src.size()) {
        trailingGarbage = true;
        garbageAt = si;
      }
      len = j;
      break;
    }
    // Slots not filled stay zero. For "TQ==" this is 0x4D0000 with len 2, so only the top byte,
    // "M", is written.
    std::uint32_t val = (buf[0] << 18) | (buf[1] << 12) | (buf[2] << 6) | buf[3];
    out += static_cast<char>(val >> 16);
    if (len >= 3) out += static_cast<char>((val >> 8) & 0xff);
    if (len == 4) out += static_cast<char>(val & 0xff);
    if (trailingGarbage) return corrupt(garbageAt);
  }
  return out;
}

}  // namespace narv::base64
