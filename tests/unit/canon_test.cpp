#include "canon/canon.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace {

namespace canon = narv::canon;
namespace json = narv::json;
using canon::Value;
using namespace std::string_view_literals;

std::string canonical(const Value& v) {
  auto r = canon::JSON(v);
  if (!r) return "error: " + r.error().message();
  return *r;
}

// A record whose members the codec writes in table order, not sorted.
struct Sample {
  std::string zeta = "z";
  std::uint64_t big = 0;
  std::string text;
  std::optional<std::map<std::string, std::string>> labels;
  std::optional<std::vector<std::string>> tags;
  std::map<std::string, std::int64_t> counts;
  static const json::Record<Sample>& jsonRecord();
};
const json::Record<Sample>& Sample::jsonRecord() {
  static const json::Record<Sample> r{"Sample",
                                      {
                                          json::field("zeta", &Sample::zeta),
                                          json::field("big", &Sample::big),
                                          json::field("text", &Sample::text),
                                          json::field("labels", &Sample::labels),
                                          json::field("tags", &Sample::tags),
                                          json::field("counts", &Sample::counts),
                                      }};
  return r;
}

struct DoubleBox {
  double v = 0;
  static const json::Record<DoubleBox>& jsonRecord();
};
const json::Record<DoubleBox>& DoubleBox::jsonRecord() {
  static const json::Record<DoubleBox> r{"DoubleBox", {json::field("v", &DoubleBox::v)}};
  return r;
}

struct FloatBox {
  float v = 0;
  static const json::Record<FloatBox>& jsonRecord();
};
const json::Record<FloatBox>& FloatBox::jsonRecord() {
  static const json::Record<FloatBox> r{"FloatBox", {json::field("v", &FloatBox::v)}};
  return r;
}

// A record holding canonical values, as the wallet does.
struct Holder {
  std::string name;
  canon::Map profile;
  static const json::Record<Holder>& jsonRecord();
};
const json::Record<Holder>& Holder::jsonRecord() {
  static const json::Record<Holder> r{"Holder",
                                      {
                                          json::field("name", &Holder::name),
                                          json::field("profile", &Holder::profile),
                                      }};
  return r;
}

TEST(Canon, WorkedExample) {
  const Value v(canon::Map{
      {"name", Value("A<B & \"C\"")},
      {"count", Value(3)},
      {"ratio", Value(0.25)},
      {"tiny", Value(1e-7)},
      {"big", Value(1e21)},
      {"ok", Value(true)},
      {"none", Value()},
      {"tags", Value(canon::StringList{"x", "y"})},
      {"nested", Value(canon::StringMap{{"b", "2"}, {"a", "1"}})},
      {"list", Value(canon::List{Value(std::int64_t{-5}), Value("line\nfeed")})},
  });
  EXPECT_EQ(canonical(v),
            R"({"big":1e+21,"count":3,"list":[-5,"line\nfeed"],"name":"A\u003cB \u0026 \"C\"",)"
            R"("nested":{"a":"1","b":"2"},"none":null,"ok":true,"ratio":0.25,"tags":["x","y"],)"
            R"("tiny":1e-7})");
}

TEST(Canon, KeyOrderIsRawByteOrder) {
  struct Case {
    std::vector<std::string> keys;
    std::string_view out;
  };
  const Case cases[] = {
      {{"B", "a", "A", "b"}, R"({"A":0,"B":0,"a":0,"b":0})"},
      // U+00E9 starts with byte 0xC3, after every ASCII byte.
      {{"\xc3\xa9t\xc3\xa9", "zoo"}, "{\"zoo\":0,\"\xc3\xa9t\xc3\xa9\":0}"},
      {{"ab", "a"}, R"({"a":0,"ab":0})"},
      // Sorted by the raw "<" (0x3C), not by its escaped form.
      {{"=", "<", ";"}, R"({";":0,"\u003c":0,"=":0})"},
      {{"b\x7f", "b\t", "b"}, "{\"b\":0,\"b\\t\":0,\"b\x7f\":0}"},
  };
  for (const auto& c : cases) {
    canon::Map values;
    canon::StringMap strings;
    for (const auto& k : c.keys) {
      values.emplace(k, Value(0));
      strings.emplace(k, "0");
    }
    EXPECT_EQ(canonical(Value(values)), c.out);
    std::string quotedZeros(c.out);
    for (std::size_t pos; (pos = quotedZeros.find(":0")) != std::string::npos;) {
      quotedZeros.replace(pos, 2, ":\"0\"");
    }
    EXPECT_EQ(canonical(Value(strings)), quotedZeros);
  }
}

