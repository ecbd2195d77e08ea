// libFuzzer target for key files: PEM text and the PKCS#8 DER inside it.
// The first byte picks the form: even, the rest is PEM text; odd, DER. A PEM
// block found is written again and reads back as itself; a PKCS#8 key that
// parses as Ed25519 has the public key of its seed, and the DER written for
// that seed parses back to the same key.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/keys.h"
#include "fuzz_target.h"

namespace {

std::string_view view(const narv::SecretString& s) { return {s.data(), s.size()}; }
std::string_view view(const narv::SecretBytes& s) {
  return {reinterpret_cast<const char*>(s.data()), s.size()};
}

void checkPkcs8(std::string_view der) {
  auto parsed = narv::parsePkcs8(der);
  if (!parsed.ok()) {
    FUZZ_CHECK(!parsed.error().message().empty());
    return;
  }
  if (!parsed->isEd25519) return;
  const narv::Ed25519Key& key = parsed->ed25519;
  FUZZ_CHECK(key.publicKey.size() == 32 && key.seed.size() == 32);
  auto fromSeed = narv::ed25519FromSeed(view(key.seed));
  FUZZ_CHECK(fromSeed.ok() && fromSeed->publicKey == key.publicKey);
  auto written = narv::ed25519PrivateDer(view(key.seed));
  FUZZ_CHECK(written.ok() && written->size() == 48);
  auto again = narv::parsePkcs8(view(*written));
  FUZZ_CHECK(again.ok() && again->isEd25519 && again->ed25519.publicKey == key.publicKey &&
             view(again->ed25519.seed) == view(key.seed));
}

}  // namespace

NARV_FUZZ_TARGET(pem) {
  if (size == 0) return 0;
  const std::string_view rest = narv::fuzz::asText(data + 1, size - 1);
  if (data[0] & 1) {
    checkPkcs8(rest);
    return 0;
  }
  auto block = narv::pemDecodeFirst(rest);
  if (!block) return 0;
  const narv::SecretString text = narv::pemEncode(block->type, view(block->bytes));
  auto again = narv::pemDecodeFirst(view(text));
  FUZZ_CHECK(again && again->type == block->type && view(again->bytes) == view(block->bytes));
  checkPkcs8(view(block->bytes));
  return 0;
}
