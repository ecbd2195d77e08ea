// HMAC-SHA256, one-shot.
#pragma once

#include <string_view>

#include "base/secret.h"

namespace narv {

// HMAC-SHA256 of `message` under `key` (32 bytes, wiped when dropped).
SecretBytes hmacSHA256(std::string_view key, std::string_view message);

}  // namespace narv
