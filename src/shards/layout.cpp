/*
 * Builds the names of the shard directories and files, and decides whether a name is fit to be one
 * path element. The path builders only join text: they neither check the checkpoint or shard id
 * nor touch the disk, so a caller with an outside name has to ask isSafePathElement first. The
 * functions share no state, and letter case is folded for ASCII only, whatever the locale.
 */
#include "shards/layout.h"

#include <array>
#include <cstddef>

#include "base/files.h"

namespace narv::shards {

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Only `text` is folded, so `upperWord` has to be in upper case already.
bool equalsUpper(std::string_view text, std::string_view upperWord) {
  if (text.size() != upperWord.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (upper(text[i]) != upperWord[i]) return false;
  }
  return true;
}

// Windows decides whether a name is a device from the part before the first
// dot, with trailing spaces dropped: "con", "CON.txt", "Con .json" and
// "con." all open the console, in any directory.
bool isDeviceName(std::string_view name) {
  // Without a dot, find gives npos and the stem is the whole name.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);

  static constexpr std::array<std::string_view, 6> kNames = {"CON", "PRN",    "AUX",
                                                             "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view word : kNames) {
    if (equalsUpper(stem, word)) return true;
  }
  if (stem.size() < 4) return false;
  const std::string_view prefix = stem.substr(0, 3);
  if (!equalsUpper(prefix, "COM") && !equalsUpper(prefix, "LPT")) return false;
  // A superscript digit is two bytes in UTF-8, hence no fixed stem length. "COM10" leaves "10",
  // which matches neither form and is allowed.
  const std::string_view number = stem.substr(3);
  if (number.size() == 1) return number[0] >= '1' && number[0] <= '9';
  // Superscript one, two and three in UTF-8.
  return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

}  // namespace

bool isSafePathElement(std::string_view name) {
  if (name.find_first_not_of(". ") == std::string_view::npos) return false;
  // The explicit length 4 keeps the NUL in the set; a plain literal would end before it.
  if (name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) return false;
  return !isDeviceName(name);
}

std::string shardRoot(const std::string& dataDir) { return joinPath(dataDir, "shards"); }

std::string checkpointDir(const std::string& dataDir, const std::string& checkpointID) {
  return joinPath(shardRoot(dataDir), checkpointID);
}

std::string shardFileName(std::string_view id) {
  std::string name(id);
  name += kShardSuffix;
  return name;
}

bool isShardFileName(std::string_view name) {
  if (name.size() < kShardSuffix.size()) return false;
  const std::string_view tail = name.substr(name.size() - kShardSuffix.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    const char c = tail[i];
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != kShardSuffix[i]) return false;
  }
  return true;
}

}  // namespace narv::shards
