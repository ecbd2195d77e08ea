// Standard Base64 (RFC 4648 alphabet with "=" padding).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace narv::base64 {

std::string encode(std::string_view data);

// Decodes standard Base64. Line feeds and carriage returns are skipped
// wherever they stand; anything else outside the alphabet, bad padding or
// trailing data fails with "illegal base64 data at input byte N", N being the
// offset in `text` where decoding went wrong.
Result<std::string> decode(std::string_view text);

}  // namespace narv::base64
