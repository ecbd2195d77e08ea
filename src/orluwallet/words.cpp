/*
 * Converts between 24 bytes of entropy and a phrase of 24 words, using one table in both
 * directions. GenerateMnemonic indexes the table with random bytes, while mnemonicEntropy
 * normalises the phrase, splits it at spaces and looks each word up in the reverse map. The split
 * relies on NormalizeMnemonic leaving exactly one space between words and none at the ends.
 * Working copies of the phrase in mnemonicEntropy are wiped on each way out.
 */
#include "orluwallet/words.h"

#include <vector>

#include "base/text.h"
#include "crypto/random.h"

namespace narv::orluwallet {

// A word's position is its byte value: "able" is 0, "amber" is 16 and "sphere" is 255. Moving or
// replacing an entry changes what existing phrases decode to. Entries must be lower case and free
// of spaces, because look-ups use normalised words.
const std::array<std::string_view, 256> wordList = {
    // 0-15
    "able",
    "about",
    "above",
    "acid",
    "acorn",
    "actor",
    "adapt",
    "admit",
    "aero",
    "agent",
    "agree",
    "ahead",
    "album",
    "alert",
    "alien",
    "alpha",
    // 16-31
    "amber",
    "angle",
    "apple",
    "april",
    "arena",
    "arrow",
    "asset",
    "atlas",
    "audio",
    "audit",
    "avoid",
    "awake",
    "badge",
    "baker",
    "basic",
    "beach",
    // 32-47
    "beacon",
    "berry",
    "beyond",
    "binary",
    "bird",
    "black",
    "blaze",
    "blue",
    "bonus",
    "border",
    "brave",
    "brick",
    "bridge",
    "bright",
    "broker",
    "budget",
    // 48-63
    "cabin",
    "cable",
    "camel",
    "candle",
    "carbon",
    "cargo",
    "castle",
    "cedar",
    "chain",
    "chair",
    "charge",
    "charm",
    "cherry",
    "cipher",
    "circle",
    "civic",
    // 64-79
    "claim",
    "clear",
    "client",
    "clock",
    "cloud",
    "code",
    "coin",
    "color",
    "comet",
    "common",
    "copper",
    "coral",
    "credit",
    "crystal",
    "curve",
    "cycle",
    // 80-95
    "dawn",
    "delta",
    "desert",
    "device",
    "digital",
    "domain",
    "dragon",
    "drift",
    "drive",
    "dune",
    "eagle",
    "early",
    "earth",
    "echo",
    "edge",
    "ember",
    // 96-111
    "energy",
    "engine",
    "epoch",
    "equal",
    "escrow",
    "event",
    "fabric",
    "faith",
    "falcon",
    "field",
    "final",
    "finger",
    "fire",
    "fiscal",
    "flag",
    "flash",
    // 112-127
    "forest",
    "forum",
    "frame",
    "future",
    "galaxy",
    "garden",
    "gate",
    "primorn",
    "globe",
    "gold",
    "grain",
    "gravity",
    "green",
    "guard",
    "harbor",
    "hash",
    // 128-143
    "heart",
    "helium",
    "hidden",
    "honest",
    "honey",
    "hotel",
    "hybrid",
    "ice",
    "ideal",
    "image",
    "index",
    "input",
    "island",
    "ivory",
    "jade",
    "jazz",
    // 144-159
    "judge",
    "kernel",
    "key",
    "king",
    "kite",
    "label",
    "ladder",
    "lake",
    "lambda",
    "laser",
    "latte",
    "ledger",
    "legal",
    "lemon",
    "level",
    "liberty",
    // 160-175
    "light",
    "limit",
    "linear",
    "lion",
    "liquid",
    "logic",
    "lotus",
    "lunar",
    "magic",
    "major",
    "maple",
    "market",
    "matrix",
    "memory",
    "merchant",
    "metal",
    // 176-191
    "meter",
    "middle",
    "mirror",
    "model",
    "money",
    "moon",
    "mosaic",
    "motion",
    "native",
    "nebula",
    "network",
    "noble",
    "node",
    "north",
    "nova",
    "object",
    // 192-207
    "ocean",
    "offer",
    "olive",
    "omega",
    "online",
    "open",
    "orbit",
    "orange",
    "orchid",
    "origin",
    "oxygen",
    "paper",
    "parrot",
    "path",
    "pearl",
    "pepper",
    // 208-223
    "pilot",
    "pixel",
    "planet",
    "plaza",
    "policy",
    "portal",
    "power",
    "price",
    "proof",
    "public",
    "pulse",
    "quantum",
    "quartz",
    "query",
    "quick",
    "radar",
    // 224-239
    "random",
    "raven",
    "reason",
    "record",
    "red",
    "relay",
    "rescue",
    "reserve",
    "reward",
    "river",
    "robot",
    "rocket",
    "route",
    "royal",
    "safety",
    "sail",
    // 240-255
    "salt",
    "scale",
    "script",
    "secret",
    "secure",
    "seed",
    "shadow",
    "signal",
    "silver",
    "simple",
    "sky",
    "smart",
    "solar",
    "solid",
    "source",
    "sphere",
};

// The map is filled inside the initialiser of a local static, which the language runs once even
// when several threads arrive together. Its keys are views of string literals, so they stay valid
// for the whole run.
const std::unordered_map<std::string_view, std::uint8_t>& wordIndex() {
  static const std::unordered_map<std::string_view, std::uint8_t> index = [] {
    std::unordered_map<std::string_view, std::uint8_t> m;
    m.reserve(wordList.size());
    for (std::size_t i = 0; i < wordList.size(); ++i) {
      // The table has 256 entries, so the largest index, 255, still fits the byte.
      m.emplace(wordList[i], static_cast<std::uint8_t>(i));
    }
    return m;
  }();
  return index;
}

// A space is written only when a later character needs it. With "  Able \t ABOUT ", the leading
// gap is dropped because `out` is still empty, the middle run becomes one space, and the trailing
// gap is never written, giving "able about".
std::string NormalizeMnemonic(std::string_view phrase) {
  std::string out;
  out.reserve(phrase.size());
  // Splitting at runs of white space and joining with single spaces also
  // drops the white space at both ends.
  bool gap = false;
  // Runs before each kept character or byte; it writes the pending space, if any, and clears the
  // flag so that a run counts once.
  auto separate = [&out, &gap] {
    if (gap && !out.empty()) out += ' ';
    gap = false;
  };
  forEachCodePoint(
      phrase,
      [&](char32_t cp) {
        if (isUnicodeSpace(cp)) {
          gap = true;
          return;
        }
        separate();
        appendUtf8(out, simpleLower(cp));
      },
      [&](char b) {
        // Bytes that are not valid UTF-8 arrive here one at a time and count as part of a word, so
        // they also end a gap.
        separate();
        out += b;
      });
  return out;
}

Result<std::string> GenerateMnemonic() {
  // One random byte selects one word, and with 256 entries each byte value has its own, so no
  // value is rejected or favoured.
  SecretBytes entropy(kMnemonicWords);
  if (!fillRandom(entropy.data(), entropy.size())) {
    return Error("recovery phrase: the secure random source failed");
  }
  std::string phrase;
  // The longest table word has 8 letters; with a space that makes 9, so 216 bytes hold any phrase
  // (at most 24 * 8 + 23 = 215). The string therefore does not reallocate and leave partial
  // phrases behind in freed memory.
  phrase.reserve(kMnemonicWords * 9);
  for (std::uint8_t b : entropy) {
    if (!phrase.empty()) phrase += ' ';
    phrase += wordList[b];
  }
  return phrase;
}

// The word count is checked before any look-up, so a phrase that is both too short and misspelt
// reports the count. Repeated words are accepted, since entropy bytes may repeat.
Result<SecretBytes> mnemonicEntropy(std::string_view phrase) {
  std::string normalized = NormalizeMnemonic(phrase);
  std::vector<std::string_view> words;
  // An empty phrase must skip the loop, which would otherwise record one empty word; this way it
  // counts as zero words.
  if (!normalized.empty()) {
    std::string_view rest = normalized;
    while (true) {
      const std::size_t sp = rest.find(' ');
      // For the last word `sp` is npos, and substr then takes everything that remains.
      words.push_back(rest.substr(0, sp));
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
  }
  if (words.size() != kMnemonicWords) {
    // The views in `words` point into `normalized`, so it may be wiped only once they are no
    // longer needed.
    wipeString(normalized);
    return Error("recovery phrase must contain exactly 24 ORLU words");
  }
  const auto& index = wordIndex();
  SecretBytes entropy;
  entropy.reserve(kMnemonicWords);
  for (std::string_view word : words) {
    auto it = index.find(word);
    if (it == index.end()) {
      // The message copies the word before the wipe, because `word` is a view into the string
      // being wiped.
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
