#include "web/http_date.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace narv::web {
namespace {

TEST(HttpDate, HttpDates) {
  const std::int64_t t = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", t},
      {"Sunday, 06-Nov-94 08:49:37 GMT", t},
      {"Sun Nov  6 08:49:37 1994", t},
      {"Sun Nov 6 08:49:37 1994", t},
      {"sun, 06 nov 1994 08:49:37 GMT", t},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Wednesday, 01-Jan-25 00:00:00 GMT", 1735689600},
      {"Thu, 29 Feb 2024 23:59:59 GMT", 1709251199},
      // UTC is offset zero as GMT is, in both forms that carry a zone.
      {"Sun, 06 Nov 1994 08:49:37 UTC", t},
      {"Sunday, 06-Nov-94 08:49:37 UTC", t},
      {"Monday, 02-Jan-23 03:04:05 UTC", 1672628645},
      {"Monday, 02-Jan-23 03:04:05 GMT", 1672628645},
      // Two-digit years: 69-99 are 19xx, 00-68 are 20xx.
      {"Monday, 31-Dec-68 23:59:59 GMT", 3124223999},
      {"Wednesday, 01-Jan-69 00:00:00 UTC", -31536000},
      {"Friday, 31-Dec-99 23:59:59 GMT", 946684799},
      {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},
      {"Mon Jan  2 03:04:05 2023", 1672628645},
      {"Mon Jan 02 03:04:05 2023", 1672628645},
      // Any other zone is not read, nor is a zone on the asctime form.
      {"Sun, 06 Nov 1994 08:49:37 PST", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 EST", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 utc", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37", std::nullopt},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
      {"Sun Nov  6 08:49:37 1994 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Thu, 29 Feb 2023 00:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"784111777", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseHttpDate(c.text), c.want) << c.text;

  struct Format {
    std::int64_t t;
    const char* want;
  } formats[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},          {t, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},  {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"},
      {4102444800, "Fri, 01 Jan 2100 00:00:00 GMT"},
  };
  for (const auto& f : formats) {
    EXPECT_EQ(formatHttpDate(f.t), f.want) << f.t;
    EXPECT_EQ(parseHttpDate(f.want), f.t) << f.want;
  }
}

}  // namespace
}  // namespace narv::web
