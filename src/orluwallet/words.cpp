#include "orluwallet/words.h"

#include <openssl/rand.h>
#include <utf8proc.h>

#include <vector>

#include "base/text.h"
#include "json/json.h"

namespace narv::orluwallet {

const std::array<std::string_view, 256> wordList = {
    // 0-15
    "able", "about", "above", "acid", "acorn", "actor", "adapt", "admit", "aero", "agent",
    "agree", "ahead", "album", "alert", "alien", "alpha",
    // 16-31
    "amber", "angle", "apple", "april", "arena", "arrow", "asset", "atlas", "audio", "audit",
    "avoid", "awake", "badge", "baker", "basic", "beach",
    // 32-47
    "beacon", "berry", "beyond", "binary", "bird", "black", "blaze", "blue", "bonus", "border",
    "brave", "brick", "bridge", "bright", "broker", "budget",
    // 48-63
    "cabin", "cable", "camel", "candle", "carbon", "cargo", "castle", "cedar", "chain", "chair",
    "charge", "charm", "cherry", "cipher", "circle", "civic",
    // 64-79
    "claim", "clear", "client", "clock", "cloud", "code", "coin", "color", "comet", "common",
    "copper", "coral", "credit", "crystal", "curve", "cycle",
    // 80-95
    "dawn", "delta", "desert", "device", "digital", "domain", "dragon", "drift", "drive", "dune",
    "eagle", "early", "earth", "echo", "edge", "ember",
    // 96-111
    "energy", "engine", "epoch", "equal", "escrow", "event", "fabric", "faith", "falcon", "field",
    "final", "finger", "fire", "fiscal", "flag", "flash",
    // 112-127
    "forest", "forum", "frame", "future", "galaxy", "garden", "gate", "primorn", "globe", "gold",
    "grain", "gravity", "green", "guard", "harbor", "hash",
    // 128-143
    "heart", "helium", "hidden", "honest", "honey", "hotel", "hybrid", "ice", "ideal", "image",
    "index", "input", "island", "ivory", "jade", "jazz",
    // 144-159
    "judge", "kernel", "key", "king", "kite", "label", "ladder", "lake", "lambda", "laser",
    "latte", "ledger", "legal", "lemon", "level", "liberty",
    // 160-175
    "light", "limit", "linear", "lion", "liquid", "logic", "lotus", "lunar", "magic", "major",
    "maple", "market", "matrix", "memory", "merchant", "metal",
    // 176-191
    "meter", "middle", "mirror", "model", "money", "moon", "mosaic", "motion", "native", "nebula",
    "network", "noble", "node", "north", "nova", "object",
    // 192-207
    "ocean", "offer", "olive", "omega", "online", "open", "orbit", "orange", "orchid", "origin",
    "oxygen", "paper", "parrot", "path", "pearl", "pepper",
    // 208-223
    "pilot", "pixel", "planet", "plaza", "policy", "portal", "power", "price", "proof", "public",
    "pulse", "quantum", "quartz", "query", "quick", "radar",
    // 224-239
    "random", "raven", "reason", "record", "red", "relay", "rescue", "reserve", "reward", "river",
    "robot", "rocket", "route", "royal", "safety", "sail",
    // 240-255
    "salt", "scale", "script", "secret", "secure", "seed", "shadow", "signal", "silver", "simple",
    "sky", "smart", "solar", "solid", "source", "sphere",
};

const std::unordered_map<std::string_view, std::uint8_t>& wordIndex() {
  static const std::unordered_map<std::string_view, std::uint8_t> index = [] {
    std::unordered_map<std::string_view, std::uint8_t> m;
    m.reserve(wordList.size());
    for (std::size_t i = 0; i < wordList.size(); ++i) {
      m.emplace(wordList[i], static_cast<std::uint8_t>(i));
    }
    return m;
  }();
  return index;
}

namespace {

// Appends the simple lower-case mapping of `cp`.
void appendLower(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp);
    return;
  }
  utf8proc_uint8_t buf[4];
  const auto lower = utf8proc_tolower(static_cast<utf8proc_int32_t>(cp));
  const auto n = utf8proc_encode_char(lower, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// Calls onChar(cp, bytes) for each code point of `s` and onInvalid(byte) for
// each byte that does not start a valid UTF-8 sequence.
template <class OnChar, class OnInvalid>
void forEachChar(std::string_view s, OnChar onChar, OnInvalid onInvalid) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    const std::size_t len = json::detail::decodeUtf8(s, i, cp);
    if (len == 0) {
      onInvalid(s[i]);
      ++i;
    } else {
      onChar(cp);
      i += len;
    }
  }
}

}  // namespace

std::string lowerCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  forEachChar(
      s, [&out](char32_t cp) { appendLower(out, cp); }, [&out](char b) { out += b; });
  return out;
}

std::string NormalizeMnemonic(std::string_view phrase) {
  std::string out;
  out.reserve(phrase.size());
  // Splitting at runs of white space and joining with single spaces also
  // drops the white space at both ends.
  bool gap = false;
  auto separate = [&out, &gap] {
    if (gap && !out.empty()) out += ' ';
    gap = false;
  };
  forEachChar(
      phrase,
      [&](char32_t cp) {
        if (isUnicodeSpace(cp)) {
          gap = true;
          return;
        }
        separate();
        appendLower(out, cp);
      },
      [&](char b) {
        separate();
        out += b;
      });
  return out;
}

Result<std::string> GenerateMnemonic() {
  SecretBytes entropy(kMnemonicWords);
  if (RAND_bytes(entropy.data(), static_cast<int>(entropy.size())) != 1) {
    return Error("recovery phrase: the secure random source failed");
  }
  std::string phrase;
  phrase.reserve(kMnemonicWords * 9);
  for (std::uint8_t b : entropy) {
    if (!phrase.empty()) phrase += ' ';
    phrase += wordList[b];
  }
  return phrase;
}

Result<SecretBytes> mnemonicEntropy(std::string_view phrase) {
  std::string normalized = NormalizeMnemonic(phrase);
  std::vector<std::string_view> words;
  if (!normalized.empty()) {
    std::string_view rest = normalized;
    while (true) {
      const std::size_t sp = rest.find(' ');
      words.push_back(rest.substr(0, sp));
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
  }
  if (words.size() != kMnemonicWords) {
    wipeString(normalized);
    return Error("recovery phrase must contain exactly 24 ORLU words");
  }
  const auto& index = wordIndex();
  SecretBytes entropy;
  entropy.reserve(kMnemonicWords);
  for (std::string_view word : words) {
    auto it = index.find(word);
    if (it == index.end()) {
      Error err("unknown ORLU recovery word: " + std::string(word));
      wipeString(normalized);
      return err;
    }
    entropy.push_back(it->second);
  }
  wipeString(normalized);
  return entropy;
}

}  // namespace narv::orluwallet
