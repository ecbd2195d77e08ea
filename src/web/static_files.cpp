#include "web/static_files.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <stdexcept>

#include "companion/companion.h"
#include "platform/encoding.h"
#include "platform/file.h"
#include "platform/file_identity.h"
#include "shards/layout.h"

namespace narv::web {

namespace {

namespace fs = std::filesystem;

bool isSep(char c) { return c == '/' || c == '\\'; }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether `s` starts with `prefix` (separators equal, letters in any case)
// followed by its end or a separator.
bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (isSep(prefix[i])) {
      if (!isSep(s[i])) return false;
    } else if (upper(prefix[i]) != upper(s[i])) {
      return false;
    }
  }
  return s.size() == prefix.size() || isSep(s[prefix.size()]);
}

// Up to the second separator at or after `from` (the end of the share name).
std::size_t uncLength(std::string_view path, std::size_t from) {
  int count = 0;
  for (std::size_t i = from; i < path.size(); ++i) {
    if (isSep(path[i]) && ++count == 2) return i;
  }
  return path.size();
}

// The output of windowsClean, built over the input: it remembers whether it
// ever differed from the input it was cleaned from.
class CleanBuffer {
 public:
  explicit CleanBuffer(std::string_view path) : path_(path) {}
  void append(char c) {
    if (!diverged_) {
      if (w_ < path_.size() && path_[w_] == c) {
        ++w_;
        return;
      }
      buf_.assign(path_.substr(0, w_));
      diverged_ = true;
    }
    buf_.resize(w_);
    buf_ += c;
    ++w_;
  }
  char at(std::size_t i) const { return diverged_ ? buf_[i] : path_[i]; }
  std::string str() const { return diverged_ ? buf_.substr(0, w_) : std::string(path_.substr(0, w_)); }
  bool diverged() const { return diverged_; }
  std::size_t w_ = 0;

 private:
  std::string_view path_;
  std::string buf_;
  bool diverged_ = false;
};

std::string concat(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out.append(a);
  out.append(b);
  return out;
}

std::string fromSlash(std::string s) {
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// ---- Paths

std::size_t windowsVolumeNameLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') return 2;  // drive letter
  if (path.empty() || !isSep(path[0])) return 0;
  if (hasPrefixFold(path, "\\\\.\\UNC")) return uncLength(path, 8);
  if (hasPrefixFold(path, "\\\\.") || hasPrefixFold(path, "\\\\?") || hasPrefixFold(path, "\\??")) {
    // A device path: the element after the prefix belongs to the volume.
    if (path.size() == 3) return 3;
    std::string_view rest = path.substr(4);
    auto sep = std::find_if(rest.begin(), rest.end(), isSep);
    if (sep == rest.end()) return path.size();
    return 4 + static_cast<std::size_t>(sep - rest.begin());
  }
  if (path.size() >= 2 && isSep(path[1])) return uncLength(path, 2);  // \\server\share
  return 0;
}

std::string windowsClean(std::string_view original) {
  std::size_t volLen = windowsVolumeNameLength(original);
  std::string_view path = original.substr(volLen);
  std::string volume = fromSlash(std::string(original.substr(0, volLen)));
  if (path.empty()) {
    if (volLen > 1 && isSep(original[0]) && isSep(original[1])) return volume;  // UNC
    return volume + ".";
  }
  bool rooted = isSep(path[0]);
  std::size_t n = path.size();
  CleanBuffer out(path);
  std::size_t r = 0, dotdot = 0;
  if (rooted) {
    out.append('\\');
    r = dotdot = 1;
  }
  while (r < n) {
    if (isSep(path[r])) {
      ++r;  // empty element
    } else if (path[r] == '.' && (r + 1 == n || isSep(path[r + 1]))) {
      ++r;  // "."
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || isSep(path[r + 2]))) {
      r += 2;  // "..": back to the previous separator
      if (out.w_ > dotdot) {
        --out.w_;
        while (out.w_ > dotdot && !isSep(out.at(out.w_))) --out.w_;
      } else if (!rooted) {
        if (out.w_ > 0) out.append('\\');
        out.append('.');
        out.append('.');
        dotdot = out.w_;
      }
    } else {
      if ((rooted && out.w_ != 1) || (!rooted && out.w_ != 0)) out.append('\\');
      for (; r < n && !isSep(path[r]); ++r) out.append(path[r]);
    }
  }
  if (out.w_ == 0) out.append('.');
  std::string cleaned = fromSlash(out.str());
  if (volLen == 0 && out.diverged()) {
    // Cleaning must not make a relative path look like one with a volume
    // ("a\..\c:" is not "c:") nor a rooted one like a device path.
    for (char c : cleaned) {
      if (c == '\\') break;
      if (c == ':') return concat(".\\", cleaned);
    }
    if (cleaned.size() >= 3 && cleaned[0] == '\\' && cleaned[1] == '?' && cleaned[2] == '?') {
      return concat("\\.", cleaned);
    }
  }
  return volume + cleaned;
}

