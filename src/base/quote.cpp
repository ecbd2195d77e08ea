#include "base/quote.h"

#include <utf8proc.h>

#include <cstddef>
#include <cstdint>

#include "base/text.h"

namespace narv {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Appends `value` as `digits` lower-case hex digits after `prefix`.
void appendHex(std::string& out, const char* prefix, std::uint32_t value, int digits) {
  out += prefix;
  // The highest digit comes first and zeros are kept: with 4 digits the shifts are 12, 8, 4 and 0,
  // so 0xad gives 00ad.
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out += kHexDigits[(value >> shift) & 0xf];
  }
}

// For code points past ASCII (the one printable space, U+0020, is ASCII).
bool isPrintable(utf8proc_int32_t codePoint) {
  switch (utf8proc_category(codePoint)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    // Left over are separators, controls, format characters, surrogates, private use and
    // unassigned code points; the no-break space U+00A0 is a separator and so is escaped.
    default:
      return false;
  }
}

// Expects c below 0x80: where char is signed, a higher byte would be negative and pass the c <
// 0x20 test.
void appendAscii(std::string& out, char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (c < 0x20 || c == 0x7f) {
    appendHex(out, "\\x", static_cast<unsigned char>(c), 2);
  } else {
    out += c;
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  // Room for the text and both quotes; escapes can still make the string grow.
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      appendAscii(out, text[i]);
      ++i;
      continue;
    }
    char32_t codePoint = 0;
    const std::size_t size = decodeUtf8(text, i, codePoint);
    if (size == 0) {
      // Not the start of a valid sequence: this byte alone is escaped and the
      // next one is looked at afresh.
      appendHex(out, "\\x", byte, 2);
      ++i;
      continue;
    }
    if (isPrintable(static_cast<utf8proc_int32_t>(codePoint))) {
      out.append(text.substr(i, size));
    } else if (codePoint < 0x10000) {
      appendHex(out, "\\u", static_cast<std::uint32_t>(codePoint), 4);
    } else {
      // Past what four digits can hold: U+E0001 is written as \U000e0001.
      appendHex(out, "\\U", static_cast<std::uint32_t>(codePoint), 8);
    }
    i += size;
  }
  out += '"';
  return out;
}

}  // namespace narv
