// libFuzzer target for the three forms of HTTP dates: parsing any text never
// crashes, a date that parses is formatted as IMF-fixdate that parses back to
// the same second, and any second of the years 0-9999 survives formatting
// and parsing.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_target.h"
#include "web/http_date.h"

namespace {
// 0000-01-01 00:00:00 and 9999-12-31 23:59:59 UTC: the range of four-digit
// years.
constexpr std::int64_t kFirstFourDigitSecond = -62167219200;
constexpr std::int64_t kLastFourDigitSecond = 253402300799;
}  // namespace

NARV_FUZZ_TARGET(http_date) {
  const std::string_view input = narv::fuzz::asText(data, size);

  if (auto t = narv::web::parseHttpDate(input)) {
    FUZZ_CHECK(*t >= kFirstFourDigitSecond && *t <= kLastFourDigitSecond);
    const std::string fixdate = narv::web::formatHttpDate(*t);
    FUZZ_CHECK(fixdate.size() == 29 && fixdate.ends_with(" GMT"));
    FUZZ_CHECK(narv::web::parseHttpDate(fixdate) == t);
  }

  if (size >= 8) {
    std::uint64_t raw = 0;
    std::memcpy(&raw, data, 8);
    const auto second =
        kFirstFourDigitSecond +
        static_cast<std::int64_t>(raw % (kLastFourDigitSecond - kFirstFourDigitSecond + 1));
    const std::string fixdate = narv::web::formatHttpDate(second);
    FUZZ_CHECK(narv::web::parseHttpDate(fixdate) == second);
  }
  return 0;
}
