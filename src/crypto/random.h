// Bytes from the operating system's secure random source (through OpenSSL).
#pragma once

#include <cstddef>

namespace narv {

// Fills `size` bytes at `data`; false when the source fails. Callers say what
// failed in their own words.
[[nodiscard]] bool fillRandom(void* data, std::size_t size);

}  // namespace narv
