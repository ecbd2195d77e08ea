/*
 * Runs a table of request header sets through evaluateConditions and compares each outcome with
 * the expected one. A row pairs the headers with whether the method is GET or HEAD and with a
 * modification time, which may be missing. The call is given no entity tag, so the rows expect a
 * named tag to match nothing: If-Match with one fails, If-None-Match with one proceeds.
 */
#include "web/conditional.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace narv::web {
namespace {

using Result = Conditions::Result;

// Some rows fix precedence: If-Match * wins over a failing If-Unmodified-Since, If-None-Match over
// If-Modified-Since, and a failed If-Match decides before If-None-Match * is considered.
TEST(Conditional, Conditions) {
  const std::int64_t t = 784111777;
  // The same instant as t; the next two lie one second to either side, the smallest step an HTTP
  // date can express, so a wrong boundary comparison shows.
  const char* at = "Sun, 06 Nov 1994 08:49:37 GMT";
  const char* before = "Sun, 06 Nov 1994 08:49:36 GMT";
  const char* after = "Sun, 06 Nov 1994 08:49:38 GMT";
  struct Case {
    const char* name;
    // Filled by position: If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since,
    // If-Range. Reordering the struct's fields would silently change what the rows test.
    ConditionalHeaders h;
    // If-None-Match * gives NotModified when true but PreconditionFailed when false, where
    // If-Modified-Since is also ignored.
    bool getOrHead;
    // With nullopt the date conditions are passed over, while an If-Range date denies the range.
    std::optional<std::int64_t> modified;
    Result result;
    // If-Range needs the exact time: a date one second later denies the range just as an earlier
    // one does.
    bool rangeAllowed;
  } cases[] = {
      {"none", {}, true, t, Result::Proceed, true},
      {"none, POST", {}, false, t, Result::Proceed, false},
      {"If-Match *", {"*", "", "", "", ""}, true, t, Result::Proceed, true},
      {"If-Match tag", {"\"abc\"", "", "", "", ""}, true, t, Result::PreconditionFailed, false},
      {"If-Match weak tag",
       {"W/\"abc\"", "", "", "", ""},
       true,
       t,
       Result::PreconditionFailed,
       false},
      {"If-Match list with *", {"\"a\", *", "", "", "", ""}, true, t, Result::Proceed, true},
      {"If-Match garbage", {"abc", "", "", "", ""}, true, t, Result::PreconditionFailed, false},
      {"If-Unmodified-Since same", {"", at, "", "", ""}, true, t, Result::Proceed, true},
      {"If-Unmodified-Since later", {"", after, "", "", ""}, true, t, Result::Proceed, true},
      {"If-Unmodified-Since earlier",
       {"", before, "", "", ""},
       true,
       t,
       Result::PreconditionFailed,
       false},
      {"If-Unmodified-Since garbage",
       {"", "yesterday", "", "", ""},
       true,
       t,
       Result::Proceed,
       true},
      {"If-Match * over If-Unmodified-Since",
       {"*", before, "", "", ""},
       true,
       t,
       Result::Proceed,
       true},
      {"If-None-Match *", {"", "", "*", "", ""}, true, t, Result::NotModified, false},
      {"If-None-Match *, POST", {"", "", "*", "", ""}, false, t, Result::PreconditionFailed, false},
      {"If-None-Match tag", {"", "", "\"x\"", "", ""}, true, t, Result::Proceed, true},
      {"If-Modified-Since same", {"", "", "", at, ""}, true, t, Result::NotModified, false},
      {"If-Modified-Since later", {"", "", "", after, ""}, true, t, Result::NotModified, false},
      {"If-Modified-Since earlier", {"", "", "", before, ""}, true, t, Result::Proceed, true},
      {"If-Modified-Since garbage", {"", "", "", "soon", ""}, true, t, Result::Proceed, true},
      {"If-Modified-Since, POST", {"", "", "", at, ""}, false, t, Result::Proceed, false},
      {"If-None-Match over If-Modified-Since",
       {"", "", "\"x\"", at, ""},
       true,
       t,
       Result::Proceed,
       true},
      {"If-Match failure first",
       {"\"a\"", "", "*", "", ""},
       true,
       t,
       Result::PreconditionFailed,
       false},
      {"If-Range same date", {"", "", "", "", at}, true, t, Result::Proceed, true},
      {"If-Range earlier date", {"", "", "", "", before}, true, t, Result::Proceed, false},
      {"If-Range later date", {"", "", "", "", after}, true, t, Result::Proceed, false},
      {"If-Range tag", {"", "", "", "", "\"x\""}, true, t, Result::Proceed, false},
      {"If-Range garbage", {"", "", "", "", "x"}, true, t, Result::Proceed, false},
      {"no time: If-Modified-Since",
       {"", "", "", at, ""},
       true,
       std::nullopt,
       Result::Proceed,
       true},
      {"no time: If-Unmodified-Since",
       {"", before, "", "", ""},
       true,
       std::nullopt,
       Result::Proceed,
       true},
      {"no time: If-Range", {"", "", "", "", at}, true, std::nullopt, Result::Proceed, false},
  };
  for (const auto& c : cases) {
    Conditions got = evaluateConditions(c.h, c.getOrHead, c.modified);
    EXPECT_EQ(got.result, c.result) << c.name;
    // On other results the flag is not compared, so the false in those rows is only a filler.
    if (got.result == Result::Proceed) {
      EXPECT_EQ(got.rangeAllowed, c.rangeAllowed) << c.name;
    }
  }
}

}  // namespace
}  // namespace narv::web
