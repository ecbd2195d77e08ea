#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace narv {
namespace {

std::string show(std::string_view s) { return testing::PrintToString(std::string(s)); }

// Each case decodes at s[0]: the length the decoder gives (0 = not valid
// here) and the code point when valid.
TEST(Text, DecodeUtf8) {
  struct Case {
    std::string_view s;
    std::size_t len;
    char32_t cp;
  };
  const Case cases[] = {
      // valid, at the edges of each length
      {std::string_view("\0", 1), 1, 0},
      {"A", 1, U'A'},
      {"\x7f", 1, 0x7F},
      {"\xc2\x80", 2, 0x80},
      {"\xc3\xa9", 2, 0xE9},
      {"\xdf\xbf", 2, 0x7FF},
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xed\x9f\xbf", 3, 0xD7FF},
      {"\xee\x80\x80", 3, 0xE000},
      {"\xef\xbf\xbd", 3, 0xFFFD},
      {"\xef\xbf\xbf", 3, 0xFFFF},
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf0\x9f\x98\x80", 4, 0x1F600},
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      {"\xc3\xa9xyz", 2, 0xE9},  // only the first sequence is read
      // overlong forms
      {"\xc0\x80", 0, 0},
      {"\xc1\xbf", 0, 0},
      {"\xe0\x80\x80", 0, 0},
      {"\xe0\x9f\xbf", 0, 0},
      {"\xf0\x80\x80\x80", 0, 0},
      {"\xf0\x8f\xbf\xbf", 0, 0},
      // surrogates
      {"\xed\xa0\x80", 0, 0},
      {"\xed\xbf\xbf", 0, 0},
      // above U+10FFFF, and lead bytes that can only start such values
      {"\xf4\x90\x80\x80", 0, 0},
      {"\xf5\x80\x80\x80", 0, 0},
      {"\xf8\x88\x80\x80\x80", 0, 0},
      {"\xff", 0, 0},
      // truncated at the end, or cut by a byte that is not a continuation
      {"\xc3", 0, 0},
      {"\xe2\x82", 0, 0},
      {"\xf0\x9f\x98", 0, 0},
      {"\xe2\x82x", 0, 0},
      {"\xf0\x9f\x98\xc3\xa9", 0, 0},
      // a stray continuation byte
      {"\x80", 0, 0},
      {"\xbf\x80", 0, 0},
  };
  for (const auto& c : cases) {
    char32_t cp = 0xDEAD;
    EXPECT_EQ(decodeUtf8(c.s, 0, cp), c.len) << show(c.s);
    if (c.len != 0) {
      EXPECT_EQ(cp, c.cp) << show(c.s);
    }
  }
}

TEST(Text, DecodeAtAnOffsetStopsAtTheEndOfTheView) {
  const std::string_view s = "ab\xe2\x82\xac";
  char32_t cp = 0;
  EXPECT_EQ(decodeUtf8(s, 2, cp), 3u);
  EXPECT_EQ(cp, 0x20ACu);
  EXPECT_EQ(decodeUtf8(s.substr(0, 4), 2, cp), 0u);
}

TEST(Text, AppendUtf8RoundTripsThroughTheDecoder) {
  for (char32_t cp : {0x0u, 0x41u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFDu, 0xFFFFu,
                      0x10000u, 0x10FFFFu}) {
    std::string s;
    appendUtf8(s, cp);
    char32_t back = 0;
    EXPECT_EQ(decodeUtf8(s, 0, back), s.size()) << static_cast<unsigned>(cp);
    EXPECT_EQ(back, cp);
  }
}

TEST(Text, ForEachCodePointReportsEachInvalidByteAlone) {
  std::vector<char32_t> chars;
  std::string invalid;
  forEachCodePoint(
      "a\xe2\x82\xff\xc3\xa9", [&](char32_t cp) { chars.push_back(cp); },
      [&](char b) { invalid += b; });
  EXPECT_EQ(chars, (std::vector<char32_t>{U'a', 0xE9}));
  EXPECT_EQ(invalid, "\xe2\x82\xff");
}

TEST(Text, CaseMappingsKeepInvalidBytes) {
  struct Case {
    std::string_view in, lower, upper;
  };
  const Case cases[] = {
      {"", "", ""},
      {"Mixed Case 123", "mixed case 123", "MIXED CASE 123"},
      {"\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89"},  // Été
      {"\xce\xa3\xcf\x82\xcf\x83", "\xcf\x83\xcf\x82\xcf\x83",          // Σςσ: simple
       "\xce\xa3\xce\xa3\xce\xa3"},                                     // mapping only
      {"\xe2\x84\xaa", "k", "\xe2\x84\xaa"},                            // KELVIN SIGN
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8", "\xf0\x90\x90\x80"},     // Deseret
      {"A\xff"
       "b\xc3",
       "a\xff"
       "b\xc3",
       "A\xff"
       "B\xc3"},
      {"\xc0\xc1Z", "\xc0\xc1z", "\xc0\xc1Z"},  // not Latin-1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lowerCase(c.in), c.lower) << show(c.in);
    EXPECT_EQ(upperCase(c.in), c.upper) << show(c.in);
  }
}

TEST(Text, SimpleFoldPutsACaseClassOnOneCodePoint) {
  struct Case {
    std::vector<char32_t> members;
  };
  const Case cases[] = {
      {{U'k', U'K', 0x212A}},   // KELVIN SIGN
      {{U's', U'S', 0x17F}},    // LONG S
      {{0x3C3, 0x3A3, 0x3C2}},  // σ Σ ς
      {{0xE5, 0xC5, 0x212B}},   // å Å ANGSTROM SIGN
      {{U'1'}},
  };
  for (const auto& c : cases) {
    for (char32_t m : c.members)
      EXPECT_EQ(simpleFold(m), simpleFold(c.members[0])) << static_cast<unsigned>(m);
  }
  EXPECT_NE(simpleFold(U'a'), simpleFold(U'b'));
  EXPECT_NE(simpleFold(0xDF), simpleFold(U's'));  // no multi-character folding
}

}  // namespace
}  // namespace narv
