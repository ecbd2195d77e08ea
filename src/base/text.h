// Small Unicode text operations on UTF-8 strings: the program's one UTF-8
// decoder and its one case mapping.
//
// Callers differ in what they make of bytes that are not valid UTF-8 (the
// JSON writer writes each as \ufffd, the log and quote escapers as \xNN, the
// case mappings keep them): the decoder only says "not valid here", one byte
// at a time, and each caller keeps its own policy.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace narv {

// Length (1–4) of the valid UTF-8 sequence that starts at s[i] (i < s.size()),
// with its code point in `cp`; 0 when s[i] does not begin one (stray
// continuation byte, truncated or overlong sequence, surrogate, above
// U+10FFFF). After a 0 the caller handles the single byte s[i] and looks at
// s[i + 1] afresh.
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp);

// Appends the UTF-8 form of `cp` (a Unicode scalar value).
void appendUtf8(std::string& out, char32_t cp);

// Calls onChar(cp) for each code point of `s` and onInvalid(byte) for each
// byte that does not start a valid UTF-8 sequence.
template <class OnChar, class OnInvalid>
void forEachCodePoint(std::string_view s, OnChar&& onChar, OnInvalid&& onInvalid) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    const std::size_t len = decodeUtf8(s, i, cp);
    if (len == 0) {
      onInvalid(s[i]);
      ++i;
    } else {
      onChar(cp);
      i += len;
    }
  }
}

// Unicode simple case mappings of one code point (no change when there is
// none). simpleFold maps every member of a case class to one representative,
// so two code points match without regard to case when their folds are equal.
char32_t simpleLower(char32_t c);
char32_t simpleUpper(char32_t c);
char32_t simpleFold(char32_t c);

// `s` mapped code point by code point with simpleLower / simpleUpper; bytes
// that are not valid UTF-8 stay as they are.
std::string lowerCase(std::string_view s);
std::string upperCase(std::string_view s);

// Whether `a` and `b` are equal under simple case folding. A byte that is not
// valid UTF-8 matches only the same invalid byte.
bool equalFold(std::string_view a, std::string_view b);

// Whether `c` has the Unicode White_Space property.
bool isUnicodeSpace(char32_t c);

// `s` without leading and trailing Unicode white space. Invalid UTF-8 is
// never white space.
std::string_view trimSpace(std::string_view s);

// `s` without leading and trailing ASCII space, tab, CR and LF: the white
// space that HTTP header values and their list items are trimmed of.
std::string_view trimAsciiSpace(std::string_view s);

// `c` with a-z mapped to A-Z; every other byte unchanged.
inline char asciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace narv
