/*
 * Parses a command line into values that callers already point at. The define functions put each
 * flag in one map with its default and its current value and hand out a pointer to the latter.
 * parse() then walks the arguments left to right, looks names up in that map and writes through to
 * the same storage, so a flag has to be defined before the parse. Integers pass through parseInt,
 * whose short reason parse() wraps with the flag name and the usage listing. A failed parse keeps
 * the values stored before the failing argument.
 */
#include "cli/flags.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>

#include "base/quote.h"
#include "base/result.h"

namespace narv::cli {
namespace {

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Without `hex` this accepts 0-9 even for binary and octal text; parseInt has already checked each
// digit against the real base.
bool isDigitOf(char c, bool hex) {
  if (c >= '0' && c <= '9') return true;
  const char lower = asciiLower(c);
  return hex && lower >= 'a' && lower <= 'f';
}

// Whether every '_' in `text` (an unsigned literal, base prefix included)
// stands between two digits, a base prefix counting as a digit before it.
bool underscoresWellPlaced(std::string_view text) {
  std::size_t i = 0;
  bool hex = false;
  if (text.size() >= 2 && text[0] == '0') {
    const char p = asciiLower(text[1]);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      hex = p == 'x';
    }
  }
  // What came last: a digit (or the prefix), an underscore, something else.
  enum class Last { Start, Digit, Underscore, Other };
  // The prefix counts as a digit, so "0x_1F" passes, while "_1", "1__2" and "12_" fail.
  Last last = i == 2 ? Last::Digit : Last::Start;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (isDigitOf(c, hex)) {
      last = Last::Digit;
    } else if (c == '_') {
      if (last != Last::Digit) return false;
      last = Last::Underscore;
    } else {
      if (last == Last::Underscore) return false;
      last = Last::Other;
    }
  }
  return last != Last::Underscore;
}

// A signed 64-bit integer with the base taken from its prefix. The error
// message is "parse error" or "value out of range".
Result<std::int64_t> parseInt(std::string_view text) {
  const Error syntax("parse error");
  const Error range("value out of range");

  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return syntax;

  const std::string_view literal = text;
  unsigned base = 10;
  if (text[0] == '0') {
    // A prefix needs at least one character after it. "0x" alone therefore falls to the octal
    // branch, where 'x' is rejected as a digit.
    const char p = text.size() >= 3 ? asciiLower(text[1]) : '\0';
    if (p == 'b' || p == 'o' || p == 'x') {
      base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
      text.remove_prefix(2);
    } else {
      // Dropping the leading zero turns "017" into 1 * 8 + 7 = 15 and makes "08" a syntax error. A
      // plain "0" leaves nothing to scan and yields 0.
      base = 8;
      text.remove_prefix(1);
    }
  }

  // The magnitude is gathered unsigned; running past what 64 bits hold ends
  // the scan at once, whatever follows.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t magnitude = 0;
  bool underscores = false;
  for (const char c : text) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    // Starting at `base` makes any character that is neither digit nor letter, such as a second
    // sign, fail the check below.
    unsigned digit = base;
    const char lower = asciiLower(c);
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (lower >= 'a' && lower <= 'z') {
      digit = static_cast<unsigned>(lower - 'a') + 10;
    }
    if (digit >= base) return syntax;
    // Tests magnitude * base + digit > kMax without overflowing. In base 10, after
    // 1844674407370955161 a 5 still fits, but a 6 lowers the limit to 1844674407370955160 and is
    // out of range.
    if (magnitude > (kMax - digit) / base) return range;
    magnitude = magnitude * base + digit;
  }
  // Checked on the literal with its prefix, and after the scan, so an overflow is reported ahead
  // of a misplaced underscore.
  if (underscores && !underscoresWellPlaced(literal)) return syntax;

  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;  // of int64 min
  if (negative) {
    if (magnitude > kMinMagnitude) return range;
    // Negating in unsigned arithmetic also covers 2^63, which has no positive int64 form: it wraps
    // to itself and converts to the minimum.
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude >= kMinMagnitude) return range;
  return static_cast<std::int64_t>(magnitude);
}

ParseOutcome stopped(ParseStatus status, std::string message) {
  ParseOutcome outcome;
  outcome.status = status;
  outcome.message = std::move(message);
  return outcome;
}

