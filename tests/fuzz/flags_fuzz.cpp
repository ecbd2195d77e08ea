// libFuzzer target for the command-line flag parser. The input, split at NUL
// bytes, is an argument list parsed against a set of string and integer
// flags; the arguments left over are exactly those after the ones consumed,
// and the outcome is the same on a second parse. The last piece is also given
// as the value of an integer flag, where std::from_chars is the reference for
// literals without underscores.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flags.h"
#include "fuzz_target.h"

namespace {

// The value of an integer literal: optional sign, then decimal, 0x/0o/0b with
// digits, or a leading 0 for octal. Nullopt when it is none or out of range.
std::optional<std::int64_t> referenceInt(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() >= 3 && text[0] == '0' &&
      (text[1] == 'x' || text[1] == 'X' || text[1] == 'o' || text[1] == 'O' || text[1] == 'b' ||
       text[1] == 'B')) {
    const char p = static_cast<char>(text[1] | 0x20);
    base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
  if (negative) {
    if (magnitude > kMinMagnitude) return std::nullopt;
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude >= kMinMagnitude) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

struct Flags {
  narv::cli::FlagSet set{"fuzz"};
  std::string* text = set.defineString("text", "default", "a string\nover two lines");
  std::int64_t* number = set.defineInt("n", 7, "a number");
  std::string* other = set.defineString("long-name", "", "another string");
  std::int64_t* big = set.defineInt("x", 0, "another number");
};

}  // namespace

NARV_FUZZ_TARGET(flags) {
  using narv::cli::ParseStatus;
  const std::string_view input = narv::fuzz::asText(data, size);
  std::vector<std::string> args;
  std::size_t start = 0;
  while (true) {
    std::size_t nul = input.find('\0', start);
    args.emplace_back(input.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }

  Flags a;
  const narv::cli::ParseOutcome first = a.set.parse(args);
  Flags b;
  const narv::cli::ParseOutcome second = b.set.parse(args);
  FUZZ_CHECK(first.status == second.status && first.message == second.message &&
             first.next == second.next && *a.text == *b.text && *a.number == *b.number);
  const std::string usage = a.set.usage();
  switch (first.status) {
    case ParseStatus::Ok:
      FUZZ_CHECK(first.message.empty() && first.next <= args.size());
      FUZZ_CHECK(first.rest ==
                 std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(first.next),
                                          args.end()));
      // Parsing stopped at a non-flag or right after "--".
      if (first.next < args.size()) {
        const std::string& stop = args[first.next];
        FUZZ_CHECK((first.next > 0 && args[first.next - 1] == "--") || stop.size() < 2 ||
                   stop[0] != '-');
      }
      break;
    case ParseStatus::Help:
      FUZZ_CHECK(first.message == usage && first.exitCode() == 0);
      break;
    case ParseStatus::Error:
      FUZZ_CHECK(first.exitCode() == 2 && first.message.ends_with("\n" + usage));
      break;
  }

  const std::string& value = args.back();
  if (value.find('_') == std::string::npos) {
    Flags c;
    const auto outcome = c.set.parse({"-n", value, "rest"});
    const auto expected = referenceInt(value);
    FUZZ_CHECK(outcome.ok() == expected.has_value());
    if (expected)
      FUZZ_CHECK(*c.number == *expected && outcome.rest == std::vector<std::string>{"rest"});
    Flags d;
    FUZZ_CHECK(d.set.parse({"--x=" + value}).ok() == expected.has_value());
  }
  return 0;
}
