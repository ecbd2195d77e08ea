// libFuzzer target for the Range header and the conditional request headers.
// The input is a file size and last-modified time (8 bytes each, little
// endian) and then, separated by line feeds, the values of Range, If-Match,
// If-Unmodified-Since, If-None-Match, If-Modified-Since and If-Range. Every
// plan of ranges stays inside the file and never sends more than the file;
// the conditions follow the rules of their order.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_target.h"
#include "web/byte_ranges.h"
#include "web/conditional.h"
#include "web/http_date.h"

namespace {

std::uint64_t takeNumber(std::string_view& in) {
  std::uint64_t v = 0;
  const std::size_t n = std::min<std::size_t>(8, in.size());
  std::memcpy(&v, in.data(), n);
  in.remove_prefix(n);
  return v;
}

}  // namespace

NARV_FUZZ_TARGET(range) {
  namespace web = narv::web;
  std::string_view in = narv::fuzz::asText(data, size);
  std::uint64_t rawSize = takeNumber(in);
  // Mostly small files, where ranges end inside and past the end alike.
  const std::uint64_t fileSize = (rawSize & 1) ? rawSize >> 1 : (rawSize >> 1) % 4096;
  const std::uint64_t rawModified = takeNumber(in);
  std::optional<std::int64_t> modified;
  if (rawModified & 1) modified = static_cast<std::int64_t>((rawModified >> 1) % 253402300800);

  std::vector<std::string_view> fields;
  while (fields.size() < 5) {
    std::size_t nl = in.find('\n');
    if (nl == std::string_view::npos) break;
    fields.push_back(in.substr(0, nl));
    in.remove_prefix(nl + 1);
  }
  fields.push_back(in);
  fields.resize(6);

  const web::RangePlan plan = web::planRanges(fields[0], fileSize);
  using Kind = web::RangePlan::Kind;
  if (fields[0].empty()) FUZZ_CHECK(plan.kind == Kind::Whole);
  if (plan.kind == Kind::Partial) {
    FUZZ_CHECK(!plan.ranges.empty());
    std::uint64_t total = 0;
    for (const auto& r : plan.ranges) {
      FUZZ_CHECK(r.length > 0 && r.start < fileSize && r.length <= fileSize - r.start);
      total += r.length;
      const std::string cr = web::contentRange(r, fileSize);
      FUZZ_CHECK(cr == "bytes " + std::to_string(r.start) + "-" +
                           std::to_string(r.start + r.length - 1) + "/" + std::to_string(fileSize));
    }
    FUZZ_CHECK(total <= fileSize);
  } else {
    FUZZ_CHECK(plan.ranges.empty());
  }
  if (plan.kind == Kind::Unsatisfiable) FUZZ_CHECK(fileSize > 0);

  const web::ConditionalHeaders headers{fields[1], fields[2], fields[3], fields[4], fields[5]};
  for (bool getOrHead : {true, false}) {
    const web::Conditions c = web::evaluateConditions(headers, getOrHead, modified);
    using Result = web::Conditions::Result;
    if (!getOrHead) FUZZ_CHECK(c.result != Result::NotModified && !c.rangeAllowed);
    if (c.result != Result::Proceed) FUZZ_CHECK(!c.rangeAllowed);
    if (c.result == Result::NotModified) {
      FUZZ_CHECK(!fields[3].empty() || (modified && !fields[4].empty()));
    }
    // No preconditions at all: the request proceeds, with its range.
    if (fields[1].empty() && fields[2].empty() && fields[3].empty() && fields[4].empty() &&
        fields[5].empty()) {
      FUZZ_CHECK(c.result == Result::Proceed && c.rangeAllowed == getOrHead);
    }
  }
  // If-Range naming the file's own time lets the range through.
  if (modified) {
    const std::string own = web::formatHttpDate(*modified);
    const web::ConditionalHeaders onlyIfRange{{}, {}, {}, {}, own};
    FUZZ_CHECK(web::evaluateConditions(onlyIfRange, true, modified).rangeAllowed);
  }
  return 0;
}
