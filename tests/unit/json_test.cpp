/*
 * Tests the narv::json library in four groups: writing, parsing, binding to C++ records and
 * decoding straight from text. Most tests are tables of small cases, looped over so that a failure
 * message carries the input at fault. The binding and streaming tests share one record type,
 * Config, with a nested Inner, both described to the library by a static jsonRecord(). Expected
 * error texts are compared word for word in most places, so rewording a message in the library
 * means changing the tables here. Work on deeply nested input runs on a thread with a small stack,
 * so that recursion per level would show up as a crash.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_platform.h"

namespace {

namespace json = narv::json;
using namespace std::string_view_literals;

// Nested record that sits inside Config. Its one field is enough to show that a type error deeper
// down is reported under the innermost record, as in "Inner.n", and not as a path from the top.
struct Inner {
  std::int64_t n = 0;
  static const json::Record<Inner>& jsonRecord();
};
// The function-local static is built on the first call and lives until the program ends, so the
// returned reference stays valid. C++ makes that first construction thread-safe, which matters
// because decoding here also runs on other threads. The string "Inner" is the type name that error
// messages show.
const json::Record<Inner>& Inner::jsonRecord() {
  static const json::Record<Inner> r{"Inner", {json::field("n", &Inner::n)}};
  return r;
}

// Holds one member for each kind of value the binding tests need: text, signed and unsigned
// integers, both floating widths, bool, a nested record, a list, a map and an optional. The
// initializers give a known starting state, so a member that a document does not mention can be
// told from one that was set.
struct Config {
  std::string name;
  std::int64_t max_storage_bytes = 0;
  std::uint64_t count = 0;
  double ratio = 0;
  float small = 0;
  bool enabled = false;
  std::string link;
  Inner inner;
  std::vector<std::string> tags;
  std::map<std::string, std::int64_t> limits;
  std::optional<std::string> note;
  static const json::Record<Config>& jsonRecord();
};
// The order of this list is the order in which members are written, so moving or adding an entry
// changes the texts expected in RecordCompactAndIndented. The C++ member type decides the type
// name in errors: ratio is reported as float64 and small as float32.
const json::Record<Config>& Config::jsonRecord() {
  static const json::Record<Config> r{
      "Config",
      {
          json::field("name", &Config::name),
          json::field("max_storage_bytes", &Config::max_storage_bytes),
          json::field("count", &Config::count),
          json::field("ratio", &Config::ratio),
          json::field("small", &Config::small),
          json::field("enabled", &Config::enabled),
          json::field("link", &Config::link),
          json::field("inner", &Config::inner),
          json::field("tags", &Config::tags),
          json::field("limits", &Config::limits),
          json::field("note", &Config::note),
      }};
  return r;
}

// Returns the text as a complete JSON string, because appendString adds the surrounding quotes
// itself along with the escapes.
std::string quoted(std::string_view s) {
  std::string out;
  json::appendString(out, s);
  return out;
}

// Writes a parsed value back without spaces, which is the Writer's style when none is given.
// Parsing tests compare this text with the input instead of walking the tree by hand.
std::string compact(const json::Value& v) {
  std::string out;
  json::Writer w(out);
  w.value(v);
  return out;
}

// Runs `fn` on a thread with a 1 MiB stack, as small as the program's own
// worker threads get.
void runOnSmallStack(const std::function<void()>& fn) {
  // A failed ASSERT returns from this helper only, and the calling test carries on with its locals
  // as they were. Callers read locals that fn fills by reference straight after this call, so they
  // depend on fn having finished by then.
  ASSERT_TRUE(narv::testing::runOnStack(1 << 20, fn));
}

// ---------------------------------------------------------------------------
// Writing

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"plain text / ~ \x7f", "\"plain text / ~ \x7f\""},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\0\x01\x1f"sv, R"("\u0000\u0001\u001f")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\x80\xbf", R"("\ufffd\ufffd")"},
      {"\xe2\x82"
       "x",
       R"("\ufffd\ufffdx")"},                                 // truncated 3-byte sequence
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // truncated at the end
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong '/'
      {"\xc1\xbf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},            // overlong 3-byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf5\xfe", R"("\ufffd\ufffd")"},
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},  // U+10FFFF itself is fine
  };
  for (const auto& c : cases) {
    // PrintToString escapes bytes that are not printable, so a malformed input can still be read
    // in the failure message.
    EXPECT_EQ(quoted(c.in), c.out) << "input: " << testing::PrintToString(std::string(c.in));
  }
}

TEST(JsonWrite, DoubleForm) {
  struct Case {
    double v;
    std::string_view out;
  };
  // Values from 1e-6 up to, but not including, 1e21 are written without an exponent; outside that
  // range the exponent has a sign and no padding zeros. Digits are the fewest that read back as
  // the same double, padded with zeros where needed: 1.2345678901234568e20 has 17 significant
  // digits and becomes the 21-digit 123456789012345680000. The sign of negative zero is kept.
  const Case cases[] = {
      {0.25, "0.25"},
      {100.0, "100"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {3e-7, "3e-7"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {100.0 / 3, "33.333333333333336"},
      {0.0, "0"},
      {-0.0, "-0"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-1.5e-7, "-1.5e-7"},
      {5e-324, "5e-324"},
      {1e-100, "1e-100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    // Starting from "x" checks that appendDouble adds to the buffer and does not replace it: 0.25
    // must give "x0.25".
    std::string out = "x";
    EXPECT_TRUE(json::appendDouble(out, c.v));
    EXPECT_EQ(out, std::string("x").append(c.out)) << c.out;
  }
}

TEST(JsonWrite, FloatFormUsesItsOwnPrecision) {
  struct Case {
    float v;
    std::string_view out;
  };
  // A float must not be widened before its digits are chosen. As a double, 0.1f would print as
  // 0.10000000149011612, while the shortest text that gives back the same float is 0.1.
  const Case cases[] = {
      {0.1f, "0.1"},
      {0.25f, "0.25"},
      {100.0f, "100"},
      {1e-6f, "0.000001"},  // below 1e-6 as a double, not as a float
      {1e-7f, "1e-7"},
      {16777216.0f, "16777216"},
      {1e20f, "100000000000000000000"},
      {1e21f, "1e+21"},
      {-0.0f, "-0"},
      {3.4028235e38f, "3.4028235e+38"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_TRUE(json::appendFloat(out, c.v));
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonWrite, NonFiniteFloatsAreErrors) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    // Each row fills just one of the two vectors. An empty doubles means that the floats are
    // encoded instead, so a row must not leave both empty.
    std::vector<double> doubles;
    std::vector<float> floats;
    std::string_view message;
  };
  const Case cases[] = {
      {{std::nan("")}, {}, "json: unsupported value: NaN"},
      {{kInf}, {}, "json: unsupported value: +Inf"},
      {{-kInf}, {}, "json: unsupported value: -Inf"},
      {{}, {-std::numeric_limits<float>::infinity()}, "json: unsupported value: -Inf"},
      {{}, {std::numeric_limits<float>::quiet_NaN()}, "json: unsupported value: NaN"},
      {{1.0, -kInf, std::nan("")}, {}, "json: unsupported value: -Inf"},  // the first one counts
  };
  for (const auto& c : cases) {
    auto r = c.doubles.empty() ? json::encode(c.floats) : json::encode(c.doubles);
    // Stops the test here if encoding succeeded, since the next line asks for an error that would
    // not exist.
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // A refused number must leave the buffer as it was, with no partial text behind it.
  std::string out;
  EXPECT_FALSE(json::appendDouble(out, kInf));
  EXPECT_FALSE(json::appendFloat(out, std::numeric_limits<float>::quiet_NaN()));
  EXPECT_EQ(out, "");
}

TEST(JsonWrite, Integers) {
  // The smallest int64 is the delicate one: its magnitude, 9223372036854775808, does not fit in an
  // int64, so a writer that simply negated it would overflow.
  EXPECT_EQ(*json::encode(std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::min(), -1, 0,
                                                    std::numeric_limits<std::int64_t>::max()}),
            "[-9223372036854775808,-1,0,9223372036854775807]");
  // This value has its top bit set, so passing it through a signed type would print -1.
  EXPECT_EQ(*json::encode(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
}

// Sets most members to something other than the default, but leaves link, tags and note alone so
// that an empty string, an empty list and an absent optional are written too. The limits are given
// out of order on purpose: std::map sorts them by byte, with capitals first, as A, B, a, b.
// JsonStream also uses this record as a filled starting state.
Config sampleConfig() {
  Config c;
  c.name = "x<y";
  c.max_storage_bytes = 10;
  c.count = 3;
  c.ratio = 0.5;
  c.small = 0.1f;
  c.enabled = true;
  c.inner.n = 7;
  c.limits = {{"B", 1}, {"a", 2}, {"A", 3}, {"b", 4}};
  return c;
}

TEST(JsonWrite, RecordCompactAndIndented) {
  const Config c = sampleConfig();
  // Empty members are written and not left out: link gives "", tags gives [] and note gives null.
  EXPECT_EQ(*json::encode(c),
            R"({"name":"x\u003cy","max_storage_bytes":10,"count":3,"ratio":0.5,"small":0.1,)"
            R"("enabled":true,"link":"","inner":{"n":7},"tags":[],)"
            R"("limits":{"A":3,"B":1,"a":2,"b":4},"note":null})");
  // Each level is indented by two spaces, a space follows each colon, and an empty list stays as
  // [] on its own line. The raw string is compared exactly, so its inner lines must not be
  // reindented, and there is no newline after the last brace.
  EXPECT_EQ(*json::encode(c, json::Style::Indented), R"({
  "name": "x\u003cy",
  "max_storage_bytes": 10,
  "count": 3,
  "ratio": 0.5,
  "small": 0.1,
  "enabled": true,
  "link": "",
  "inner": {
    "n": 7
  },
  "tags": [],
  "limits": {
    "A": 3,
    "B": 1,
    "a": 2,
    "b": 4
  },
  "note": null
})");
}

TEST(JsonWrite, IndentedValue) {
  // Covers containers inside containers as well as empty ones. Both [] and {} must stay closed on
  // one line, even though their neighbours are spread over several.
  auto v = json::parse(R"({"a":1,"b":{"c":[1,2]},"e":[],"f":{}})");
  ASSERT_TRUE(v.ok());
  std::string out;
  json::Writer w(out, json::Style::Indented);
  w.value(*v);
  EXPECT_EQ(out, R"({
  "a": 1,
  "b": {
    "c": [
      1,
      2
    ]
  },
  "e": [],
  "f": {}
})");
  // The call to value() above is not checked in place; a write that failed would leave its error
  // here.
  EXPECT_FALSE(w.error().has_value());
}

// ---------------------------------------------------------------------------
// Parsing

TEST(JsonParse, ValidDocuments) {
  struct Case {
    std::string_view in;
    std::string_view compact;  // the parsed value written back
  };
  const Case cases[] = {
      {" \t\r\n{ \"a\" : [ 1 , -2.5e+3 , true , false , null , \"x\" ] } \n",
       R"({"a":[1,-2.5e+3,true,false,null,"x"]})"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[[],{},[[]]]", "[[],{},[[]]]"},
      // Number literals are kept exactly as written.
      {"[0, -0, 1.0, 1E+2, 0.5e-0, 123456789012345678901234567890]",
       "[0,-0,1.0,1E+2,0.5e-0,123456789012345678901234567890]"},
      // Member order and duplicates are kept.
      {R"({"b":1,"a":2,"b":3})", R"({"b":1,"a":2,"b":3})"},
      {"\"\"", "\"\""},
      {"null", "null"},
      {"7", "7"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.in);
    // The value is dereferenced on the next line, so a failed parse has to end the test here.
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.error().message();
    EXPECT_EQ(compact(*v), c.compact);
  }
}

TEST(JsonParse, ValueShape) {
  // The name "n" appears twice on purpose. Both entries stay in members, which is why the count is
  // 5 and not 4, while find() returns the later one.
  auto v = json::parse(R"({"n":-1.50,"s":"t","b":false,"a":[null],"n":2})");
  ASSERT_TRUE(v.ok());
  ASSERT_EQ(v->kind, json::Value::Kind::Object);
  ASSERT_EQ(v->members.size(), 5u);
  EXPECT_EQ(v->members[0].second.kind, json::Value::Kind::Number);
  // A number keeps its source text and is not converted while parsing, so the trailing zero of
  // -1.50 is still there.
  EXPECT_EQ(v->members[0].second.text, "-1.50");
  EXPECT_EQ(v->members[1].second.kind, json::Value::Kind::String);
  EXPECT_EQ(v->members[2].second.kind, json::Value::Kind::Bool);
  EXPECT_FALSE(v->members[2].second.boolean);
  // ASSERT, not EXPECT, guards the size because the next line indexes the list.
  ASSERT_EQ(v->members[3].second.items.size(), 1u);
  EXPECT_TRUE(v->members[3].second.items[0].isNull());
  ASSERT_NE(v->find("n"), nullptr);
  EXPECT_EQ(v->find("n")->text, "2");  // the last one
  // Lookup in a parsed value is case-sensitive. Matching without regard to case belongs to the
  // record binding, as JsonBind shows.
  EXPECT_EQ(v->find("N"), nullptr);
}

TEST(JsonParse, StringDecoding) {
  struct Case {
    std::string_view in;
    std::string_view text;
  };
  const Case cases[] = {
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC\u0000")", "A\xc3\xa9\xe2\x82\xac\0"sv},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\uD800")", "\xef\xbf\xbd"},    // lone high surrogate
      {R"("\udc00x")", "\xef\xbf\xbdx"},  // lone low surrogate
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},  // high, then not a low one
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {R"("\udc00\ud800")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\udc00\udc00")", "\xef\xbf\xbd\xef\xbf\xbd"},  // two low ones
      {"\"<\x7f\xc3\xa9\xf0\x9f\x98\x80>\"", "<\x7f\xc3\xa9\xf0\x9f\x98\x80>"},
      {"\"a\xff"
       "b\"",
       "a\xef\xbf\xbd"
       "b"},
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},                  // truncated sequence
      {"\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.in);
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.error().message();
    EXPECT_EQ(v->kind, json::Value::Kind::String);
    EXPECT_EQ(v->text, c.text) << c.in;
  }
}

TEST(JsonParse, SyntaxErrors) {
  struct Case {
    std::string_view in;
    std::string_view message;
  };
  // Messages name the single offending byte, not the character it belongs to, so a byte order mark
  // is reported as \xef. Whitespace is limited to space, tab, CR and LF, which is why \f is
  // refused. A leading zero ends the number: in [01] the literal is 0, so the 1 is an error after
  // an array element, and in a bare 01 it is an error after the top-level value. Input that ends
  // too early gives one message wherever the cut falls.
  const Case cases[] = {
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"// c\n1", "invalid character '/' looking for beginning of value"},
      {"\f1", "invalid character '\\f' looking for beginning of value"},
      {"\xef\xbb\xbf{}", "invalid character '\\xef' looking for beginning of value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {R"({"a":1]})", "invalid character ']' after object key:value pair"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[01]", "invalid character '1' after array element"},
      {"[1}", "invalid character '}' after array element"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\t\"", "invalid character '\\t' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\'")", "invalid character '\\'' in string escape code"},
      {R"("\U0041")", "invalid character 'U' in string escape code"},
      {R"("\u12G4")", "invalid character 'G' in \\u hexadecimal character escape"},
      {R"("\ud800\u12G4")", "invalid character 'G' in \\u hexadecimal character escape"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"-.5", "invalid character '.' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1.]", "invalid character ']' after decimal point in numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"1E.", "invalid character '.' in exponent of numeric literal"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"falsE", "invalid character 'E' in literal false (expecting 'e')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"1x", "invalid character 'x' after top-level value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"truex", "invalid character 'x' after top-level value"},
      {"[1]\r\n\xff", "invalid character '\\xff' after top-level value"},
      // Cut short anywhere.
      {"", "unexpected end of JSON input"},
      {" \t\r\n", "unexpected end of JSON input"},
      {"[", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"[1", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"a")", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"({"a":1)", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {R"("\)", "unexpected end of JSON input"},
      {R"("\u12)", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"1e", "unexpected end of JSON input"},
      {"1e-", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.in);
    ASSERT_FALSE(v.ok()) << testing::PrintToString(std::string(c.in));
    EXPECT_EQ(v.error().message(), c.message) << testing::PrintToString(std::string(c.in));
  }
}

TEST(JsonParse, WholeDocumentVersusFirstValue) {
  struct Case {
    std::string_view in;
    std::string_view wholeError;  // empty: parses
    std::string_view firstError;  // empty: parses
    std::string_view firstValue;  // compact form of what parseFirst returns
  };
  // parseFirst stops after one value and ignores what follows, so "01" yields 0 where parse()
  // fails on the 1. It also tells two kinds of early end apart: "EOF" when there was nothing but
  // whitespace, and "unexpected EOF" when a value had begun. Errors inside the first value read
  // the same from both functions.
  const Case cases[] = {
      {"", "unexpected end of JSON input", "EOF", ""},
      {" \r\n\t ", "unexpected end of JSON input", "EOF", ""},
      {"[1,", "unexpected end of JSON input", "unexpected EOF", ""},
      {" tru", "unexpected end of JSON input", "unexpected EOF", ""},
      {"-", "unexpected end of JSON input", "unexpected EOF", ""},
      {R"("abc)", "unexpected end of JSON input", "unexpected EOF", ""},
      {"123", "", "", "123"},
      {" 1.5e3 ", "", "", "1.5e3"},
      {R"({"a":1} garbage)", "invalid character 'g' after top-level value", "", R"({"a":1})"},
      {"[1]]", "invalid character ']' after top-level value", "", "[1]"},
      {"01", "invalid character '1' after top-level value", "", "0"},
      {"1x", "invalid character 'x' after top-level value", "", "1"},
      {"\"s\"[", "invalid character '[' after top-level value", "", "\"s\""},
      {"null\xff", "invalid character '\\xff' after top-level value", "", "null"},
      {"[1 2]", "invalid character '2' after array element",
       "invalid character '2' after array element", ""},
      {"-a", "invalid character 'a' in numeric literal", "invalid character 'a' in numeric literal",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    auto whole = json::parse(c.in);
    EXPECT_EQ(whole.ok() ? "" : whole.error().message(), c.wholeError);
    auto first = json::parseFirst(c.in);
    EXPECT_EQ(first.ok() ? "" : first.error().message(), c.firstError);
    // Rows whose first value fails leave firstValue empty, and it is not compared for them.
    if (first.ok()) {
      EXPECT_EQ(compact(*first), c.firstValue);
    }
  }
}

TEST(JsonParse, DeepNestingOnASmallStack) {
  // Wraps the number 1 in depth copies of open and close. When open is [{"k": each copy adds two
  // levels, so 5000 copies make 10000 levels.
  auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += open;
    s += "1";
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  struct Case {
    std::string doc;
    bool ok;
  };
  // The limit is 10000 levels, with arrays and objects counted alike: 10000 must parse and 10001
  // must not. The million unclosed brackets must fail for their depth and not for the missing end,
  // which shows that depth is checked on the way in.
  const Case cases[] = {
      {nested(1000, "[", "]"), true},         {nested(10000, "[", "]"), true},
      {nested(10000, R"({"k":)", "}"), true}, {nested(5000, R"([{"k":)", "}]"), true},
      {nested(10001, "[", "]"), false},       {nested(10001, R"({"k":)", "}"), false},
      {std::string(1000000, '['), false},
  };
  for (const auto& c : cases) {
    bool parsed = false;
    bool firstParsed = false;
    std::string message;
    std::string rewritten;
    // The lambda records its results in locals, and the checks follow on the test's own thread.
    // The values are created inside it, so their destructors run on the small stack as well.
    runOnSmallStack([&] {
      auto v = json::parse(c.doc);
      parsed = v.ok();
      firstParsed = json::parseFirst(c.doc).ok();
      if (!parsed) {
        message = v.error().message();
        return;
      }
      // Copying, writing and destroying such a value must not recurse per level
      // either.
      json::Value copy = *v;
      rewritten = compact(copy);
      json::Value other;
      other = std::move(copy);
    });
    // The message shows only the length, because a document here can be a million characters long.
    EXPECT_EQ(parsed, c.ok) << c.doc.size();
    EXPECT_EQ(firstParsed, c.ok) << c.doc.size();
    if (c.ok) {
      EXPECT_EQ(rewritten, c.doc);
    } else {
      // Only part of the message is checked, so the words around it may change.
      EXPECT_NE(message.find("exceeded max depth"), std::string::npos) << message;
    }
  }
}

TEST(JsonParse, HugeFlatInput) {
  std::string doc = "[";
  // Adds 200000 strings, each with an escape so that it has to be decoded. The 0 appended after
  // the loop completes the list, as a comma straight before the bracket would be a syntax error,
  // and makes 200001 items.
  for (int i = 0; i < 200000; ++i) doc += "\"abc\\u00e9\",";
  doc += "0]";
  auto v = json::parse(doc);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->items.size(), 200001u);
  EXPECT_EQ(v->items[0].text, "abc\xc3\xa9");
}

// ---------------------------------------------------------------------------
// Binding to C++ types

TEST(JsonBind, EqualFold) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  // Characters are folded one to one, so ß does not equal SS. Equal strings may differ in byte
  // length: "k" is one byte and the Kelvin sign three, so comparing sizes first would give wrong
  // answers. A malformed byte matches only the same byte, while the valid characters around it
  // still fold, as in the last row.
  const Case cases[] = {
      {"max_storage_bytes", "MAX_Storage_Bytes", true},
      {"", "", true},
      {"a", "ab", false},
      {"a_b", "a-b", false},
      {"k", "\xe2\x84\xaa", true},  // KELVIN SIGN
      {"\xe2\x84\xaa", "K", true},
      {"s", "\xc5\xbf", true},                           // LONG S
      {"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89", true},  // été / ÉTÉ
      {"\xcf\x82", "\xce\xa3", true},                    // final sigma / capital sigma
      {"stra\xc3\x9f"
       "e",
       "STRASSE", false},  // no multi-character folding
      {"\xff", "\xff", true},
      {"\xff", "\xfe", false},
      {"\xff", "\xef\xbf\xbd", false},  // a bad byte is not U+FFFD
      {"\xe2\x82", "\xe2\x82\xac", false},
      {"a\xc3", "A\xc3", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::equalFold(c.a, c.b), c.equal)
        << testing::PrintToString(std::string(c.a)) << " vs "
        << testing::PrintToString(std::string(c.b));
    // The swapped call checks that the order of the arguments makes no difference.
    EXPECT_EQ(json::equalFold(c.b, c.a), c.equal);
  }
}

TEST(JsonBind, MatchField) {
  // "Name" stands before "name" so that index order and exactness disagree: a search that took the
  // first case-insensitive hit would return 0 for "name" instead of 1.
  const std::vector<std::string_view> keys = {"Name", "name", "link"};
  struct Case {
    std::string_view member;
    // Index into keys, or -1 when nothing matches.
    int field;
  };
  const Case cases[] = {
      {"name", 1},               // exact match beats an earlier case-insensitive one
      {"Name", 0}, {"NAME", 0},  // otherwise the first case-insensitive match
      {"LINK", 2}, {"lin\xe2\x84\xaa", 2},
      {"nam", -1}, {"", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::detail::matchField(keys, c.member), c.field) << c.member;
  }
}

TEST(JsonBind, MemberNameMatching) {
  struct Case {
    std::string_view doc;
    std::string_view name;
    std::string_view link;
  };
  // An exact name wins whether it comes before or after a folded one. Among equals the later one
  // counts, except that null changes nothing, so "kept" survives. The row spelled with a long s
  // does reach the field small, which is why its value is a number; a string there would be a type
  // error. Members that match no field are skipped, whatever they contain.
  const Case cases[] = {
      {R"({"NAME":"a"})", "a", ""},
      {R"({"name":"exact","Name":"folded"})", "exact", ""},
      {R"({"Name":"folded","name":"exact"})", "exact", ""},
      {R"({"NAME":"one","Name":"two"})", "two", ""},  // no exact one: the later wins
      {R"({"name":"one","name":"two"})", "two", ""},
      {"{\"lin\xe2\x84\xaa\":\"kelvin\"}", "", "kelvin"},
      {"{\"\xc5\xbf"
       "mall\":0, \"link\":\"l\"}",
       "", "l"},
      {"{\"n\xff"
       "me\":\"bad byte\"}",
       "", ""},
      {R"({"name":"kept","name":null,"other":1,"inner2":{"x":[1]}})", "kept", ""},
  };
  for (const auto& c : cases) {
    Config cfg;
    auto r = json::decode(c.doc, cfg);
    ASSERT_TRUE(r.ok()) << c.doc << ": " << r.error().message();
    EXPECT_EQ(cfg.name, c.name) << c.doc;
    EXPECT_EQ(cfg.link, c.link) << c.doc;
  }
}

TEST(JsonBind, ValuesAndNull) {
  // These members are filled beforehand so that null can be seen to leave them alone: name and
  // tags must come out unchanged, while note is overwritten.
  Config cfg;
  cfg.name = "before";
  cfg.note = "old";
  cfg.tags = {"t"};
  // Both integers sit at the edge of their type and must not pass through a double, where
  // 18446744073709551615 would round up to 18446744073709551616. Within inner, "n" is an exact
  // match, so its 6 is used and not the 5 under "N".
  auto r = json::decode(R"({"name":null,"max_storage_bytes":-9223372036854775808,
      "count":18446744073709551615,"ratio":-0.125,"small":0.1,"enabled":true,
      "inner":{"N":5,"n":6},"tags":null,"limits":{"z":1},"note":"new","extra":[{}]})",
                        cfg);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(cfg.name, "before");
  EXPECT_EQ(cfg.max_storage_bytes, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(cfg.count, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(cfg.ratio, -0.125);
  // Compared with 0.1f because small is a float; the double 0.1 is a different number and would
  // not be equal.
  EXPECT_EQ(cfg.small, 0.1f);
  EXPECT_TRUE(cfg.enabled);
  EXPECT_EQ(cfg.inner.n, 6);
  EXPECT_EQ(cfg.tags, std::vector<std::string>{"t"});
  EXPECT_EQ(cfg.limits, (std::map<std::string, std::int64_t>{{"z", 1}}));
  EXPECT_EQ(cfg.note, "new");

  // A null document leaves everything as it is.
  ASSERT_TRUE(json::decode(" null ", cfg).ok());
  EXPECT_EQ(cfg.note, "new");
}

TEST(JsonBind, NumberConversions) {
  struct Case {
    std::string_view literal;
    // In each of these columns, nullopt means that the conversion must fail.
    std::optional<std::int64_t> asInt;
    std::optional<std::uint64_t> asUint;
    std::optional<double> asDouble;
    std::optional<float> asFloat;
  };
  // Integers are accepted only from literals without a fraction or exponent, so 1.0 and 1e3 are
  // refused although their values are whole. "-0" is a valid signed zero but is refused for
  // unsigned. Range is judged by the target type: 1e39 fits a double but not a float, whose
  // largest value is about 3.4e38. The last three rows are not JSON numbers at all.
  const Case cases[] = {
      {"0", 0, 0u, 0.0, 0.0f},
      {"-0", 0, std::nullopt, -0.0, -0.0f},
      {"42", 42, 42u, 42.0, 42.0f},
      {"-1", -1, std::nullopt, -1.0, -1.0f},
      {"9223372036854775807", INT64_MAX, 9223372036854775807u, 9223372036854775807.0,
       9223372036854775807.0f},
      {"9223372036854775808", std::nullopt, 9223372036854775808u, 9223372036854775808.0,
       9223372036854775808.0f},
      {"-9223372036854775809", std::nullopt, std::nullopt, -9223372036854775809.0,
       -9223372036854775809.0f},
      {"18446744073709551616", std::nullopt, std::nullopt, 18446744073709551616.0,
       18446744073709551616.0f},
      {"1.5", std::nullopt, std::nullopt, 1.5, 1.5f},
      {"1.0", std::nullopt, std::nullopt, 1.0, 1.0f},
      {"1e3", std::nullopt, std::nullopt, 1000.0, 1000.0f},
      {"0.1", std::nullopt, std::nullopt, 0.1, 0.1f},
      {"3.4028235e38", std::nullopt, std::nullopt, 3.4028235e38, 3.4028235e38f},
      {"1e39", std::nullopt, std::nullopt, 1e39, std::nullopt},
      {"1e400", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"-1e400", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      // Too small to represent rounds to zero; that is not out of range.
      {"1e-400", std::nullopt, std::nullopt, 0.0, 0.0f},
      {"-0.00001e-320", std::nullopt, std::nullopt, -0.0, -0.0f},
      {"nan", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"+1", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.literal));
    // Builds the value by hand, without the parser, so even "nan" and an empty text arrive as
    // numbers. Refusing them is then up to the read functions.
    const json::Value v = json::Value::number(std::string(c.literal));
    // 99 marks an untouched target and equals no value in the table. A failed read must leave it
    // in place, which is what value_or(99) checks after each call.
    std::int64_t i = 99;
    EXPECT_EQ(json::detail::readInt(v, i, "R.f").ok(), c.asInt.has_value());
    EXPECT_EQ(i, c.asInt.value_or(99));
    std::uint64_t u = 99;
    EXPECT_EQ(json::detail::readUint(v, u, "R.f").ok(), c.asUint.has_value());
    EXPECT_EQ(u, c.asUint.value_or(99));
    double d = 99;
    EXPECT_EQ(json::detail::readDouble(v, d, "R.f").ok(), c.asDouble.has_value());
    EXPECT_EQ(d, c.asDouble.value_or(99));
    // Negative zero compares equal to zero, so the sign needs its own check; without it, losing
    // the minus of "-0" would go unnoticed.
    EXPECT_EQ(std::signbit(d), std::signbit(c.asDouble.value_or(99)));
    float f = 99;
    EXPECT_EQ(json::detail::readFloat(v, f, "R.f").ok(), c.asFloat.has_value());
    EXPECT_EQ(f, c.asFloat.value_or(99));
  }
  // Only numbers convert.
  std::int64_t i = 0;
  EXPECT_FALSE(json::detail::readInt(json::Value::fromString("1"), i, "R.f").ok());
}

TEST(JsonBind, TypeErrors) {
  struct Case {
    std::string_view doc;
    std::string_view message;
  };
  // Numbers are quoted as they were written, such as 1e3, while other values are named by kind
  // alone. The type is that of the value being filled: for tags it is the element's string and not
  // the list, and for note it is the type inside the optional. A mismatch at the top has no field
  // and says "into value of type Config". Syntax errors come through without the "json:" prefix.
  const Case cases[] = {
      {R"({"max_storage_bytes":"1"})",
       "json: cannot unmarshal string into field Config.max_storage_bytes of type int64"},
      {R"({"max_storage_bytes":1.5})",
       "json: cannot unmarshal number 1.5 into field Config.max_storage_bytes of type int64"},
      {R"({"max_storage_bytes":1e3})",
       "json: cannot unmarshal number 1e3 into field Config.max_storage_bytes of type int64"},
      {R"({"count":-1})",
       "json: cannot unmarshal number -1 into field Config.count of type uint64"},
      {R"({"ratio":1e400})",
       "json: cannot unmarshal number 1e400 into field Config.ratio of type float64"},
      {R"({"small":1e39})",
       "json: cannot unmarshal number 1e39 into field Config.small of type float32"},
      {R"({"enabled":1})",
       "json: cannot unmarshal number 1 into field Config.enabled of type bool"},
      {R"({"name":true})", "json: cannot unmarshal bool into field Config.name of type string"},
      {R"({"note":{}})", "json: cannot unmarshal object into field Config.note of type string"},
      {R"({"inner":[]})", "json: cannot unmarshal array into field Config.inner of type Inner"},
      {R"({"inner":{"n":"x"}})", "json: cannot unmarshal string into field Inner.n of type int64"},
      {R"({"tags":[1]})", "json: cannot unmarshal number 1 into field Config.tags of type string"},
      {"[]", "json: cannot unmarshal array into value of type Config"},
      {R"("x")", "json: cannot unmarshal string into value of type Config"},
      {"{", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    // A new record for each row, so nothing set by one document carries over to the next.
    Config cfg;
    auto r = json::decode(c.doc, cfg);
    ASSERT_FALSE(r.ok()) << c.doc;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(JsonBind, RoundTrip) {
  // Starts from the sample and puts in harder values: characters that need escaping, a fraction
  // that needs many digits, and a float written with an exponent. The floating values are later
  // compared exactly, because the shortest text still has to read back as the same number.
  Config c = sampleConfig();
  c.name = "\xe2\x80\xa8 \"q\" \\ \x01 caf\xc3\xa9";
  c.ratio = 1.0 / 3;
  c.small = 1e-7f;
  c.tags = {"a", "", "<b>"};
  c.note = "n";
  for (auto style : {json::Style::Compact, json::Style::Indented}) {
    auto text = json::encode(c, style);
    ASSERT_TRUE(text.ok());
    // Created anew for each style, so a member that one style failed to write cannot be hidden by
    // the value left from the other.
    Config back;
    ASSERT_TRUE(json::decode(*text, back).ok()) << *text;
    EXPECT_EQ(back.name, c.name);
    EXPECT_EQ(back.max_storage_bytes, c.max_storage_bytes);
    EXPECT_EQ(back.count, c.count);
    EXPECT_EQ(back.ratio, c.ratio);
    EXPECT_EQ(back.small, c.small);
    EXPECT_EQ(back.enabled, c.enabled);
    EXPECT_EQ(back.inner.n, c.inner.n);
    EXPECT_EQ(back.tags, c.tags);
    EXPECT_EQ(back.limits, c.limits);
    EXPECT_EQ(back.note, c.note);
    // Encoding the result again covers the whole record, including link, which has no check of its
    // own above.
    EXPECT_EQ(*json::encode(back, style), *text);
  }
  Config first;
  // The text after the first value is ignored here; a whole-document decode would stop at it with
  // an error.
  ASSERT_TRUE(json::decodeFirst(R"({"inner":{"n":3}} and more)", first).ok());
  EXPECT_EQ(first.inner.n, 3);
}

// ---------------------------------------------------------------------------
// Decoding straight from the text

// decodeStreamed must give exactly what decode gives: the same record on
// success, the same message on failure, whatever the input.
TEST(JsonStream, DecodesLikeDecode) {
  auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + "1" + std::string(depth, ']');
  };
  // Expected results are not listed, since decode supplies them for each document. In the last two
  // entries the outer object counts as one level, so nested(9999) lands exactly on the limit of
  // 10000 and nested(10000) goes one past it.
  std::vector<std::string> docs = {
      // Syntax errors win over type errors that come before them.
      R"({"name":5,"x":[1 2]})",
      R"({"name":5,)",
      R"({"tags":["a",]})",
      R"({"inner":{"n":"x"}} x)",
      "\"\xff\"",
      // Names matched without regard to case; an exact name wins wherever it
      // stands, also when it is null, and a folded member it overrides is not
      // read at all (so its wrong type is no error).
      R"({"NAME":"a"})",
      R"({"NAME":5})",
      R"({"NAME":5,"name":"exact"})",
      R"({"name":"exact","NAME":5})",
      R"({"NAME":"folded","name":null})",
      R"({"Inner":{"N":"x"},"inner":{"n":2}})",
      R"({"Inner":{"n":7},"INNER":{"N":8}})",
      R"({"inner":{"N":1,"n":null}})",
      R"({"TAGS":["x"],"tags":null,"Tags":[1]})",
      // Later members win; null leaves the value as it was.
      R"({"name":"one","name":"two","name":null})",
      R"({"tags":["a"],"tags":["b",null,"c"]})",
      R"({"tags":[null]})",
      R"({"limits":{"a":1,"b":null},"note":"n","ratio":0.5,"small":1e-3,"count":7})",
      R"({"extra":[{"name":"inner ones are not ours"}],"name":"top"})",
      "{\"lin\xe2\x84\xaa\":\"kelvin\",\"n\377me\":\"bad byte\"}",
      "{\"name\":\"caf\\u00e9 \\ud83d\\ude00 \\ud800 \xff\"}",
      " null ",
      "{}",
      // Wrong kinds everywhere.
      R"({"inner":[]})",
      R"({"inner":5})",
      R"({"tags":{}})",
      R"({"tags":"a"})",
      R"({"tags":[[]]})",
      R"({"limits":[1]})",
      R"({"max_storage_bytes":-0.0})",
      R"({"count":-1})",
      R"({"enabled":"true"})",
      R"({"note":{}})",
      "[]",
      "\"x\"",
      "12",
      "true",
      // Nesting at and past the limit, in a member nobody reads.
      "{\"deep\":" + nested(9999) + ",\"name\":\"after\"}",
      "{\"deep\":" + nested(10000) + ",\"name\":\"after\"}",
  };
  for (const auto& c : {R"({"max_storage_bytes":"1"})", R"({"small":1e39})", R"({"ratio":1e400})",
                        "", "{", "[", R"({"a")", R"({"a":1,})", "1 2", "\xef\xbb\xbf{}"}) {
    docs.emplace_back(c);
  }
  for (const auto& doc : docs) {
    // Cut to 80 characters because the deeply nested documents run to about 20000.
    SCOPED_TRACE(testing::PrintToString(doc.substr(0, 80)));
    // Both records start out equal and already filled, so any difference in how null, a missing
    // member or a repeated one treats old contents shows up in the comparison.
    Config viaTree = sampleConfig();
    Config viaStream = sampleConfig();
    narv::Result<void> tree, stream;
    runOnSmallStack([&] {
      tree = json::decode(doc, viaTree);
      stream = json::decodeStreamed(doc, viaStream);
    });
    // The streamed message is evaluated only when the two outcomes differ, and then exactly one of
    // them has failed. The condition picks that one, so error() is not called on a success.
    ASSERT_EQ(stream.ok(), tree.ok()) << (tree.ok() ? stream : tree).error().message();
    if (!tree.ok()) {
      EXPECT_EQ(stream.error().message(), tree.error().message());
      // When both fail, the records are not compared, so how far each one was filled by then is
      // left open.
      continue;
    }
    // Config has no operator==, so the records are compared through their encoded text. A field
    // added to jsonRecord() is then covered without a change here.
    EXPECT_EQ(*json::encode(viaStream), *json::encode(viaTree));
  }
}

// validate() checks as parse() does but keeps nothing of what it reads.
TEST(JsonStream, ValidateMatchesParse) {
  // The first two documents are valid, the second with trailing whitespace; the others fail in
  // different places, from a trailing comma to no input at all.
  for (const std::string doc : {"[1,2,{\"a\":[]}]", "{\"a\":\"\\u0041\"} ", "[1,]", "{\"a\" 1}",
                                "\"abc", "nul", "1 x", ""}) {
    auto parsed = json::parse(doc);
    auto checked = json::validate(doc);
    ASSERT_EQ(checked.ok(), parsed.ok()) << doc;
    if (!parsed.ok()) {
      EXPECT_EQ(checked.error().message(), parsed.error().message()) << doc;
    }
  }
}

// A Cursor started anywhere in any text stays inside it and always ends.
TEST(JsonStream, CursorOnArbitraryTextEnds) {
  // Broken on purpose: cut off inside an escape, closed without being opened, or made of
  // separators alone.
  const std::string texts[] = {
      "{\"a\":[1,{\"b\":\"\\", "]]]}}}", "[\"\\\"]", "{\"k\"", ":::,,,", "[1 2 3", "{\"a\":tru"};
  for (const auto& text : texts) {
    // The end position is included, so a cursor is also started where no byte is left to read.
    for (std::size_t at = 0; at <= text.size(); ++at) {
      json::Cursor c(text, at);
      std::string name;
      // Called whatever stands at this position, so it often meets no bracket. The walk that
      // follows must cope with that.
      c.enterContainer();
      for (int steps = 0; c.nextMember(name) && steps < 100; ++steps) c.skip();
      // A cursor moves as it reads, so each way of walking the text gets a new one from the same
      // position.
      json::Cursor d(text, at);
      d.enterContainer();
      for (int steps = 0; d.nextItem() && steps < 100; ++steps) d.scalar();
      json::Cursor e(text, at);
      e.tree();
      // An offset equal to the size means that the whole text was consumed; anything larger would
      // lie outside it.
      EXPECT_LE(e.offset(), text.size());
      Config cfg;
      // The outcome is dropped because most of these positions hold no valid document and either
      // result is acceptable. What counts is that the call returns.
      json::Cursor f(text, at);
      (void)json::readStream(f, cfg, "");
    }
  }
}

}  // namespace