TEST(Canon, Strings) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"\t\n\x01\x7f", "\"\\t\\n\\u0001\x7f\""},
      {"\b\f\r\\\"", R"("\b\f\r\\\"")"},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xff", R"("\ufffd")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"\0"sv, R"("\u0000")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical(Value(c.in)), c.out);
    std::string listed(1, '[');
    listed.append(c.out).push_back(']');
    EXPECT_EQ(canonical(Value(canon::StringList{std::string(c.in)})), listed);
  }
}

TEST(Canon, Scalars) {
  struct Case {
    Value v;
    Value::Kind kind;
    std::string_view out;
  };
  const Case cases[] = {
      {Value(), Value::Kind::Null, "null"},
      {Value(nullptr), Value::Kind::Null, "null"},
      {Value(false), Value::Kind::Bool, "false"},
      {Value(std::int8_t{-128}), Value::Kind::Int8, "-128"},
      {Value(std::int16_t{-32768}), Value::Kind::Int16, "-32768"},
      {Value(std::int32_t{-7}), Value::Kind::Int32, "-7"},
      {Value(std::numeric_limits<std::int64_t>::min()), Value::Kind::Int64, "-9223372036854775808"},
      {Value(static_cast<long long>(-1)), Value::Kind::Int64, "-1"},
      {Value(std::uint8_t{255}), Value::Kind::Uint8, "255"},
      {Value(std::uint16_t{65535}), Value::Kind::Uint16, "65535"},
      {Value(std::uint32_t{4294967295U}), Value::Kind::Uint32, "4294967295"},
      {Value(std::numeric_limits<std::uint64_t>::max()), Value::Kind::Uint64,
       "18446744073709551615"},
      {Value(0.5), Value::Kind::Float64, "0.5"},
      {Value(0.5f), Value::Kind::Float32, "0.5"},
      {Value::numberText("1.50E+03"), Value::Kind::NumberText, "1.50E+03"},
      {Value::numberText("not a number"), Value::Kind::NumberText, "not a number"},
      {Value("1"), Value::Kind::String, R"("1")"},
      {Value::absentMap(), Value::Kind::AbsentMap, "{}"},
      {Value::absentStringMap(), Value::Kind::AbsentStringMap, "{}"},
      {Value::absentStringList(), Value::Kind::AbsentStringList, "[]"},
      {Value::absentList(), Value::Kind::AbsentList, "[]"},
      {Value(canon::Map{}), Value::Kind::Map, "{}"},
      {Value(canon::List{}), Value::Kind::List, "[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.kind(), c.kind) << c.out;
    EXPECT_EQ(canonical(c.v), c.out);
  }
}

TEST(Canon, FloatsDirectAndInRecords) {
  struct Case {
    double v;
    std::string_view out;
  };
  const Case doubles[] = {
      {0.25, "0.25"},
      {100, "100"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {3e-7, "3e-7"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {-2.5, "-2.5"},
  };
  for (const auto& c : doubles) {
    EXPECT_EQ(canonical(Value(c.v)), c.out);
    EXPECT_EQ(canonical(Value::record(DoubleBox{c.v})), "{\"v\":" + std::string(c.out) + "}");
  }
  EXPECT_EQ(canonical(Value(0.1f)), "0.1");
  EXPECT_EQ(canonical(Value::record(FloatBox{0.1f})), R"({"v":0.1})");
  EXPECT_EQ(canonical(Value(1e-7f)), "1e-7");
}

TEST(Canon, NonFiniteFloatsAreErrors) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Value v;
    std::string_view message;
  };
  const Case cases[] = {
      {Value(nan), "json: unsupported value: NaN"},
      {Value(inf), "json: unsupported value: +Inf"},
      {Value(-inf), "json: unsupported value: -Inf"},
      {Value(std::numeric_limits<float>::infinity()), "json: unsupported value: +Inf"},
      {Value::record(DoubleBox{nan}), "json: unsupported value: NaN"},
      {Value::record(DoubleBox{-inf}), "json: unsupported value: -Inf"},
      {Value::record(FloatBox{std::numeric_limits<float>::infinity()}),
       "json: unsupported value: +Inf"},
      {Value(canon::List{Value(1), Value(canon::Map{{"x", Value(nan)}})}),
       "json: unsupported value: NaN"},
  };
  for (const auto& c : cases) {
    auto r = canon::JSON(c.v);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(Canon, WriteStopsAtTheFirstError) {
  const Value v(canon::Map{
      {"a", Value(1)},
      {"b", Value(std::numeric_limits<double>::quiet_NaN())},
      {"c", Value(-std::numeric_limits<double>::infinity())},
  });
  std::string buf = "prefix";
  auto r = canon::write(buf, v);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "json: unsupported value: NaN");
  EXPECT_EQ(buf.find("\"c\""), std::string::npos) << buf;
  EXPECT_EQ(buf.rfind("prefix{\"a\":1", 0), 0U) << buf;
}

TEST(Canon, RecordsAreReencodedSorted) {
  Sample s;
  s.big = std::numeric_limits<std::uint64_t>::max();
  s.text = "\xff<";
  s.counts = {{"b", 2}, {"a", -1}};
  // The codec writes \ufffd for the invalid byte; reading it back gives the
  // character itself, which is then written raw.
  EXPECT_EQ(canonical(Value::record(s)),
            "{\"big\":18446744073709551615,\"counts\":{\"a\":-1,\"b\":2},\"labels\":null,"
            "\"tags\":null,\"text\":\"\xef\xbf\xbd\\u003c\",\"zeta\":\"z\"}");
  EXPECT_EQ(canonical(Value("\xff")), R"("\ufffd")");

  s.labels = std::map<std::string, std::string>{};
  s.tags = std::vector<std::string>{"t"};
  EXPECT_EQ(canonical(Value::record(s)),
            "{\"big\":18446744073709551615,\"counts\":{\"a\":-1,\"b\":2},\"labels\":{},"
            "\"tags\":[\"t\"],\"text\":\"\xef\xbf\xbd\\u003c\",\"zeta\":\"z\"}");

  // Records nest inside maps and lists and are themselves any encodable value.
  const Value nested(canon::Map{
      {"r", Value::record(DoubleBox{2})},
      {"l", Value(canon::List{Value::record(std::vector<std::int64_t>{3, 1})})},
      {"j", Value::record(*json::parse(R"({"y":1,"x":[true,null,"s",1.0e0]})"))},
  });
  EXPECT_EQ(canonical(nested),
            R"({"j":{"x":[true,null,"s",1.0e0],"y":1},"l":[[3,1]],"r":{"v":2}})");
}

TEST(Canon, AbsentContainersDirectlyAndInRecords) {
  const Value direct(canon::Map{
      {"m", Value::absentMap()},
      {"sm", Value::absentStringMap()},
      {"sl", Value::absentStringList()},
      {"l", Value::absentList()},
      {"inList", Value(canon::List{Value::absentMap(), Value::absentList()})},
  });
  EXPECT_EQ(canonical(direct), R"({"inList":[{},[]],"l":[],"m":{},"sl":[],"sm":{}})");

  Sample s;  // labels and tags are absent
  auto generic = Value::fromJson(*json::parse(*canon::JSON(Value::record(s))));
  EXPECT_TRUE(generic.map().at("labels").isNull());
  EXPECT_TRUE(generic.map().at("tags").isNull());
}

TEST(Canon, GenericFormOfDecodedJson) {
  auto parsed = json::parse(R"({"b":[1,{"d":2.50,"c":"x"}],"a":null,"a":false,"e":-0})");
  ASSERT_TRUE(parsed.ok());
  const Value v = Value::fromJson(*parsed);
  ASSERT_EQ(v.kind(), Value::Kind::Map);
  EXPECT_EQ(v.map().at("a").kind(), Value::Kind::Bool);  // the later duplicate wins
  EXPECT_EQ(v.map().at("e").kind(), Value::Kind::NumberText);
  EXPECT_EQ(v.map().at("b").kind(), Value::Kind::List);
  EXPECT_EQ(canonical(v), R"({"a":false,"b":[1,{"c":"x","d":2.50}],"e":-0})");
}

TEST(Canon, CanonicalValuesInsideCodecRecords) {
  Holder h;
  h.name = "n";
  h.profile = {{"z", Value(1)}, {"a", Value(canon::StringList{"s"})}, {"m", Value::absentMap()}};
  auto encoded = json::encode(h);
  ASSERT_TRUE(encoded.ok());
  EXPECT_EQ(*encoded, R"({"name":"n","profile":{"a":["s"],"m":{},"z":1}})");

  Holder back;
  ASSERT_TRUE(json::decode(*encoded, back).ok());
  EXPECT_EQ(canonical(Value(back.profile)), canonical(Value(h.profile)));
  EXPECT_EQ(back.profile.at("z").kind(), Value::Kind::NumberText);

  h.profile = {{"bad", Value(std::numeric_limits<double>::infinity())}};
  auto failed = json::encode(h);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "json: unsupported value: +Inf");
  h.profile = {{"bad", Value::record(DoubleBox{-std::numeric_limits<double>::infinity()})}};
  failed = json::encode(h);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "json: unsupported value: -Inf");
}

}  // namespace
