// libFuzzer target for vault records: any document that decodes into an
// EncryptedVault is opened with a fixed password without a crash. Records
// whose scrypt work would exceed 1 MiB are skipped to keep runs fast.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_target.h"

#include "json/json.h"
#include "orluwallet/vault.h"

namespace ow = narv::orluwallet;

NARV_FUZZ_TARGET(vault) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  ow::EncryptedVault vault;
  if (!narv::json::decode(input, vault).ok()) return 0;

  // scrypt needs 128*r*N bytes of work space and does p passes of 128*r*N
  // work; parameters it refuses cost nothing.
  if (vault.n > 0 && vault.r > 0 && vault.p > 0) {
    constexpr std::int64_t kBudget = 1 << 20;
    if (vault.r > kBudget / 128 || vault.n > kBudget / (128 * vault.r) ||
        vault.p > kBudget / (128 * vault.r * vault.n)) {
      return 0;
    }
  }
  auto payload = ow::DecryptVault("fuzzing password", vault);
  if (payload.ok() && payload->walletAddress != vault.walletAddress) std::abort();
  return 0;
}
