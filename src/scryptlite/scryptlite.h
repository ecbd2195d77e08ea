// scrypt (RFC 7914): the memory-hard key derivation that stretches the
// recovery phrase's entropy into the wallet seed and the vault password into
// the vault key.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"

namespace narv::scryptlite {

// Derives `keyLen` bytes from `password` and `salt` with cost N, block size r
// and parallelisation p. Parameter checks, in this order:
//   N < 2 or not a power of two  -> "scrypt N must be >1 and a power of two"
//   r <= 0, p <= 0 or keyLen <= 0 -> "invalid scrypt parameters"
// Memory that cannot be had (128*r*N bytes for the work table) is an error,
// never an abort.
Result<SecretBytes> Key(std::string_view password, std::string_view salt, std::int64_t N,
                        std::int64_t r, std::int64_t p, std::int64_t keyLen);

}  // namespace narv::scryptlite
