/*
 * Fills a buffer from OpenSSL's random generator, in steps when its size exceeds an int.
 */
#include "crypto/random.h"

#include <openssl/rand.h>

#include <climits>

namespace narv {

bool fillRandom(void* data, std::size_t size) {
  auto* p = static_cast<unsigned char*>(data);
  // RAND_bytes takes an int count.
  while (size > 0) {
    const std::size_t step = size < static_cast<std::size_t>(INT_MAX) ? size : INT_MAX;
    // After a failure the buffer may be partly filled and must not be used.
    if (RAND_bytes(p, static_cast<int>(step)) != 1) return false;
    p += step;
    size -= step;
  }
  return true;
}

}  // namespace narv