bool isRefusedShardPath(std::string_view cleaned) {
  return cleaned == "." || cleaned.substr(0, 2) == ".." ||
         cleaned.find(':') != std::string_view::npos;
}

namespace {

// A path in the platform's form, cleaned, without trailing separators.
std::string cleanNative(const fs::path& p) {
  std::string s = platform::pathToUtf8(p.lexically_normal());
  while (s.size() > 1 && (s.back() == '/' || s.back() == static_cast<char>(fs::path::preferred_separator))) {
    s.pop_back();
  }
  return s.empty() ? std::string(".") : s;
}

// Whether a path is already clean and uses "/" only: no empty, "." or ".."
// elements, no trailing "/" (but "/" itself), and - unless `rootAllowed` -
// not rooted and not empty.
bool isPlainPath(std::string_view p, bool rootAllowed) {
  if constexpr (fs::path::preferred_separator != '/') return false;
  if (p.empty()) return rootAllowed;
  if (p == "/") return rootAllowed;
  if (p.front() == '/') {
    if (!rootAllowed) return false;
    p.remove_prefix(1);
  }
  std::size_t i = 0;
  while (true) {
    std::size_t j = p.find('/', i);
    std::string_view element = p.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (element.empty() || element == "." || element == "..") return false;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

// Whether an element of a cleaned path names a device on Windows ("CON",
// "nul.txt", "COM1 .x", "aux."): opening it there opens the device, in any
// directory. Cleaned elements hold no separator or ":" and are never "." or
// "..", so of what isSafePathElement refuses only device names and names of
// dots and spaces are left; the latter are plain names here.
bool isDeviceElement(std::string_view element) {
  return element.find_first_not_of(". ") != std::string_view::npos &&
         !shards::isSafePathElement(element);
}

bool hasDeviceElement(std::string_view path) {
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = i;
    while (j < path.size() && !isSep(path[j])) ++j;
    if (j > i && isDeviceElement(path.substr(i, j - i))) return true;
    i = j + 1;
  }
  return false;
}

// shardFilePath; `deviceName`, when given, tells whether the cleaned path
// below the shard directory has an element that names a device.
std::optional<std::string> shardFile(std::string_view dataDir, std::string_view urlPath,
                                     bool* deviceName) {
  constexpr std::string_view kPrefix = "/shards/";
  std::string_view rest = urlPath;
  if (rest.substr(0, kPrefix.size()) == kPrefix) rest.remove_prefix(kPrefix.size());

  std::string native;
  if (rest.find_first_of("\\:") == std::string_view::npos && rest.substr(0, 2) != ".." &&
      isPlainPath(rest, false)) {
    // Plain elements joined by "/": cleaning would change nothing but the
    // separators, and the path is not refused.
    native = rest;
  } else {
    std::string cleaned = windowsClean(rest);
    if (isRefusedShardPath(cleaned)) return std::nullopt;
    native = std::move(cleaned);
    if constexpr (fs::path::preferred_separator == '/') {
      std::replace(native.begin(), native.end(), '\\', '/');
    }
    std::size_t lead = 0;
    while (lead < native.size() && isSep(native[lead])) ++lead;
    native.erase(0, lead);
  }
  if (deviceName != nullptr) *deviceName = hasDeviceElement(native);

  // Most requests need no path library: a clean data directory and a
  // relative path of plain elements join by concatenation.
  if (isPlainPath(dataDir, true) && isPlainPath(native, false)) {
    std::string file;
    file.reserve(dataDir.size() + native.size() + 8);
    if (!dataDir.empty()) {
      file.append(dataDir);
      if (file.back() != '/') file += '/';
    }
    file += "shards/";
    file += native;
    return file;
  }

  fs::path base = platform::pathFromUtf8(dataDir) / "shards";  // "shards" for an empty one
  std::string file = cleanNative(base / platform::pathFromUtf8(native));
  // The file must lie below the shards directory, and not be that directory.
  fs::path rel = platform::pathFromUtf8(file).lexically_relative(platform::pathFromUtf8(cleanNative(base)));
  std::string relText = platform::pathToUtf8(rel);
  if (relText.empty() || relText == "." || relText.substr(0, 2) == "..") return std::nullopt;
  return file;
}

}  // namespace

std::optional<std::string> shardFilePath(std::string_view dataDir, std::string_view urlPath) {
  return shardFile(dataDir, urlPath, nullptr);
}

bool containsDotDot(std::string_view urlPath) {
  if (urlPath.find("..") == std::string_view::npos) return false;
  std::size_t i = 0;
  while (i < urlPath.size()) {
    while (i < urlPath.size() && isSep(urlPath[i])) ++i;
    std::size_t j = i;
    while (j < urlPath.size() && !isSep(urlPath[j])) ++j;
    if (urlPath.substr(i, j - i) == "..") return true;
    i = j;
  }
  return false;
}

// ---- Content types

std::string_view extensionOf(std::string_view path) {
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
  if (ext.size() > 8) return {};
  std::string lowered(ext);
  for (char& c : lowered) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const auto& [e, type] : kTypes) {
    if (e == lowered) return type;
  }
  return {};
}

