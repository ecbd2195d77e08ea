// The ORLU recovery phrase: 24 words, one per byte of entropy, taken from a
// fixed table of 256 words (index = byte value).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"
#include "base/secret.h"

namespace narv::orluwallet {

inline constexpr std::size_t kMnemonicWords = 24;

// The word of each byte value, in table order.
extern const std::array<std::string_view, 256> wordList;
// Word -> byte value, built once from wordList; safe to read from any thread.
const std::unordered_map<std::string_view, std::uint8_t>& wordIndex();

// The phrase without leading and trailing Unicode white space, lower-cased
// (narv::lowerCase), with every run of white space inside replaced by one space.
// Nothing else changes; invalid UTF-8 bytes are kept (they are neither white
// space nor case-mapped).
std::string NormalizeMnemonic(std::string_view phrase);

// A new phrase: 24 bytes from the secure random source, each as its word,
// joined by single spaces.
Result<std::string> GenerateMnemonic();

// The 24 entropy bytes of a phrase (normalised first). Errors:
//   "recovery phrase must contain exactly 24 ORLU words"
//   "unknown ORLU recovery word: <the first unknown word, normalised>"
Result<SecretBytes> mnemonicEntropy(std::string_view phrase);

}  // namespace narv::orluwallet
