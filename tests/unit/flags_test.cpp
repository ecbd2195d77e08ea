/*
 * Checks command-line parsing through FlagSet and the string escaping done by quote. Most tests
 * are tables: a row gives the input and the expected result, and a loop builds a fresh flag set
 * for the row, so values written by one parse cannot leak into the next. Flags must be defined
 * before parse runs; the define calls return pointers, and the tests read parsed values through
 * these. The two subjects meet in the messages, since rejected values and string defaults appear
 * there in quoted, escaped form. Messages are compared whole, so a change of wording, order or
 * spacing fails here.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/quote.h"

namespace narv::cli {
namespace {

using Args = std::vector<std::string>;

// A small set used by the parsing tests, and its usage listing.
struct SmallSet {
  // Must stay the first member: members are initialised in declaration order, and the two
  // initialisers below call into it.
  FlagSet set{"verify-manifest"};
  // Reads as the default until a parse sets the flag, so tests can tell an untouched flag from a
  // set one.
  std::string* file = set.defineString("file", "manifest.json", "manifest to check");
  std::int64_t* count = set.defineInt("count", 7, "how many");
};

// The listing is sorted by name, so count comes before file although it is defined after it.
// String defaults are quoted and integer defaults are bare.
constexpr char kSmallUsage[] =
    "Usage of verify-manifest:\n"
    "  -count int\n"
    "    \thow many (default 7)\n"
    "  -file string\n"
    "    \tmanifest to check (default \"manifest.json\")\n";

// A name is reported with one dash however many were typed, so --nope=1 is named as -nope, whereas
// a syntax error repeats the argument as given. The rejected value is escaped, which keeps a
// newline in it from breaking the error over two lines.
TEST(FlagSetTest, ErrorsGiveTheLineThenTheUsage) {
  const struct {
    Args args;
    // Held without its newline; the check adds that and the usage text.
    std::string line;
  } kCases[] = {
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"---file", "a"}, "bad flag syntax: ---file"},
      {{"-file", "a", "-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-H"}, "flag provided but not defined: -H"},
      {{"-file"}, "flag needs an argument: -file"},
      {{"--count"}, "flag needs an argument: -count"},
      {{"-count", "4\n"}, R"(invalid value "4\n" for flag -count: parse error)"},
      {{"--count=99999999999999999999"},
       R"(invalid value "99999999999999999999" for flag -count: value out of range)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    SmallSet s;
    const ParseOutcome outcome = s.set.parse(c.args);
    EXPECT_EQ(outcome.status, ParseStatus::Error);
    EXPECT_EQ(outcome.exitCode(), 2);
    EXPECT_EQ(outcome.message, c.line + "\n" + kSmallUsage);
  }
}

TEST(FlagSetTest, HelpGivesTheUsageOnly) {
  // Help ends parsing at once: in the last row -file has already taken its value, and the
  // undefined -nope after -help is not reported. In -h=1 the attached value makes no difference.
  const Args kCases[] = {
      {"-h"}, {"-help"}, {"--h"}, {"--help"}, {"-h=1"}, {"-file", "a", "-help", "-nope"},
  };
  for (const auto& args : kCases) {
    SCOPED_TRACE(testing::PrintToString(args));
    SmallSet s;
    const ParseOutcome outcome = s.set.parse(args);
    EXPECT_EQ(outcome.status, ParseStatus::Help);
    EXPECT_EQ(outcome.exitCode(), 0);
    EXPECT_EQ(outcome.message, kSmallUsage);
  }
}

// The help response applies only while the names are undefined. Once defined, -h consumes the next
// argument and --help=3 is parsed as an integer, like other flags.
TEST(FlagSetTest, DefinedHelpFlagsAreOrdinaryFlags) {
  FlagSet set("serve");
  std::string* h = set.defineString("h", "", "host");
  std::int64_t* help = set.defineInt("help", 0, "help level");
  const ParseOutcome outcome = set.parse({"-h", "x", "--help=3"});
  EXPECT_EQ(outcome.status, ParseStatus::Ok);
  EXPECT_EQ(*h, "x");
  EXPECT_EQ(*help, 3);
}

TEST(FlagSetTest, UsageListing) {
  struct Def {
    std::string name;
    // Chooses the define call and with it which default counts: number when true, text when false.
    // The other field is ignored.
    bool isInt;
    std::string text;
    std::int64_t number;
    std::string usage;
  };
  // The build-manifest rows cover the layout rules. Names sort by byte value, so Tag precedes a.
  // An empty string or a zero default is left out, but -1 is shown. A newline in the usage text
  // starts another line with the same indent. With no usage text, the default still follows its
  // separating space, which gives the odd-looking tab and blank.
  const struct {
    std::string setName;
    std::vector<Def> defs;
    std::string listing;
  } kCases[] = {
      {"serve",
       {{"port", false, "8791", 0, "local UI port"},
        {"home", false, "/root/.narv", 0, "companion home directory"}},
       "Usage of serve:\n"
       "  -home string\n"
       "    \tcompanion home directory (default \"/root/.narv\")\n"
       "  -port string\n"
       "    \tlocal UI port (default \"8791\")\n"},
      {"build-manifest",
       {{"out", false, "", 0, "output file"},
        {"level", true, "", 0, "detail level"},
        {"chunk-size", true, "", 268435456, "chunk size bytes"},
        {"Tag", false, "a\t\"b\"", 0, "tag of the build\nshown in the manifest"},
        {"offset", true, "", -1, "start offset"},
        {"a", false, "\xc2\xa0", 0, ""}},
       "Usage of build-manifest:\n"
       "  -Tag string\n"
       "    \ttag of the build\n"
       "    \tshown in the manifest (default \"a\\t\\\"b\\\"\")\n"
       "  -a string\n"
       "    \t (default \"\\u00a0\")\n"
       "  -chunk-size int\n"
       "    \tchunk size bytes (default 268435456)\n"
       "  -level int\n"
       "    \tdetail level\n"
       "  -offset int\n"
       "    \tstart offset (default -1)\n"
       "  -out string\n"
       "    \toutput file\n"},
      {"empty", {}, "Usage of empty:\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.setName);
    FlagSet set(c.setName);
    // Rows are defined in table order, which differs from the sorted order expected in the
    // listing.
    for (const Def& d : c.defs) {
      if (d.isInt) {
        set.defineInt(d.name, d.number, d.usage);
      } else {
        set.defineString(d.name, d.text, d.usage);
      }
    }
    EXPECT_EQ(set.usage(), c.listing);
  }
}

TEST(FlagSetTest, ValueFormsAndWhereParsingStops) {
  const struct {
    Args args;
    std::string file;
    std::int64_t count;
    // Index of the first argument not consumed, so rest always holds the arguments from here on.
    // For -count 3 -- -file a it is 3: the terminator is consumed, and what follows it is left
    // unparsed even though it looks like a flag.
    std::size_t next;
    // Parsing stops at the first argument that is not a flag, and an empty string or a lone dash
    // counts as such. A flag awaiting its value takes the next argument whatever it looks like, so
    // -file -- stores the two dashes instead of ending the flags.
    Args rest;
  } kCases[] = {
      {{}, "manifest.json", 7, 0, {}},
      {{"-file=a"}, "a", 7, 1, {}},
      {{"--file=a"}, "a", 7, 1, {}},
      {{"-file", "a"}, "a", 7, 2, {}},
      {{"--file", "a"}, "a", 7, 2, {}},
      {{"-count=3", "--count", "4", "x"}, "manifest.json", 4, 3, {"x"}},
      {{"-file="}, "", 7, 1, {}},
      {{"-file=a=b"}, "a=b", 7, 1, {}},
      {{"-file", ""}, "", 7, 2, {}},
      {{"-file", "-count"}, "-count", 7, 2, {}},
      {{"-file", "--"}, "--", 7, 2, {}},
      {{"-count", "-5"}, "manifest.json", -5, 2, {}},
      {{"-file", "a", "-file", "b"}, "b", 7, 4, {}},
      {{"x", "-file", "a"}, "manifest.json", 7, 0, {"x", "-file", "a"}},
      {{"-file", "a", "x", "-count", "3"}, "a", 7, 2, {"x", "-count", "3"}},
      {{"", "-count", "3"}, "manifest.json", 7, 0, {"", "-count", "3"}},
      {{"-", "-count", "3"}, "manifest.json", 7, 0, {"-", "-count", "3"}},
      {{"-count", "3", "--", "-file", "a"}, "manifest.json", 3, 3, {"-file", "a"}},
      {{"--", "--"}, "manifest.json", 7, 1, {"--"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    SmallSet s;
    const ParseOutcome outcome = s.set.parse(c.args);
    // Fatal, unlike the checks below: after a failed parse the values and the remainder mean
    // nothing, so the test ends here.
    ASSERT_EQ(outcome.status, ParseStatus::Ok);
    EXPECT_EQ(outcome.message, "");
    EXPECT_EQ(*s.file, c.file);
    EXPECT_EQ(*s.count, c.count);
    EXPECT_EQ(outcome.next, c.next);
    EXPECT_EQ(outcome.rest, c.rest);
  }
}

// The prefix picks the base, and a bare leading zero means octal, so 010 is 8 and 09 is an error.
// An underscore must stand between digits or between prefix and digit: 0x_1F is accepted, 1__0 and
// 1_ are not. Digits are read left to right, so a number that passes 64 bits reports the range
// error before a later bad character is seen, while one that only passes the int64 limit reports
// the bad character.
TEST(FlagSetTest, IntegerValues) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The negative side reaches one further than the positive, so 9223372036854775808 is accepted
  // only with a minus sign.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::string kParse = "parse error";
  const std::string kRange = "value out of range";
  const struct {
    std::string text;
    std::int64_t value;  // when `error` is empty
    // Empty means the text must be accepted; otherwise it is the reason expected at the end of the
    // error line, and value is not checked.
    std::string error;
  } kCases[] = {
      {"0", 0, ""},
      {"42", 42, ""},
      {"+42", 42, ""},
      {"-42", -42, ""},
      {"-0", 0, ""},
      {"1_024", 1024, ""},
      {"-1_000_000", -1000000, ""},
      {"0x1F", 31, ""},
      {"0X1f", 31, ""},
      {"-0xff", -255, ""},
      {"0x_1F", 31, ""},
      {"0o17", 15, ""},
      {"0O17", 15, ""},
      {"0b101", 5, ""},
      {"0B101", 5, ""},
      {"0b_1_0", 2, ""},
      {"010", 8, ""},
      {"-010", -8, ""},
      {"0_10", 8, ""},
      {"00", 0, ""},
      {"9223372036854775807", kMax, ""},
      {"-9223372036854775808", kMin, ""},
      {"0x7fffffffffffffff", kMax, ""},
      {"-0x8000000000000000", kMin, ""},
      {"9223372036854775808", 0, kRange},
      {"-9223372036854775809", 0, kRange},
      {"0x8000000000000000", 0, kRange},
      {"18446744073709551615", 0, kRange},
      {"18446744073709551616", 0, kRange},
      {"99999999999999999999x", 0, kRange},
      {"0xfffffffffffffffff_", 0, kRange},
      // Past int64 but not past 64 bits when the bad character is seen.
      {"9223372036854775808x", 0, kParse},
      {"", 0, kParse},
      {"+", 0, kParse},
      {"-", 0, kParse},
      {"+-1", 0, kParse},
      {" 1", 0, kParse},
      {"1.5", 0, kParse},
      {"1e3", 0, kParse},
      {"0x", 0, kParse},
      {"0b", 0, kParse},
      {"0o", 0, kParse},
      {"0xg", 0, kParse},
      {"0b102", 0, kParse},
      {"0o8", 0, kParse},
      {"09", 0, kParse},
      {"_1", 0, kParse},
      {"1_", 0, kParse},
      {"1__0", 0, kParse},
      {"0_", 0, kParse},
      {"0x_", 0, kParse},
      {"0x1_", 0, kParse},
      {"0x__1", 0, kParse},
      {"\xd9\xa1", 0, kParse},  // ARABIC-INDIC DIGIT ONE
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE("value \"" + c.text + "\"");
    FlagSet set("t");
    std::int64_t* n = set.defineInt("n", 0, "");
    // Passing the text as a separate argument lets values such as -42 and the empty string reach
    // the integer parser.
    const ParseOutcome outcome = set.parse({"-n", c.text});
    if (c.error.empty()) {
      EXPECT_EQ(outcome.status, ParseStatus::Ok) << outcome.message;
      EXPECT_EQ(*n, c.value);
    } else {
      EXPECT_EQ(outcome.status, ParseStatus::Error);
      // The flag has a zero default and no usage text, so its description line is only the indent.
      EXPECT_EQ(outcome.message, "invalid value " + quote(c.text) + " for flag -n: " + c.error +
                                     "\nUsage of t:\n  -n int\n    \t\n");
    }
  }
}

TEST(FlagSetTest, ParseOrExitActsOnTheOutcome) {
  const struct {
    Args args;
    int status;
    std::string stderrText;
  } kCases[] = {
      {{"-help"}, 0, kSmallUsage},
      {{"-nope"}, 2, std::string("flag provided but not defined: -nope\n") + kSmallUsage},
  };
  for (const auto& c : kCases) {
    SmallSet s;
    // The call runs in a child process, so the exit does not end the test run. Eq demands that
    // stderr match in full; a plain string would be taken as a regular expression that may match
    // anywhere.
    EXPECT_EXIT(s.set.parseOrExit(c.args), testing::ExitedWithCode(c.status),
                testing::Eq(c.stderrText));
  }
  // On success parseOrExit returns, handing back the arguments left after the flags.
  SmallSet s;
  EXPECT_EQ(s.set.parseOrExit({"-file", "a", "b", "c"}), (Args{"b", "c"}));
  EXPECT_EQ(*s.file, "a");
}

TEST(FlagSetDeathTest, BadDefinitionsAbort) {
  // An empty name, a leading dash, an equals sign (parsing splits at the first one, so such a name
  // could not be matched) and a name that SmallSet has already defined.
  const char* const kNames[] = {"", "-x", "a=b", "file"};
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    // The pattern is searched for anywhere in the child's stderr, so the exact wording of the
    // abort message is left free.
    EXPECT_DEATH(
        {
          SmallSet s;
          s.set.defineInt(name, 0, "");
        },
        "flag");
  }
}

}  // namespace
}  // namespace narv::cli

namespace narv {
namespace {

TEST(QuoteTest, Escapes) {
  using namespace std::string_literals;
  const struct {
    // May hold zero bytes. The row that starts with one needs the s suffix, as a plain literal
    // would end at that byte and give an empty string.
    std::string in;
    std::string out;
  } kCases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi" \o/)", R"("say \"hi\" \\o/")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x00\x01\x1b\x1f\x7f~"s, R"("\x00\x01\x1b\x1f\x7f~")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xc3(", R"("\xc3(")"},
      {"\xe2\x82z", R"("\xe2\x82z")"},
      {"\xc0\x80", R"("\xc0\x80")"},                                 // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                         // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},                 // above U+10FFFF
      {"\x80\xbf", R"("\x80\xbf")"},                                 // lone continuation bytes
      {"\xc2\xa0", R"("\u00a0")"},                                   // NO-BREAK SPACE
      {"\xc2\x85", R"("\u0085")"},                                   // C1 control
      {"\xc2\xad", R"("\u00ad")"},                                   // SOFT HYPHEN
      {"\xe2\x80\xa8", R"("\u2028")"},                               // LINE SEPARATOR
      {"\xe3\x80\x80", R"("\u3000")"},                               // IDEOGRAPHIC SPACE
      {"\xef\xbb\xbf", R"("\ufeff")"},                               // BYTE ORDER MARK
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},                       // LANGUAGE TAG
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},                       // private use
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                  // emoji
      {"\xe6\xbc\xa2\xe5\xad\x97", "\"\xe6\xbc\xa2\xe5\xad\x97\""},  // CJK
      {"e\xcc\x81\xc3\xa9", "\"e\xcc\x81\xc3\xa9\""},                // combining mark, precomposed
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                          // REPLACEMENT CHARACTER
  };
  for (const auto& c : kCases) {
    // A failure is labelled with the expected text, because the input may contain control
    // characters or broken UTF-8.
    EXPECT_EQ(quote(c.in), c.out) << c.out;
  }
}

}  // namespace
}  // namespace narv