// Keeps out names that parse() could never match: it cuts the name at the first '=' and refuses a
// third leading dash.
bool validName(std::string_view name) {
  return !name.empty() && name[0] != '-' && name.find('=') == std::string_view::npos;
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

FlagSet::Flag& FlagSet::define(std::string_view name, Flag&& flag) {
  if (!validName(name)) {
    std::fprintf(stderr, "flag set %s: bad flag name \"%.*s\"\n", name_.c_str(),
                 static_cast<int>(name.size()), name.data());
    std::abort();
  }
  auto [it, inserted] = flags_.try_emplace(std::string(name), std::move(flag));
  if (!inserted) {
    std::fprintf(stderr, "flag set %s: flag redefined: %.*s\n", name_.c_str(),
                 static_cast<int>(name.size()), name.data());
    std::abort();
  }
  return it->second;
}

std::string* FlagSet::defineString(std::string_view name, std::string defaultValue,
                                   std::string usage) {
  // The default is stored twice: one copy stays for the listing, the other is what a parse
  // overwrites.
  Flag& flag = define(name, Flag{std::move(usage), defaultValue, defaultValue});
  return &std::get<std::string>(flag.value);
}

std::int64_t* FlagSet::defineInt(std::string_view name, std::int64_t defaultValue,
                                 std::string usage) {
  Flag& flag = define(name, Flag{std::move(usage), defaultValue, defaultValue});
  return &std::get<std::int64_t>(flag.value);
}

ParseOutcome FlagSet::parse(const std::vector<std::string>& args) {
  auto fail = [this](const std::string& line) {
    return stopped(ParseStatus::Error, line + "\n" + usage());
  };

  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // Breaking before the increment leaves this argument in `rest`, whereas "--" below is already
    // consumed.
    if (arg.size() < 2 || arg[0] != '-') break;
    ++i;
    if (arg == "--") break;

    std::string_view body(arg);
    body.remove_prefix(arg[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    // Being optional, it tells "-name=", an explicit empty value, from "-name", which takes the
    // next argument.
    std::optional<std::string_view> inlineValue;
    std::string_view name = body;
    // Only the first '=' splits, so "-a=b=c" gives `a` the value "b=c".
    if (const std::size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      inlineValue = body.substr(eq + 1);
    }

    const auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when the lookup failed, which lets a set define its own "h" or "help".
      if (name == "help" || name == "h") {
        return stopped(ParseStatus::Help, usage());
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }

    std::string_view value;
    if (inlineValue) {
      value = *inlineValue;
    } else if (i < args.size()) {
      value = args[i++];
    } else {
      return fail("flag needs an argument: -" + std::string(name));
    }

    Flag& flag = it->second;
    if (auto* text = std::get_if<std::string>(&flag.value)) {
      // Assigns inside the existing alternative; the pointer from defineString stays valid.
      text->assign(value);
    } else {
      Result<std::int64_t> number = parseInt(value);
      if (!number) {
        return fail("invalid value " + quote(value) + " for flag -" + std::string(name) + ": " +
                    number.error().message());
      }
      std::get<std::int64_t>(flag.value) = *number;
    }
  }

  ParseOutcome outcome;
  outcome.next = i;
  outcome.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return outcome;
}

std::vector<std::string> FlagSet::parseOrExit(const std::vector<std::string>& args) {
  ParseOutcome outcome = parse(args);
  if (!outcome.ok()) {
    std::fwrite(outcome.message.data(), 1, outcome.message.size(), stderr);
    std::fflush(stderr);
    std::exit(outcome.exitCode());
  }
  // `rest` is a member of a local, which a plain return would copy.
  return std::move(outcome.rest);
}

// Shows defaults, not current values, so the listing reads the same before and after a parse.
std::string FlagSet::usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    const auto* text = std::get_if<std::string>(&flag.defaultValue);
    out += "  -";
    out += name;
    out += text != nullptr ? " string" : " int";
    out += "\n    \t";
    for (const char c : flag.usage) {
      out += c;
      // Indents continuation lines of a multi-line usage text like its first line.
      if (c == '\n') out += "    \t";
    }
    if (text != nullptr) {
      // Empty and zero defaults are left out of the listing.
      if (!text->empty()) out += " (default " + quote(*text) + ")";
    } else if (const std::int64_t number = std::get<std::int64_t>(flag.defaultValue); number != 0) {
      out += " (default " + std::to_string(number) + ")";
    }
    out += '\n';
  }
  return out;
}

}  // namespace narv::cli
