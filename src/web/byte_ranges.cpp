#include "web/byte_ranges.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/text.h"

namespace narv::web {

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
    std::string_view item = trimAsciiSpace(list.substr(0, comma));
    if (!item.empty()) {
      std::size_t dash = item.find('-');
      if (dash == std::string_view::npos) return {RangePlan::Kind::Invalid, {}};
      std::string_view first = trimAsciiSpace(item.substr(0, dash));
      std::string_view last = trimAsciiSpace(item.substr(dash + 1));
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
}  // namespace narv::web
