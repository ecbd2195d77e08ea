// Range requests: which parts of a file a Range header asks for, and whether
// to send them, the whole file, or a 416.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace narv::web {

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

struct RangePlan {
  enum class Kind {
    Whole,          // send the whole file with 200
    Partial,        // send `ranges` with 206
    Invalid,        // syntax error: 416
    Unsatisfiable,  // no range overlaps the file: 416
  };
  Kind kind = Kind::Whole;
  std::vector<ByteRange> ranges;
};

// What to send for a Range header value ("" when absent) and a file of
// `size` bytes. Ranges starting at or past the end are dropped; an empty file
// or ranges that add up to more than the file is sent whole.
RangePlan planRanges(std::string_view header, std::uint64_t size);

// "bytes 0-99/1000".
std::string contentRange(const ByteRange& range, std::uint64_t size);

}  // namespace narv::web
