/*
 * Turns bytes into lower-case hexadecimal text, twice as long as the input.
 */
#include "base/hex.h"

namespace narv {

std::string hexEncode(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // High nibble first: 0x3a gives '3', then 'a'.
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}

}  // namespace narv
