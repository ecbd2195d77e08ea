/*
 * Decodes, encodes, case-maps, compares and trims UTF-8 text. decodeUtf8 is the base: lowerCase
 * and upperCase reach it through forEachCodePoint and encode each mapped code point again with
 * appendUtf8, while equalFold and trimSpace call it directly. It reports invalid input by
 * returning 0, which leaves the treatment of such a byte to the caller.
 */
#include "base/text.h"

#include <utf8proc.h>

#include <cstdint>

namespace narv {

std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const std::size_t n = s.size() - i;
  // Read without a check, so i must lie inside the text.
  const unsigned char c0 = p[0];
  if (c0 < 0x80) {
    cp = c0;
    return 1;
  }
  // The second byte's allowed range depends on the first; this rules out
  // overlong forms, surrogates and values above U+10FFFF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  std::size_t len;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    len = 2;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3;
    // Below E0 A0 the value would fit in two bytes; from ED A0 on it would be a surrogate, U+D800
    // or above.
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The length test comes first, so that p[1] and the bytes read after it lie inside the text.
  if (n < len || p[1] < lo || p[1] > hi) return 0;
  // The mask strips the length marker from the first byte. For E2 82 AC it leaves 2; adding the
  // low six bits of 82 gives 0x82, and those of AC give U+20AC.
  char32_t v = c0 & (0x7F >> len);
  v = (v << 6) | (p[1] & 0x3F);
  for (std::size_t k = 2; k < len; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    v = (v << 6) | (p[k] & 0x3F);
  }
  // Set only on success; after a 0 the caller's cp is as it was.
  cp = v;
  return len;
}

// The value is not checked, so the caller must pass a scalar value: a surrogate would come out as
// three bytes that decodeUtf8 rejects.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    const char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    const char b[3] = {static_cast<char>(0xE0 | (cp >> 12)),
                       static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[4] = {
        static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
        static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

namespace {

unsigned char asciiLower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// `s` with `map` applied to each code point; invalid bytes are copied.
template <class Map>
std::string mapCase(std::string_view s, Map map) {
  std::string out;
  // Only a first guess, as a mapping can change the encoded length: the three-byte U+212A becomes
  // the single byte k.
  out.reserve(s.size());
  forEachCodePoint(
      s, [&](char32_t cp) { appendUtf8(out, map(cp)); }, [&](char b) { out += b; });
  return out;
}

}  // namespace

char32_t simpleLower(char32_t c) {
  if (c < 0x80) return asciiLower(static_cast<unsigned char>(c));
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

char32_t simpleUpper(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c)));
}

char32_t simpleFold(char32_t c) {
  // Lower of upper: puts the members of one case class (k, K, U+212A KELVIN
  // SIGN; s, S, U+017F LONG S) on the same code point.
  auto cp = static_cast<utf8proc_int32_t>(c);
  return static_cast<char32_t>(utf8proc_tolower(utf8proc_toupper(cp)));
}

std::string lowerCase(std::string_view s) { return mapCase(s, simpleLower); }

std::string upperCase(std::string_view s) { return mapCase(s, simpleUpper); }

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    // Shortcut for two ASCII bytes. A mixed pair has to go on to the decoder, because k also
    // matches U+212A.
    if (ca < 0x80 && cb < 0x80) {
      if (asciiLower(ca) != asciiLower(cb)) return false;
      ++i;
      ++j;
      continue;
    }
    char32_t ra = 0;
    char32_t rb = 0;
    const std::size_t la = decodeUtf8(a, i, ra);
    const std::size_t lb = decodeUtf8(b, j, rb);
    if (la == 0 || lb == 0) {
      // A byte that is not valid UTF-8 matches only the same invalid byte.
      if (la != 0 || lb != 0 || ca != cb) return false;
      ++i;
      ++j;
      continue;
    }
    if (ra != rb && simpleFold(ra) != simpleFold(rb)) return false;
    i += la;
    j += lb;
  }
  // Equal texts can differ in byte length, so what counts is that both ran out together, not that
  // their sizes agree.
  return i == a.size() && j == b.size();
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimAsciiSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Returns a view into s, so the result lives no longer than the text behind it. If everything is
// white space, start reaches the end, the second loop does not run and the result is empty.
std::string_view trimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t cp = 0;
    std::size_t n = decodeUtf8(s, start, cp);
    if (n == 0 || !isUnicodeSpace(cp)) break;
    start += n;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point.
    std::size_t k = end - 1;
    while (k > start && end - k < 4 && (static_cast<std::uint8_t>(s[k]) & 0xC0) == 0x80) --k;
    char32_t cp = 0;
    std::size_t n = decodeUtf8(s, k, cp);
    // The sequence found must end exactly at end. For x C2 A0 80 the step back stops at C2, whose
    // no-break space is two bytes long and leaves the stray 80 over, so trimming stops there.
    if (n == 0 || k + n != end || !isUnicodeSpace(cp)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

}  // namespace narv
