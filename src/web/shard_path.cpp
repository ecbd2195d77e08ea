#include "web/shard_path.h"

#include <algorithm>
#include <filesystem>

#include "base/text.h"
#include "platform/encoding.h"
#include "shards/layout.h"

namespace narv::web {

namespace {

namespace fs = std::filesystem;

bool isSep(char c) { return c == '/' || c == '\\'; }

// Whether `s` starts with `prefix` (separators equal, letters in any case)
// followed by its end or a separator.
bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (isSep(prefix[i])) {
      if (!isSep(s[i])) return false;
    } else if (asciiUpper(prefix[i]) != asciiUpper(s[i])) {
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
  std::string str() const {
    return diverged_ ? buf_.substr(0, w_) : std::string(path_.substr(0, w_));
  }
  bool diverged() const { return diverged_; }
  std::size_t w_ = 0;

 private:
  std::string_view path_;
  std::string buf_;
  bool diverged_ = false;
};

std::string fromSlash(std::string s) {
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}
}  // namespace

std::size_t windowsVolumeNameLength(std::string_view path) {
  // A drive letter. A separator before ":" starts a rooted path whose first
  // element begins with ":" instead: read as a drive, the cleaned "\:" would
  // clean on to "\:.".
  if (path.size() >= 2 && path[1] == ':' && !isSep(path[0])) return 2;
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
    if (isSep(path[r]) || (path[r] == '.' && (r + 1 == n || isSep(path[r + 1])))) {
      ++r;  // an empty element or "."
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
      if (c == ':') return std::string(".\\").append(cleaned);
    }
    if (cleaned.size() >= 3 && cleaned[0] == '\\' && cleaned[1] == '?' && cleaned[2] == '?') {
      return std::string("\\.").append(cleaned);
    }
  }
  return volume + cleaned;
}

bool isRefusedShardPath(std::string_view cleaned) {
  return cleaned == "." || cleaned.substr(0, 2) == ".." ||
         cleaned.find(':') != std::string_view::npos;
}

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
    std::string_view element =
        p.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (element.empty() || element == "." || element == "..") return false;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

namespace {

// A path in the platform's form, cleaned, without trailing separators.
std::string cleanNative(const fs::path& p) {
  std::string s = platform::pathToUtf8(p.lexically_normal());
  while (s.size() > 1 &&
         (s.back() == '/' || s.back() == static_cast<char>(fs::path::preferred_separator))) {
    s.pop_back();
  }
  return s.empty() ? std::string(".") : s;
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

}  // namespace

std::optional<std::string> shardFilePath(std::string_view dataDir, std::string_view urlPath,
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
  fs::path rel =
      platform::pathFromUtf8(file).lexically_relative(platform::pathFromUtf8(cleanNative(base)));
  std::string relText = platform::pathToUtf8(rel);
  if (relText.empty() || relText == "." || relText.substr(0, 2) == "..") return std::nullopt;
  return file;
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
}  // namespace narv::web
