/*
 * Turns a time point into UTC text by splitting it into days, time of day and nanoseconds, then
 * adding a fraction only when there is one.
 */
#include "base/clock.h"

#include <cstdio>

namespace narv {

std::string formatTimestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // Rounds down, not towards zero, so times before 1970 work: -0.5 s gives second -1 and frac
  // 500000000, printed as 1969-12-31T23:59:59.5Z.
  auto secs = floor<seconds>(ns);
  auto frac = (ns - secs).count();  // 0 .. 999999999 after floor
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd{sys_days{days}};
  hh_mm_ss<seconds> hms{secs - days};

  char buf[48];
  int n =
      std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                    static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                    static_cast<int>(hms.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  if (frac != 0) {
    char digits[16];
    // Leading zeros carry the place value: 5000000 ns becomes "005000000" and then "005". As frac
    // is not 0, the trimming stops at a nonzero digit.
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(frac));
    std::string f(digits);
    while (f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += 'Z';
  return out;
}

std::string now() { return formatTimestamp(std::chrono::system_clock::now()); }

}  // namespace narv
