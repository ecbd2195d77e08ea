/*
 * Pins the link between recovery phrases and entropy: a phrase is normalized, split into 24 words,
 * and each word becomes the byte equal to its index in wordList. The first test fixes the table
 * itself, since the later ones use it to build phrases and expected bytes. Others cover white
 * space, letter case and malformed UTF-8, then the error texts. The last one turns generated
 * phrases into entropy and back into words.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.h"
#include "crypto/sha256.h"
#include "orluwallet/words.h"

namespace {

namespace ow = narv::orluwallet;
using namespace std::string_view_literals;

// Joins with single spaces and none at the ends, so the result is already in normal form.
std::string repeat(std::string_view word, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i != 0) out += ' ';
    out += word;
  }
  return out;
}

// Folds success and failure into one string, so a table row needs a single expected value. The 24
// bytes of a good phrase give 48 hex digits.
std::string entropyHex(std::string_view phrase) {
  auto r = ow::mnemonicEntropy(phrase);
  if (!r) return "error: " + r.error().message();
  return narv::hexEncode(r->data(), r->size());
}

TEST(MnemonicWords, TableOrderAndShape) {
  // The table is part of every wallet's derivation: its order may never change.
  std::string joined;
  for (auto w : ow::wordList) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  // The hash covers the words joined by single spaces in table order, so a changed letter or two
  // swapped words both show up here.
  EXPECT_EQ(narv::shaHex(joined),
            "23cdd0b32827c353a609afea1442a9033f0bc14568d79f8afc047e3d006d2309");

  // The set drops repeats, so equal sizes mean that no word occurs twice. A repeated word would
  // stand for two byte values.
  std::set<std::string_view> distinct(ow::wordList.begin(), ow::wordList.end());
  EXPECT_EQ(distinct.size(), ow::wordList.size());
  for (auto w : ow::wordList) {
    EXPECT_GE(w.size(), 3U) << w;
    EXPECT_LE(w.size(), 8U) << w;
    // Words made of lower-case ASCII letters contain no separators and are not altered by the
    // lower-casing in NormalizeMnemonic.
    for (char c : w) EXPECT_TRUE(c >= 'a' && c <= 'z') << w;
  }

  // wordIndex must be the exact inverse of wordList. With equal sizes and every word found at its
  // position, it has no room for extra entries.
  const auto& index = ow::wordIndex();
  ASSERT_EQ(index.size(), ow::wordList.size());
  for (std::size_t i = 0; i < ow::wordList.size(); ++i) {
    EXPECT_EQ(index.at(ow::wordList[i]), i);
  }
  struct Anchor {
    std::string_view word;
    int index;
  };
  // In hex, 119 is 77, 198 is c6 and 199 is c7: the bytes expected for these words in the entropy
  // table below.
  for (auto [word, i] : {Anchor{"able", 0}, Anchor{"primorn", 119}, Anchor{"orbit", 198},
                         Anchor{"orange", 199}, Anchor{"sphere", 255}}) {
    EXPECT_EQ(ow::wordList[static_cast<std::size_t>(i)], word);
  }
}

TEST(MnemonicNormalize, Table) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Literals are split after some escapes because a hex escape takes in every hex digit that
  // follows: \xa0 directly before "able" would swallow the a and b as well.
  const Case cases[] = {
      {"able about", "able about"},
      {"  Able  ABOUT\tabove\n", "able about above"},
      {"able\r\nabout\x0b\x0c"
       "above",
       "able about above"},
      {"\xc2\xa0"
       "able\xc2\xa0\xc2\xa0"
       "about\xc2\x85",
       "able about"},  // NBSP, NEL
      {"\xe3\x80\x80"
       "able\xe3\x80\x80"
       "about\xe3\x80\x80",
       "able about"},  // U+3000
      {"a\xe1\x9a\x80"
       "b\xe2\x80\x80"
       "c\xe2\x80\x8a"
       "d",
       "a b c d"},  // U+1680, 2000, 200A
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c\xe2\x80\xaf"
       "d\xe2\x81\x9f"
       "e",
       "a b c d e"},
      {"a\xe2\x80\x8b"
       "b",
       "a\xe2\x80\x8b"
       "b"},  // U+200B is not white space
      {"\xc3\x89"
       "COLE",
       "\xc3\xa9"
       "cole"},                                                  // É -> é
      {"\xce\xa3\xce\x91\xce\xa3", "\xcf\x83\xce\xb1\xcf\x83"},  // ΣΑΣ -> σασ (simple mapping)
      {"\xc4\xb0", "i"},                                         // İ -> i (simple mapping)
      {"\xe2\x84\xaa", "k"},                                     // KELVIN SIGN -> k
      {"ABLE\xff\xfe"
       "X",
       "able\xff\xfe"
       "x"},                                 // invalid bytes kept
      {"\xc3", "\xc3"},                      // lone lead byte
      {"a \xe2\x80 b", "a \xe2\x80 b"},      // cut-off U+2028 is no space
      {"\xed\xa0\x80 A", "\xed\xa0\x80 a"},  // encoded surrogate kept
      {"\xc0\xa0X", "\xc0\xa0x"},            // overlong space is no space
      {"", ""},
      {" \t\r\n\xe3\x80\x80 ", ""},
      {"Able,About", "able,about"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ow::NormalizeMnemonic(c.in), c.out)
        << "input: " << testing::PrintToString(std::string(c.in));
  }
}

TEST(MnemonicNormalize, AnyBytesGiveASingleSpacedPhrase) {
  // Every sequence of up to two bytes, alone and between two words.
  std::vector<std::string> inputs;
  // 256 single bytes and 65536 pairs, each tried in two settings, make 131584 inputs. NUL is among
  // them, so the strings must carry their length.
  for (int a = 0; a < 256; ++a) {
    inputs.emplace_back(1, static_cast<char>(a));
    for (int b = 0; b < 256; ++b) {
      // Braces select the list of two characters. Parentheses would read the first value as a
      // repeat count.
      inputs.push_back(std::string{static_cast<char>(a), static_cast<char>(b)});
    }
  }
  for (const auto& bytes : inputs) {
    for (const std::string& in : {bytes, "Word " + bytes + " WORD"}) {
      const std::string out = ow::NormalizeMnemonic(in);
      // ASSERT stops at the first bad input instead of printing thousands of failures.
      ASSERT_EQ(out.find("  "), std::string::npos) << testing::PrintToString(in);
      // Input made only of white space normalizes to nothing, and front() and back() are undefined
      // on an empty string.
      if (!out.empty()) {
        ASSERT_NE(out.front(), ' ') << testing::PrintToString(in);
        ASSERT_NE(out.back(), ' ') << testing::PrintToString(in);
      }
      // Normalizing twice must change nothing. The entropy result after it is dropped: there the
      // call only has to return for whatever bytes it gets.
      ASSERT_EQ(ow::NormalizeMnemonic(out), out) << testing::PrintToString(in);
      (void)ow::mnemonicEntropy(in);
    }
  }
}

TEST(MnemonicEntropy, Table) {
  // One word short on purpose: adding one word reaches the required 24, and adding two gives 25.
  // substr(5) cuts off the first "able ", leaving 22 words to place between two others.
  const std::string able23 = repeat("able", 23);
  const std::string count = "error: recovery phrase must contain exactly 24 ORLU words";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {repeat("able", 24), std::string(48, '0')},
      {repeat("sphere", 24), std::string(48, 'f')},
      {repeat("orbit", 12) + " " + repeat("orange", 12),
       "c6c6c6c6c6c6c6c6c6c6c6c6c7c7c7c7c7c7c7c7c7c7c7c7"},
      {"  " + repeat("ABLE", 24) + "\n", std::string(48, '0')},
      {"primorn " + repeat("able", 23), "77" + std::string(46, '0')},
      {able23, count},
      {able23 + " able able", count},
      {"", count},
      {" \t\xe3\x80\x80\n", count},
      {able23 + " bogus", "error: unknown ORLU recovery word: bogus"},
      {"ABLE, " + able23.substr(5) + " ZZZ", "error: unknown ORLU recovery word: able,"},
      // The word count is checked before any word is looked up.
      {"bogus " + repeat("able", 22), count},
      {able23 + " \xc3\x89T\xc3\x89", "error: unknown ORLU recovery word: \xc3\xa9t\xc3\xa9"},
  };
  // Unknown words are reported in normalized form, first one first: "ABLE," comes back as "able,",
  // comma included, and ZZZ later in the phrase is not mentioned.
  for (const auto& c : cases) {
    EXPECT_EQ(entropyHex(c.in), c.out) << "input: " << testing::PrintToString(c.in);
  }

  // Every word stands for its own index.
  for (std::size_t start = 0; start < ow::wordList.size(); start += 24) {
    std::string phrase;
    std::string hex;
    for (std::size_t i = 0; i < 24; ++i) {
      // The remainder keeps the last phrase at 24 words. In a table of 256 it starts at 240, runs
      // to 255 and goes on with 0 to 7.
      const std::size_t w = (start + i) % ow::wordList.size();
      if (i != 0) phrase += ' ';
      phrase += ow::wordList[w];
      // One byte holds indices up to 255, the position of "sphere".
      const auto b = static_cast<std::uint8_t>(w);
      hex += narv::hexEncode(&b, 1);
    }
    EXPECT_EQ(entropyHex(phrase), hex);
  }
}

TEST(MnemonicGenerate, PhrasesAreNormalAndRoundTrip) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto phrase = ow::GenerateMnemonic();
    ASSERT_TRUE(phrase.ok()) << phrase.error().message();
    EXPECT_EQ(ow::NormalizeMnemonic(*phrase), *phrase);
    auto entropy = ow::mnemonicEntropy(*phrase);
    ASSERT_TRUE(entropy.ok()) << entropy.error().message();
    ASSERT_EQ(entropy->size(), 24U);
    std::string rebuilt;
    // Looks each byte up in wordList, the reverse of mnemonicEntropy, so a wrong, lost or
    // reordered word makes the rebuilt phrase differ.
    for (std::uint8_t b : *entropy) {
      if (!rebuilt.empty()) rebuilt += ' ';
      rebuilt += ow::wordList[b];
    }
    EXPECT_EQ(rebuilt, *phrase);
    seen.insert(*phrase);
  }
  // Eight distinct phrases show that the generator does not repeat itself. With 24 random bytes in
  // each, a chance repeat is out of the question in practice.
  EXPECT_EQ(seen.size(), 8U);
}

}  // namespace
