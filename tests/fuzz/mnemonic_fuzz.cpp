// libFuzzer target for recovery phrases: any bytes normalise without a crash
// to a single-spaced phrase that normalises to itself, and either give 24
// entropy bytes whose words spell that phrase or one of the two errors.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_target.h"

#include "orluwallet/words.h"

namespace ow = narv::orluwallet;

NARV_FUZZ_TARGET(mnemonic) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string normalized = ow::NormalizeMnemonic(input);
  if (!normalized.empty() && (normalized.front() == ' ' || normalized.back() == ' ')) {
    std::abort();
  }
  if (normalized.find("  ") != std::string::npos) std::abort();
  if (ow::NormalizeMnemonic(normalized) != normalized) std::abort();

  auto entropy = ow::mnemonicEntropy(input);
  if (entropy.ok()) {
    if (entropy->size() != 24) std::abort();
    std::string phrase;
    for (std::uint8_t b : *entropy) {
      if (!phrase.empty()) phrase += ' ';
      phrase += ow::wordList[b];
    }
    if (phrase != normalized) std::abort();
  } else {
    const std::string& m = entropy.error().message();
    if (m != "recovery phrase must contain exactly 24 ORLU words" &&
        m.rfind("unknown ORLU recovery word: ", 0) != 0) {
      std::abort();
    }
  }
  return 0;
}
