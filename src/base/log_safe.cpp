/*
 * Rewrites outside text for log lines in two separate steps: escaping, which walks the bytes and
 * takes non-ASCII sequences from decodeUtf8, and hiding the user information of a URL. safeURL
 * chains them and redacts first, so that the URL is split on its original characters.
 */
#include "base/log_safe.h"

#include <cstdint>

#include "base/text.h"

namespace narv {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendByteEscape(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xf];
}

void appendCodePointEscape(std::string& out, std::uint32_t cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xf];
}

}  // namespace

std::string escapeForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      switch (b) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        // Escaped as well, so that a backslash and an n in the input cannot be mistaken for an
        // escaped line feed.
        case '\\':
          out += "\\\\";
          break;
        default:
          if (b < 0x20 || b == 0x7f) {
            appendByteEscape(out, b);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = decodeUtf8(text, i, cp);
    if (len == 0) {
      // Only this byte is used up, so a valid character right after it is still kept.
      appendByteEscape(out, b);
      ++i;
    } else if ((cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029) {
      appendCodePointEscape(out, cp);
      i += len;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string redactURL(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const std::size_t authorityStart = scheme + 3;
  // Stopping here keeps an @ in a path, query or fragment from being taken for user information.
  std::size_t authorityEnd = url.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string_view::npos) authorityEnd = url.size();
  const std::string_view authority = url.substr(authorityStart, authorityEnd - authorityStart);
  // The last @ counts, since a password may contain one: u:p@q@host becomes ***@host.
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authorityStart));
  out += "***";
  out += url.substr(authorityStart + at);
  return out;
}

std::string safeURL(std::string_view url) { return escapeForLog(redactURL(url)); }

}  // namespace narv
