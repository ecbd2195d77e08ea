/*
 * Clears memory with OPENSSL_cleanse, a wipe that compilers do not drop.
 */
#include "base/secret.h"

#include <openssl/crypto.h>

namespace narv {

void wipeMemory(void* p, std::size_t n) {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

}  // namespace narv
