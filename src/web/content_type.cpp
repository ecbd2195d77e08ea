/*
 * Decides a Content-Type in two independent ways: by looking up the name's extension in a fixed
 * table, and by matching the first bytes against known signatures. The file server asks for the
 * extension first and turns to the bytes when that gives an empty view. Sniffing is a chain in
 * which the first match wins: HTML tags, XML, fixed signatures, MP4, further signatures, then a
 * scan for binary bytes that settles between plain text and octet-stream. The types returned are
 * views of string literals, so a caller may keep them without copying, and nothing here holds
 * state between calls.
 */
#include "web/content_type.h"

#include <cstdint>
#include <string>
#include <utility>

#include "base/text.h"

namespace narv::web {

namespace {

bool isSep(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::string_view extensionOf(std::string_view path) {
  // Walks back from the end, with i one past the byte examined so that the unsigned counter can
  // stop at 0. Whichever comes first decides: "a/b.tar.gz" gives ".gz", while "v1.2/readme"
  // reaches the slash first and gives "". A name such as ".profile" counts as all extension, and
  // "name." gives ".".
  for (std::size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (isSep(c)) return {};
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

std::string_view contentTypeByExtension(std::string_view ext) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  // The longest key in the table has five characters, so a long extension can be turned away
  // before it is copied. A new key of more than eight characters would need this limit raised.
  if (ext.size() > 8) return {};
  std::string lowered(ext);
  // Folds only A to Z, whatever the locale, so the table's keys must be written in lower case.
  for (char& c : lowered) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const auto& [e, type] : kTypes) {
    if (e == lowered) return type;
  }
  return {};
}

namespace {

bool isWhitespaceByte(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// An HTML signature: the tag (letters in any case) after leading white
// space, followed by a space or ">".
bool matchesHtml(std::string_view data, std::size_t firstNonWS, std::string_view tag) {
  // The caller's white space loop stops at the end of the data at the latest, so firstNonWS is
  // within range even for blank input.
  data.remove_prefix(firstNonWS);
  // The extra byte is the terminator checked at the end. It keeps "<B" from matching "<BLINK>",
  // and it means that data ending right after a tag does not match.
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    char b = tag[i];
    char d = data[i];
    // Only letters are folded, and only where the tag has a capital; "<", "!" and the digit in
    // "<H1" must match as they are.
    if (b >= 'A' && b <= 'Z') d = asciiUpper(d);
    if (b != d) return false;
  }
  char next = data[tag.size()];
  return next == ' ' || next == '>';
}

bool matchesMasked(std::string_view data, std::string_view mask, std::string_view pattern) {
  if (data.size() < pattern.size()) return false;
  // A zero mask byte paired with a zero pattern byte lets any data byte through, which is how the
  // RIFF entries skip the four length bytes. The mask must be at least as long as the pattern,
  // since it is indexed without a check of its own.
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    auto masked = static_cast<unsigned char>(static_cast<unsigned char>(data[i]) &
                                             static_cast<unsigned char>(mask[i]));
    if (masked != static_cast<unsigned char>(pattern[i])) return false;
  }
  return true;
}

bool isMp4(std::string_view data) {
  if (data.size() < 12) return false;
  auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i]));
  };
  // The first four bytes are the box length, high byte first. With 00 00 00 18 the box is 24 bytes
  // long, and the brands at offsets 8, 16 and 20 are looked at. A box longer than the sniffed
  // bytes is rejected, so the loop cannot read past them; a length of 0 leaves it nothing to
  // visit.
  std::uint32_t boxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (std::size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the version of the major brand
    // Three letters are compared, so "mp41" and "mp42" both count.
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string_view sniffContentType(std::string_view data) {
  using namespace std::string_view_literals;
  if (data.size() > kSniffLength) data = data.substr(0, kSniffLength);
  std::size_t firstNonWS = 0;
  while (firstNonWS < data.size() &&
         isWhitespaceByte(static_cast<unsigned char>(data[firstNonWS]))) {
    ++firstNonWS;
  }

  static constexpr std::string_view kHtmlTags[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
      "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
      "<!--",
  };
  for (auto tag : kHtmlTags) {
    if (matchesHtml(data, firstNonWS, tag)) return "text/html; charset=utf-8";
  }
  // Unlike the HTML tags this is matched in exact case and needs no terminator, but leading white
  // space is still skipped.
  if (data.substr(firstNonWS, 5) == "<?xml") return "text/xml; charset=utf-8";

  struct Signature {
    std::string_view mask;  // empty: the pattern must match exactly
    std::string_view pattern;
    std::string_view type;
  };
  // These patterns are compared from byte 0, without skipping white space. Those containing zero
  // bytes need the sv suffix, because a plain literal would end at its first zero. Some literals
  // are split in two because a hex escape would otherwise swallow a following letter such as the
  // "A" of "AIFF".
  static constexpr Signature kSignatures[] = {
      {{}, "%PDF-", "application/pdf"},
      {{}, "%!PS-Adobe-", "application/postscript"},
      // Byte order marks.
      {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"},
      {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"},
      // Images.
      {{}, "\x00\x00\x01\x00"sv, "image/x-icon"},
      {{}, "\x00\x00\x02\x00"sv, "image/x-icon"},
      {{}, "BM", "image/bmp"},
      {{}, "GIF87a", "image/gif"},
      {{}, "GIF89a", "image/gif"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv,
       "image/webp"},
      {{}, "\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {{}, "\xFF\xD8\xFF", "image/jpeg"},
      // Audio and video (MP4 is checked after these).
      {{}, ".snd", "audio/basic"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
       "FORM\x00\x00\x00\x00"
       "AIFF"sv,
       "audio/aiff"},
      {{}, "ID3", "audio/mpeg"},
      {{}, "OggS\x00"sv, "application/ogg"},
      {{}, "MThd\x00\x00\x00\x06"sv, "audio/midi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
       "RIFF\x00\x00\x00\x00"
       "AVI "sv,
       "video/avi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv,
       "audio/wave"},
  };
  static constexpr Signature kLaterSignatures[] = {
      {{}, "\x1A\x45\xDF\xA3", "video/webm"},
      // Fonts.
      {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
       "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
       "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
       "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
       "application/vnd.ms-fontobject"},
      {{}, "\x00\x01\x00\x00"sv, "font/ttf"},
      {{}, "OTTO", "font/otf"},
      {{}, "ttcf", "font/collection"},
      {{}, "wOFF", "font/woff"},
      {{}, "wOF2", "font/woff2"},
      // Archives.
      {{}, "\x1F\x8B\x08", "application/x-gzip"},
      {{}, "PK\x03\x04", "application/zip"},
      {{}, "Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {{}, "Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {{},
       "\x00"
       "asm"sv,
       "application/wasm"},
  };
  auto matches = [&](const Signature& s) {
    // When the data is shorter than the pattern, substr returns just what there is and the
    // comparison fails, so no length check is needed.
    return s.mask.empty() ? data.substr(0, s.pattern.size()) == s.pattern
                          : matchesMasked(data, s.mask, s.pattern);
  };
  for (const auto& s : kSignatures) {
    if (matches(s)) return s.type;
  }
  if (isMp4(data)) return "video/mp4";
  for (const auto& s : kLaterSignatures) {
    if (matches(s)) return s.type;
  }

  // Starting after the white space loses nothing, as none of those bytes counts as binary. Escape
  // (0x1B) and bytes from 0x7F up pass as text, so coloured logs and UTF-8 stay text/plain; so
  // does an empty file.
  for (std::size_t i = firstNonWS; i < data.size(); ++i) {
    auto b = static_cast<unsigned char>(data[i]);
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace narv::web
