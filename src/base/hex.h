// Lower-case hexadecimal encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace narv {

// Turns bytes into text; the string_view form passes its characters as unsigned bytes to the
// pointer form.
std::string hexEncode(const std::uint8_t* data, std::size_t size);
inline std::string hexEncode(std::string_view bytes) {
  return hexEncode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace narv
