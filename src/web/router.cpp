/*
 * Picks the route for a decoded path, or the address to redirect to, and holds the path helpers
 * this needs. Matching tries redirects first, then exact paths, subtrees from the longest prefix
 * down, and the catch-all. A match points into the router's own containers, so register all routes
 * before matching.
 */
#include "web/router.h"

#include <algorithm>

namespace narv::web {

void Router::exact(std::string path, Route route) { exact_[std::move(path)] = std::move(route); }

void Router::subtree(std::string prefix, Route route) {
  // The stable sort keeps equal prefixes in order of registration, so the first one wins; in
  // exact() a later route replaces the earlier.
  subtrees_.emplace_back(std::move(prefix), std::move(route));
  // Longest prefix first, so that the most specific subtree wins.
  std::stable_sort(subtrees_.begin(), subtrees_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

void Router::catchAll(Route route) { catchAll_ = std::move(route); }

Match Router::match(std::string_view path, std::string_view rawQuery) const {
  // The path was decoded and is escaped again, which also turns a "?" in it into %3F; the query
  // was never decoded and is appended as is.
  auto withQuery = [&](const std::string& location) {
    std::string escaped = escapePath(location);
    if (!rawQuery.empty()) {
      escaped += '?';
      escaped.append(rawQuery);
    }
    return escaped;
  };
  std::string clean = cleanPath(path);
  // A subtree named without its trailing slash.
  if (exact_.find(clean) == exact_.end()) {
    // With "/shards/" registered, "/shards" (7 + 1 = 8 characters) is redirected there, unless it
    // has an exact route of its own.
    for (const auto& [prefix, route] : subtrees_) {
      if (clean.size() + 1 == prefix.size() && prefix.compare(0, clean.size(), clean) == 0) {
        return Match{nullptr, withQuery(prefix)};
      }
    }
  }
  if (clean != path) return Match{nullptr, withQuery(clean)};

  if (auto it = exact_.find(path); it != exact_.end()) return Match{&it->second, std::nullopt};
  for (const auto& [prefix, route] : subtrees_) {
    if (path.size() >= prefix.size() && path.compare(0, prefix.size(), prefix) == 0) {
      return Match{&route, std::nullopt};
    }
  }
  if (catchAll_) return Match{&*catchAll_, std::nullopt};
  return Match{};
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string in;
  if (p.front() != '/') in = "/";
  in.append(p);

  // Segment-wise lexical cleaning of a rooted path.
  std::vector<std::string_view> segs;
  // The segments are views into `in`, which must stay unchanged until `out` is built.
  std::string_view rest(in);
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == '/') ++i;
    std::size_t j = i;
    while (j < rest.size() && rest[j] != '/') ++j;
    std::string_view seg = rest.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // At the root ".." has nothing to remove and is dropped, so "/../a" becomes "/a".
      if (!segs.empty()) segs.pop_back();
    } else {
      segs.push_back(seg);
    }
    i = j;
  }
  std::string out;
  out.reserve(in.size());
  for (auto seg : segs) {
    out += '/';
    out.append(seg);
  }
  if (out.empty()) return "/";
  if (in.back() == '/') out += '/';
  return out;
}

std::optional<std::string> unescapePath(std::string_view raw) {
  auto hexValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    // Both digits must be there: "%4" at the end is refused.
    if (i + 2 >= raw.size()) return std::nullopt;
    int hi = hexValue(raw[i + 1]), lo = hexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Decoded in one pass, so "%2541" gives "%41", not "A".
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    // Unsigned, so that a byte from 0x80 up gives a kHex index of 0 to 15, not a negative one.
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+,/:;=@").find(ch) != std::string_view::npos;
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace narv::web
