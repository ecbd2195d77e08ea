/*
 * Converts between HTTP date text and seconds since 1970, using its own calendar arithmetic so
 * that neither the locale nor the local time zone has a say. Parsing tries three layouts in turn,
 * each with a new reader over the whole text, and passes the numbers on to one range check and
 * conversion. Formatting runs the same day arithmetic backwards and writes just the first layout.
 * Text that fits no layout, or names an impossible date, gives nullopt.
 */
#include "web/http_date.h"

#include <array>

#include "base/text.h"

namespace narv::web {

namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February therefore
  // belong to the year before.
  y -= m <= 2;
  // Rounds down for negative years as well, which January of year 0 needs: y is then -1, the era
  // -1 and the year within it 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The fraction gives the days before a month counted from March: 31 for April, 61 for May.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 the days from 1 March of year 0 to 1
  // January 1970. That last date gives era 4 and day 135080 within it, so 584388 + 135080 - 719468
  // = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool isLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned daysIn(unsigned month, std::int64_t year) {
  static constexpr unsigned kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12; toUnix tests that before it calls.
  return month == 2 && isLeap(year) ? 29 : kLen[month - 1];
}

// A cursor over the text, with i_ at most the text's length. A step moves it only on success, but
// a chain of steps that fails midway leaves it advanced, so each layout needs a new reader.
class DateReader {
 public:
  explicit DateReader(std::string_view s) : s_(s) {}
  bool literal(std::string_view t) {
    if (s_.substr(i_, t.size()) != t) return false;
    i_ += t.size();
    return true;
  }
  // One of `names`, letters in any case; its index.
  template <std::size_t N>
  bool name(const std::array<std::string_view, N>& names, int& index) {
    for (std::size_t k = 0; k < N; ++k) {
      std::string_view n = names[k];
      if (s_.size() - i_ < n.size()) continue;
      bool same = true;
      for (std::size_t j = 0; j < n.size() && same; ++j)
        same = asciiUpper(s_[i_ + j]) == asciiUpper(n[j]);
      if (same) {
        i_ += n.size();
        index = static_cast<int>(k);
        return true;
      }
    }
    return false;
  }
  // Between `min` and `max` decimal digits.
  bool number(std::size_t min, std::size_t max, int& value) {
    std::size_t j = i_;
    value = 0;
    // Stops at max digits even if more follow. In "1994" a two-digit read takes "19", and the
    // literal expected next then fails.
    while (j < s_.size() && j - i_ < max && s_[j] >= '0' && s_[j] <= '9')
      value = value * 10 + (s_[j++] - '0');
    if (j - i_ < min) return false;
    i_ = j;
    return true;
  }
  bool clock(int& h, int& m, int& s) {
    return number(2, 2, h) && literal(":") && number(2, 2, m) && literal(":") && number(2, 2, s);
  }
  // The zone after the time: GMT or UTC, both offset zero. Other zones are
  // not read; a date in one is no date, so the header it came in is ignored
  // rather than compared at a wrong offset.
  bool utcZone() { return literal(" GMT") || literal(" UTC"); }
  bool done() const { return i_ == s_.size(); }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

std::optional<std::int64_t> toUnix(int year, int month, int day, int h, int m, int s) {
  // The month is tested before daysIn uses it as an index. A second of 60 is refused.
  if (month < 1 || month > 12 || day < 1 ||
      static_cast<unsigned>(day) > daysIn(static_cast<unsigned>(month), year) || h > 23 || m > 59 ||
      s > 59) {
    return std::nullopt;
  }
  // 6 November 1994 is day 9075, so 08:49:37 on it gives 9075 * 86400 + 31777 = 784111777.
  return daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
         h * 3600 + m * 60 + s;
}

}  // namespace

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
  // The weekday has to be a valid name but is not compared with the date.
  int wd = 0, day = 0, month = 0, year = 0, h = 0, m = 0, s = 0;
  {  // Sun, 06 Nov 1994 08:49:37 GMT
    DateReader r(text);
    if (r.name(kDays, wd) && r.literal(", ") && r.number(2, 2, day) && r.literal(" ") &&
        r.name(kMonths, month) && r.literal(" ") && r.number(4, 4, year) && r.literal(" ") &&
        r.clock(h, m, s) && r.utcZone() && r.done()) {
      return toUnix(year, month + 1, day, h, m, s);
    }
  }
  {  // Sunday, 06-Nov-94 08:49:37 GMT
    DateReader r(text);
    if (r.name(kLongDays, wd) && r.literal(", ") && r.number(2, 2, day) && r.literal("-") &&
        r.name(kMonths, month) && r.literal("-") && r.number(2, 2, year) && r.literal(" ") &&
        r.clock(h, m, s) && r.utcZone() && r.done()) {
      // Two-digit years from 69 up are in the 1900s and the rest in the 2000s: 94 is 1994, 68 is
      // 2068.
      return toUnix(year + (year >= 69 ? 1900 : 2000), month + 1, day, h, m, s);
    }
  }
  {  // Sun Nov  6 08:49:37 1994
    DateReader r(text);
    bool head = r.name(kDays, wd) && r.literal(" ") && r.name(kMonths, month) && r.literal(" ");
    if (head) r.literal(" ");  // a day below 10 may be padded with a space
    // This layout names no zone, and its time is taken as UTC.
    if (head && r.number(1, 2, day) && r.literal(" ") && r.clock(h, m, s) && r.literal(" ") &&
        r.number(4, 4, year) && r.done()) {
      return toUnix(year, month + 1, day, h, m, s);
    }
  }
  return std::nullopt;
}

std::string formatHttpDate(std::int64_t t) {
  std::int64_t days = t / 86400;
  std::int64_t secs = t % 86400;
  // Division rounds toward zero, so times before 1970 need correcting: -1 becomes day -1 with
  // 86399 seconds, which is 23:59:59 on 31 December 1969.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // Civil date of a day count (days since 1970-01-01).
  std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. The last term matters on the final day of an
  // era, 146096, which would otherwise come out as year 400 instead of 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned mo = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (mo <= 2);
  // Day 0 was a Thursday, index 4. The second form keeps the index from going negative: day -5
  // gives 6, a Saturday.
  const auto wd = static_cast<std::size_t>(days >= -4 ? (days + 4) % 7 : (days + 5) % 7 + 6);

  if (y < 0 || y > 9999) {  // outside what the format holds; not a file time
    // Recurses just once, as time 0 lies in 1970.
    return formatHttpDate(0);
  }
  std::string out;
  out.reserve(29);
  // Writes exactly two digits, so v must be below 100; the year is checked above and written in
  // two halves for that reason.
  auto two = [&](unsigned v) {
    out += static_cast<char>('0' + v / 10);
    out += static_cast<char>('0' + v % 10);
  };
  out.append(kDays[wd]);
  out += ", ";
  two(d);
  out += ' ';
  out.append(kMonths[mo - 1]);
  out += ' ';
  two(static_cast<unsigned>(y / 100));
  two(static_cast<unsigned>(y % 100));
  out += ' ';
  two(static_cast<unsigned>(secs / 3600));
  out += ':';
  two(static_cast<unsigned>(secs / 60 % 60));
  out += ':';
  two(static_cast<unsigned>(secs % 60));
  out += " GMT";
  return out;
}
}  // namespace narv::web