namespace {

constexpr std::size_t kSniffLength = 512;

bool isWhitespaceByte(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// An HTML signature: the tag (letters in any case) after leading white
// space, followed by a space or ">".
bool matchesHtml(std::string_view data, std::size_t firstNonWS, std::string_view tag) {
  data.remove_prefix(firstNonWS);
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    char b = tag[i];
    char d = data[i];
    if (b >= 'A' && b <= 'Z') d = upper(d);
    if (b != d) return false;
  }
  char next = data[tag.size()];
  return next == ' ' || next == '>';
}

bool matchesMasked(std::string_view data, std::string_view mask, std::string_view pattern) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    auto masked = static_cast<unsigned char>(static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i]));
    if (masked != static_cast<unsigned char>(pattern[i])) return false;
  }
  return true;
}

bool isMp4(std::string_view data) {
  if (data.size() < 12) return false;
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])); };
  std::uint32_t boxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (std::size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the version of the major brand
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string_view sniffContentType(std::string_view data) {
  using namespace std::string_view_literals;
  if (data.size() > kSniffLength) data = data.substr(0, kSniffLength);
  std::size_t firstNonWS = 0;
  while (firstNonWS < data.size() && isWhitespaceByte(static_cast<unsigned char>(data[firstNonWS]))) {
    ++firstNonWS;
  }

  static constexpr std::string_view kHtmlTags[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A",             "<STYLE", "<TITLE", "<B",   "<BODY",   "<BR",  "<P",  "<!--",
  };
  for (auto tag : kHtmlTags) {
    if (matchesHtml(data, firstNonWS, tag)) return "text/html; charset=utf-8";
  }
  if (data.substr(firstNonWS, 5) == "<?xml") return "text/xml; charset=utf-8";

  struct Signature {
    std::string_view mask;  // empty: the pattern must match exactly
    std::string_view pattern;
    std::string_view type;
  };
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
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00" "AIFF"sv,
       "audio/aiff"},
      {{}, "ID3", "audio/mpeg"},
      {{}, "OggS\x00"sv, "application/ogg"},
      {{}, "MThd\x00\x00\x00\x06"sv, "audio/midi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "AVI "sv,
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
      {{}, "\x00" "asm"sv, "application/wasm"},
  };
  auto matches = [&](const Signature& s) {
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

  for (std::size_t i = firstNonWS; i < data.size(); ++i) {
    auto b = static_cast<unsigned char>(data[i]);
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// ---- HTTP dates

namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool isLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned daysIn(unsigned month, std::int64_t year) {
  static constexpr unsigned kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kLen[month - 1];
}

class DateReader {
 public:
  explicit DateReader(std::string_view s) : s_(s) {}
  bool literal(std::string_view t) {
    if (s_.substr(i_, t.size()) != t) return false;
    i_ += t.size();
    return true;
  }
  // One of `names`, letters in any case; its index.
  template <std::size_t N>
  bool name(const std::array<std::string_view, N>& names, int& index) {
    for (std::size_t k = 0; k < N; ++k) {
      std::string_view n = names[k];
      if (s_.size() - i_ < n.size()) continue;
      bool same = true;
      for (std::size_t j = 0; j < n.size() && same; ++j) same = upper(s_[i_ + j]) == upper(n[j]);
      if (same) {
        i_ += n.size();
        index = static_cast<int>(k);
        return true;
      }
    }
    return false;
  }
  // Between `min` and `max` decimal digits.
  bool number(std::size_t min, std::size_t max, int& value) {
    std::size_t j = i_;
    value = 0;
    while (j < s_.size() && j - i_ < max && s_[j] >= '0' && s_[j] <= '9') value = value * 10 + (s_[j++] - '0');
    if (j - i_ < min) return false;
    i_ = j;
    return true;
  }
  bool clock(int& h, int& m, int& s) {
    return number(2, 2, h) && literal(":") && number(2, 2, m) && literal(":") && number(2, 2, s);
  }
  // The zone after the time: GMT or UTC, both offset zero. Other zones are
  // not read; a date in one is no date, so the header it came in is ignored
  // rather than compared at a wrong offset.
  bool utcZone() { return literal(" GMT") || literal(" UTC"); }
  bool done() const { return i_ == s_.size(); }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

std::optional<std::int64_t> toUnix(int year, int month, int day, int h, int m, int s) {
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > daysIn(static_cast<unsigned>(month), year) ||
      h > 23 || m > 59 || s > 59) {
    return std::nullopt;
  }
  return daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
         h * 3600 + m * 60 + s;
}

}  // namespace

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
  int wd = 0, day = 0, month = 0, year = 0, h = 0, m = 0, s = 0;
  {  // Sun, 06 Nov 1994 08:49:37 GMT
    DateReader r(text);
    if (r.name(kDays, wd) && r.literal(", ") && r.number(2, 2, day) && r.literal(" ") &&
        r.name(kMonths, month) && r.literal(" ") && r.number(4, 4, year) && r.literal(" ") &&
        r.clock(h, m, s) && r.utcZone() && r.done()) {
      return toUnix(year, month + 1, day, h, m, s);
    }
  }
  {  // Sunday, 06-Nov-94 08:49:37 GMT
    DateReader r(text);
    if (r.name(kLongDays, wd) && r.literal(", ") && r.number(2, 2, day) && r.literal("-") &&
        r.name(kMonths, month) && r.literal("-") && r.number(2, 2, year) && r.literal(" ") &&
        r.clock(h, m, s) && r.utcZone() && r.done()) {
      return toUnix(year + (year >= 69 ? 1900 : 2000), month + 1, day, h, m, s);
    }
  }
  {  // Sun Nov  6 08:49:37 1994
    DateReader r(text);
    bool head = r.name(kDays, wd) && r.literal(" ") && r.name(kMonths, month) && r.literal(" ");
    if (head) r.literal(" ");  // a day below 10 may be padded with a space
    if (head && r.number(1, 2, day) && r.literal(" ") && r.clock(h, m, s) && r.literal(" ") &&
        r.number(4, 4, year) && r.done()) {
      return toUnix(year, month + 1, day, h, m, s);
    }
  }
  return std::nullopt;
}

std::string formatHttpDate(std::int64_t t) {
  std::int64_t days = t / 86400;
  std::int64_t secs = t % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // Civil date of a day count (days since 1970-01-01).
  std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned mo = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (mo <= 2);
  const auto wd = static_cast<std::size_t>(days >= -4 ? (days + 4) % 7 : (days + 5) % 7 + 6);

  if (y < 0 || y > 9999) {  // outside what the format holds; not a file time
    return formatHttpDate(0);
  }
  std::string out;
  out.reserve(29);
  auto two = [&](unsigned v) {
    out += static_cast<char>('0' + v / 10);
    out += static_cast<char>('0' + v % 10);
  };
  out.append(kDays[wd]);
  out += ", ";
  two(d);
  out += ' ';
  out.append(kMonths[mo - 1]);
  out += ' ';
  two(static_cast<unsigned>(y / 100));
  two(static_cast<unsigned>(y % 100));
  out += ' ';
  two(static_cast<unsigned>(secs / 3600));
  out += ':';
  two(static_cast<unsigned>(secs / 60 % 60));
  out += ':';
  two(static_cast<unsigned>(secs % 60));
  out += " GMT";
  return out;
}

// ---- Byte ranges

namespace {

std::optional<std::uint64_t> parseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v > (UINT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return v;
}

}  // namespace

RangePlan planRanges(std::string_view header, std::uint64_t size) {
  RangePlan plan;
  if (header.empty()) return plan;
  constexpr std::string_view kUnit = "bytes=";
  if (header.substr(0, kUnit.size()) != kUnit) return {RangePlan::Kind::Invalid, {}};
  std::string_view list = header.substr(kUnit.size());
  bool noOverlap = false;
  std::vector<ByteRange> ranges;
  while (true) {
    std::size_t comma = list.find(',');
    std::string_view item = trimSpace(list.substr(0, comma));
    if (!item.empty()) {
      std::size_t dash = item.find('-');
      if (dash == std::string_view::npos) return {RangePlan::Kind::Invalid, {}};
      std::string_view first = trimSpace(item.substr(0, dash));
      std::string_view last = trimSpace(item.substr(dash + 1));
      if (first.empty()) {
        // The last `last` bytes.
        auto suffix = parseDecimal(last);
        if (!suffix) return {RangePlan::Kind::Invalid, {}};
        if (*suffix == 0 || size == 0) {
          noOverlap = true;
        } else {
          std::uint64_t n = std::min(*suffix, size);
          ranges.push_back({size - n, n});
        }
      } else {
        auto start = parseDecimal(first);
        if (!start) return {RangePlan::Kind::Invalid, {}};
        if (*start >= size) {
          noOverlap = true;  // starts past the end: dropped
        } else if (last.empty()) {
          ranges.push_back({*start, size - *start});
        } else {
          auto end = parseDecimal(last);
          if (!end || *start > *end) return {RangePlan::Kind::Invalid, {}};
          std::uint64_t stop = std::min(*end, size - 1);
          ranges.push_back({*start, stop - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (ranges.empty()) {
    // An empty file is sent whole: clients that always ask for a range get
    // it rather than an error.
    if (noOverlap && size > 0) return {RangePlan::Kind::Unsatisfiable, {}};
    return plan;
  }
  // Ranges that add up to more than the file are a mistake or an attempt to
  // make the server send much for little: the file goes once, whole.
  std::uint64_t total = 0;
  for (const auto& r : ranges) {
    total += r.length;
    if (total > size) return plan;
  }
  return {RangePlan::Kind::Partial, std::move(ranges)};
}

std::string contentRange(const ByteRange& range, std::uint64_t size) {
  std::string out = "bytes ";
  out += std::to_string(range.start);
  out += '-';
  out += std::to_string(range.start + range.length - 1);
  out += '/';
  out += std::to_string(size);
  return out;
}

// ---- Conditional requests

namespace {

enum class Cond { None, True, False };

// An entity tag at the start of `s` ("xyz" or W/"xyz"); the rest after it.
// Empty when `s` does not start with one.
std::string_view scanEntityTag(std::string_view s, std::string_view& rest) {
  s = trimSpace(s);
  std::size_t start = s.substr(0, 2) == "W/" ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      rest = s.substr(i + 1);
      return s.substr(0, i + 1);
    }
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

// Whether a list of entity tags ("*" or tags separated by commas) matches a
// representation that has no entity tag: only "*" does.
bool entityTagListMatches(std::string_view list) {
  for (;;) {
    list = trimSpace(list);
    if (list.empty()) return false;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return true;
    std::string_view rest;
    if (scanEntityTag(list, rest).empty()) return false;
    list = rest;
  }
}

}  // namespace

Conditions evaluateConditions(const ConditionalHeaders& h, bool getOrHead,
                              std::optional<std::int64_t> modified) {
  using Result = Conditions::Result;
  auto notLaterThan = [&](std::string_view date) -> Cond {
    if (date.empty() || !modified) return Cond::None;
    auto t = parseHttpDate(date);
    if (!t) return Cond::None;
    return *modified <= *t ? Cond::True : Cond::False;
  };

  Cond match = h.ifMatch.empty() ? Cond::None
                                 : (entityTagListMatches(h.ifMatch) ? Cond::True : Cond::False);
  if (match == Cond::None) match = notLaterThan(h.ifUnmodifiedSince);
  if (match == Cond::False) return {Result::PreconditionFailed, false};

  if (!h.ifNoneMatch.empty()) {
    if (entityTagListMatches(h.ifNoneMatch)) {
      return {getOrHead ? Result::NotModified : Result::PreconditionFailed, false};
    }
  } else if (getOrHead && notLaterThan(h.ifModifiedSince) == Cond::True) {
    return {Result::NotModified, false};
  }

  Conditions c;
  c.rangeAllowed = getOrHead;
  if (getOrHead && !h.ifRange.empty()) {
    std::string_view rest;
    if (!scanEntityTag(h.ifRange, rest).empty()) {
      c.rangeAllowed = false;  // there is no entity tag to equal it
    } else {
      auto t = parseHttpDate(h.ifRange);
      c.rangeAllowed = modified && t && *t == *modified;
    }
  }
  return c;
}

// ---- Directory listings

std::string listingHref(std::string_view name, bool directory) {
  std::string href;
  for (char ch : escapePath(name)) {
    if (ch == ':') {
      href += "%3A";
    } else if (ch == '/') {
      href += "%2F";  // not a separator within one name
    } else {
      href += ch;
    }
  }
  if (directory) href += '/';
  return href;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string directoryListing(std::vector<ListingEntry> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const ListingEntry& a, const ListingEntry& b) { return a.name < b.name; });
  std::string out =
      "<!doctype html>\n"
      "<meta name=\"viewport\" content=\"width=device-width\">\n"
      "<pre>\n";
  for (const auto& e : entries) {
    std::string shown = e.directory ? e.name + "/" : e.name;
    out += "<a href=\"";
    out += htmlEscape(listingHref(e.name, e.directory));
    out += "\">";
    out += htmlEscape(shown);
    out += "</a>\n";
  }
  out += "</pre>\n";
  return out;
}

// ---- Serving

namespace {

void textReply(HttpResponse& res, unsigned status, std::string_view text) {
  res.result(static_cast<http::status>(status));
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  std::string body(text);
  body += '\n';
  res.body() = std::move(body);
}

void notFound(HttpResponse& res) { textReply(res, 404, "404 page not found"); }

void redirect(HttpResponse& res, std::string location, std::string_view rawQuery) {
  if (!rawQuery.empty()) {
    location += '?';
    location.append(rawQuery);
  }
  res.result(http::status::moved_permanently);
  res.set(http::field::location, location);
}

void openFailure(HttpResponse& res, platform::ServedFile::Failure failure) {
  using Failure = platform::ServedFile::Failure;
  if (failure == Failure::NotFound) return notFound(res);
  if (failure == Failure::Denied) return textReply(res, 403, "403 Forbidden");
  textReply(res, 500, "500 Internal Server Error");
}

// A file opened for serving, with what the system said of it.
struct OpenedFile {
  explicit OpenedFile(platform::ServedFile f)
      : file(std::move(f.file)),
        failure(f.failure),
        directory(f.info.kind == platform::FileInfo::Kind::Directory),
        regular(f.info.kind == platform::FileInfo::Kind::Regular),
        size(f.info.size),
        modified(f.info.modified) {}

  platform::File file;
  platform::ServedFile::Failure failure;
  bool directory = false;
  bool regular = false;
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified;  // seconds; unknown for a zero time
};

OpenedFile openForServing(const std::string& path) { return OpenedFile(platform::openForServing(path)); }

// The tree a reply stays in. A link inside it may point anywhere, so what
// counts is where an opened file really is, not the name it was opened by.
class Confinement {
 public:
  // An empty `root` confines nothing.
  explicit Confinement(std::string_view root) : root_(root) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
    // A file whose resolved location lies below the root's own name, when
    // that name is absolute with no "." or ".." in it, is inside: a path
    // free of links that starts with the name shows the name is free of
    // them too. Only other files need the root resolved.
    if (isPlainPath(root_, true) && !root_.empty() && root_.front() == '/') quickRoot_ = root_;
  }

  bool confines() const { return !root_.empty(); }

  // Whether the file open as `f`, opened by `path`, is inside.
  bool contains(const OpenedFile& f, const std::string& path) {
    if (!confines()) return true;
    auto where = platform::resolvedOpenFile(f.file, path);
    return where && containsResolved(*where);
  }

  // Whether a listed entry of a directory that is inside is inside too.
  bool containsEntry(const fs::directory_entry& entry) {
    if (!confines() || !platform::isLink(entry)) return true;
    // A link that cannot be resolved (one to nowhere) cannot be shown to
    // stay inside either.
    auto where = platform::resolvedPath(platform::pathToUtf8(entry.path()));
    return where && containsResolved(*where);
  }

 private:
  bool containsResolved(const std::string& where) {
    if (!quickRoot_.empty() && platform::isWithin(where, quickRoot_)) return true;
    if (!resolvedRoot_) resolvedRoot_ = platform::resolvedPath(root_);
    return *resolvedRoot_ && platform::isWithin(where, **resolvedRoot_);
  }

  std::string root_;
  std::string quickRoot_;
  std::optional<std::optional<std::string>> resolvedRoot_;  // looked up once, when needed
};

ConditionalHeaders conditionalHeaders(const http::request<http::string_body>& msg) {
  auto get = [&](http::field f) {
    auto v = msg[f];
    return std::string_view(v.data(), v.size());
  };
  return {get(http::field::if_match), get(http::field::if_unmodified_since), get(http::field::if_none_match),
          get(http::field::if_modified_since), get(http::field::if_range)};
}

bool isGetOrHead(const Request& req) {
  auto m = req.message.method();
  return m == http::verb::get || m == http::verb::head;
}

// Applies the preconditions; true when the reply is already complete.
bool answeredByConditions(const Request& req, HttpResponse& res, const OpenedFile& f, bool& rangeAllowed) {
  if (f.modified) res.set(http::field::last_modified, formatHttpDate(*f.modified));
  Conditions c = evaluateConditions(conditionalHeaders(req.message), isGetOrHead(req), f.modified);
  rangeAllowed = c.rangeAllowed;
  switch (c.result) {
    case Conditions::Result::NotModified:
      res.result(http::status::not_modified);
      return true;
    case Conditions::Result::PreconditionFailed:
      res.result(http::status::precondition_failed);
      return true;
    case Conditions::Result::Proceed:
      break;
  }
  return false;
}

std::string randomBoundary() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string b;
  b.reserve(60);
  while (b.size() < 60) {
    std::uint64_t v = rng();
    for (int i = 0; i < 16 && b.size() < 60; ++i, v >>= 4) b += kHex[v & 15];
  }
  return b;
}

// Hands the body to the server, or reads it into the string body where the
// caller cannot stream files.
void deliver(const Request& req, HttpResponse& res, FileBody body) {
  res.body().clear();
  if (req.fileBody != nullptr) {
    res.content_length(body.size());
    *req.fileBody = std::move(body);
    return;
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(body.size()));
  for (const auto& part : body.parts) {
    out += part.prefix;
    std::uint64_t done = 0;
    while (done < part.length) {
      std::size_t at = out.size();
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(part.length - done, 1 << 20));
      out.resize(at + want);
      auto n = body.file.readAt(out.data() + at, want, part.offset + done);
      if (!n || *n == 0) throw std::runtime_error("file shorter than its size");
      out.resize(at + *n);
      done += *n;
    }
  }
  out += body.suffix;
  res.body() = std::move(out);
}

void serveContent(const Request& req, HttpResponse& res, OpenedFile f, std::string_view contentType) {
  bool rangeAllowed = false;
  if (answeredByConditions(req, res, f, rangeAllowed)) return;

  std::string_view type = contentType;  // static text
  if (type.empty()) {
    // The type from the first bytes.
    char head[kSniffLength];
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(f.size, kSniffLength));
    std::size_t got = 0;
    while (got < want) {
      auto n = f.file.readAt(head + got, want - got, got);
      if (!n) return textReply(res, 500, "500 Internal Server Error");
      if (*n == 0) break;
      got += *n;
    }
    type = sniffContentType(std::string_view(head, got));
  }

  auto rangeField = req.message[http::field::range];
  std::string_view rangeHeader =
      rangeAllowed ? std::string_view(rangeField.data(), rangeField.size()) : std::string_view();
  RangePlan plan = planRanges(rangeHeader, f.size);
  if (plan.kind == RangePlan::Kind::Invalid || plan.kind == RangePlan::Kind::Unsatisfiable) {
    res.set(http::field::content_range, concat("bytes */", std::to_string(f.size)));
    return textReply(res, 416,
                     plan.kind == RangePlan::Kind::Invalid ? "invalid range" : "invalid range: failed to overlap");
  }

  FileBody body;
  body.file = std::move(f.file);
  res.set(http::field::accept_ranges, "bytes");
  if (plan.kind == RangePlan::Kind::Whole) {
    res.result(http::status::ok);
    res.set(http::field::content_type, type);
    body.parts.push_back({{}, 0, f.size});
  } else if (plan.ranges.size() == 1) {
    const ByteRange& r = plan.ranges.front();
    res.result(http::status::partial_content);
    res.set(http::field::content_type, type);
    res.set(http::field::content_range, contentRange(r, f.size));
    body.parts.push_back({{}, r.start, r.length});
  } else {
    std::string boundary = randomBoundary();
    res.result(http::status::partial_content);
    res.set(http::field::content_type, concat("multipart/byteranges; boundary=", boundary));
    bool first = true;
    for (const auto& r : plan.ranges) {
      std::string prefix = first ? "--" : "\r\n--";
      first = false;
      prefix += boundary;
      prefix += "\r\nContent-Type: ";
      prefix += type;
      prefix += "\r\nContent-Range: ";
      prefix += contentRange(r, f.size);
      prefix += "\r\n\r\n";
      body.parts.push_back({std::move(prefix), r.start, r.length});
    }
    body.suffix = "\r\n--";
    body.suffix += boundary;
    body.suffix += "--\r\n";
  }
  deliver(req, res, std::move(body));
}

void serveListing(const Request& req, HttpResponse& res, const std::string& dirPath,
                  const OpenedFile& dir, Confinement& confinement) {
  bool rangeAllowed = false;
  if (answeredByConditions(req, res, dir, rangeAllowed)) return;
  std::vector<ListingEntry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(platform::pathFromUtf8(dirPath), ec), end; !ec && it != end; it.increment(ec)) {
    if (!confinement.containsEntry(*it)) continue;  // as if it were not there
    std::error_code typeError;
    entries.push_back({platform::pathToUtf8(it->path().filename()), it->is_directory(typeError)});
  }
  if (ec) return textReply(res, 500, "500 Internal Server Error");
  res.result(http::status::ok);
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.body() = directoryListing(std::move(entries));
}

// serveFile; `deviceName` says that the path names a device on Windows,
// which is answered as a failed open, without opening anything.
void serveFileAt(const Request& req, HttpResponse& res, const std::string& filePath,
                 std::string_view contentType, std::string_view root, bool deviceName) {
  if (containsDotDot(req.path)) return textReply(res, 400, "invalid URL path");
  constexpr std::string_view kIndex = "/index.html";
  if (req.path.size() >= kIndex.size() && req.path.compare(req.path.size() - kIndex.size(), kIndex.size(), kIndex) == 0) {
    return redirect(res, "./", req.rawQuery);
  }

  if (deviceName) return textReply(res, 500, "500 Internal Server Error");
  Confinement confinement(root);
  OpenedFile f = openForServing(filePath);
  if (f.failure != platform::ServedFile::Failure::None) return openFailure(res, f.failure);
  if (!confinement.contains(f, filePath)) return notFound(res);
  if (f.directory) {
    if (req.path.empty() || req.path.back() != '/') {
      std::string location = escapePath(req.path);
      location += '/';
      return redirect(res, std::move(location), req.rawQuery);
    }
    std::string indexPath = platform::pathToUtf8(platform::pathFromUtf8(filePath) / "index.html");
    OpenedFile index = openForServing(indexPath);
    if (index.failure == platform::ServedFile::Failure::None && index.regular && confinement.contains(index, indexPath)) {
      return serveContent(req, res, std::move(index),
                          contentType.empty() ? contentTypeByExtension(".html") : contentType);
    }
    return serveListing(req, res, filePath, f, confinement);
  }
  if (!f.regular) return textReply(res, 500, "500 Internal Server Error");  // devices, pipes, sockets
  serveContent(req, res, std::move(f), contentType);
}

}  // namespace

void serveFile(const Request& req, HttpResponse& res, const std::string& filePath,
               std::string_view contentType, std::string_view root) {
  serveFileAt(req, res, filePath, contentType, root, false);
}

void serveShardFile(const std::string& dataDir, const Request& req, HttpResponse& res) {
  bool deviceName = false;
  auto filePath = shardFile(dataDir, req.path, &deviceName);
  if (!filePath) return notFound(res);
  std::string root =
      dataDir.empty() ? std::string("shards") : platform::pathToUtf8(platform::pathFromUtf8(dataDir) / "shards");
  serveFileAt(req, res, *filePath, contentTypeByExtension(extensionOf(*filePath)), root, deviceName);
}

void serveShard(Companion& companion, const Request& req, HttpResponse& res) {
  serveShardFile(companion.dataDir(), req, res);
}

}  // namespace narv::web
