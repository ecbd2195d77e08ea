#include "web/byte_ranges.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace narv::web {
namespace {

using Kind = RangePlan::Kind;

TEST(ByteRanges, PlanRanges) {
  struct Case {
    const char* header;
    std::uint64_t size;
    Kind kind;
    std::vector<ByteRange> ranges;
  } cases[] = {
      {"", 1000, Kind::Whole, {}},
      {"bytes=0-99", 1000, Kind::Partial, {{0, 100}}},
      {"bytes=0-0", 1000, Kind::Partial, {{0, 1}}},
      {"bytes=900-", 1000, Kind::Partial, {{900, 100}}},
      {"bytes=-100", 1000, Kind::Partial, {{900, 100}}},
      {"bytes=-5000", 1000, Kind::Partial, {{0, 1000}}},
      {"bytes=990-5000", 1000, Kind::Partial, {{990, 10}}},
      {"bytes=0-99, 200-299", 1000, Kind::Partial, {{0, 100}, {200, 100}}},
      {"bytes=0-0,-1", 1000, Kind::Partial, {{0, 1}, {999, 1}}},
      {"bytes= 10 - 19 ,, 30-39", 1000, Kind::Partial, {{10, 10}, {30, 10}}},
      // Ranges that start past the end are dropped.
      {"bytes=0-1,1000-", 1000, Kind::Partial, {{0, 2}}},
      {"bytes=1000-", 1000, Kind::Unsatisfiable, {}},
      {"bytes=1000-1100, 5000-", 1000, Kind::Unsatisfiable, {}},
      {"bytes=-0", 1000, Kind::Unsatisfiable, {}},
      // Syntax errors.
      {"items=0-1", 1000, Kind::Invalid, {}},
      {"bytes 0-1", 1000, Kind::Invalid, {}},
      {"bytes=abc", 1000, Kind::Invalid, {}},
      {"bytes=5-1", 1000, Kind::Invalid, {}},
      {"bytes=-", 1000, Kind::Invalid, {}},
      {"bytes=1-x", 1000, Kind::Invalid, {}},
      {"bytes=--1", 1000, Kind::Invalid, {}},
      {"bytes=+1-2", 1000, Kind::Invalid, {}},
      {"bytes=0-1,x", 1000, Kind::Invalid, {}},
      {"bytes=99999999999999999999-", 1000, Kind::Invalid, {}},
      {"bytes=x", 0, Kind::Invalid, {}},
      // More bytes asked for than the file has: the whole file instead.
      {"bytes=0-999,0-999", 1000, Kind::Whole, {}},
      {"bytes=0-600,500-", 1000, Kind::Whole, {}},
      {"bytes=-1,-1,-1", 2, Kind::Whole, {}},
      // An empty file, or nothing asked for, is sent whole.
      {"bytes=0-", 0, Kind::Whole, {}},
      {"bytes=-10", 0, Kind::Whole, {}},
      {"bytes=", 1000, Kind::Whole, {}},
      {"bytes=,", 1000, Kind::Whole, {}},
  };
  for (const auto& c : cases) {
    RangePlan plan = planRanges(c.header, c.size);
    EXPECT_EQ(plan.kind, c.kind) << c.header;
    EXPECT_EQ(plan.ranges, c.ranges) << c.header;
  }
  EXPECT_EQ(contentRange({0, 100}, 1000), "bytes 0-99/1000");
  EXPECT_EQ(contentRange({999, 1}, 1000), "bytes 999-999/1000");
}

}  // namespace
}  // namespace narv::web
