// AES-256-GCM with a 16-byte tag, one-shot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.h"

namespace narv {

inline constexpr std::size_t kAesGcmTagBytes = 16;

// ciphertext || tag of `plaintext` under the 32-byte `key`, the nonce and the
// additional data; nullopt when the cipher fails.
std::optional<std::string> aesGcmSeal(const std::uint8_t* key, std::string_view nonce,
                                      std::string_view aad, std::string_view plaintext);

// The plaintext of `sealed` (ciphertext || tag); nullopt for anything that
// does not authenticate (wrong key, nonce or data, damage, too short).
std::optional<SecretBytes> aesGcmOpen(const std::uint8_t* key, std::string_view nonce,
                                      std::string_view aad, std::string_view sealed);

}  // namespace narv
