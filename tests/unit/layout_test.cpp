#include "shards/layout.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "test_platform.h"

namespace narv::shards {
namespace {

using namespace std::string_view_literals;

struct Case {
  std::string_view name;
  bool safe;
};

TEST(IsSafePathElement, Table) {
  const Case cases[] = {
      // Ordinary ids.
      {"narv-primorn-grok1-314b", true},
      {"000001-0123456789abcdef.narvshard", true},
      {"a", true},
      {"ck.v2", true},
      {".hidden", true},
      {"...x", true},
      {"x.", true},  // not a device; Windows drops the dot, still one element
      {" ck", true},
      {"check point", true},
      {"Prüfpunkt-Ω", true},
      {"\xff\xfe", true},  // bytes, not text, are judged here
      // Steps in place or up, and what Windows turns into them.
      {"", false},
      {".", false},
      {"..", false},
      {"...", false},
      {". .", false},
      {" ", false},
      {".. ", false},
      // Separators of any platform, drive and stream colons, NUL.
      {"../../x", false},
      {"a/b", false},
      {"/x", false},
      {"x/", false},
      {"a\\b", false},
      {"..\\x", false},
      {"C:", false},
      {"C:x", false},
      {"file:stream", false},
      {"a\0b"sv, false},
      {"\0"sv, false},
      // Device names, any case, with an extension, trailing dots or spaces.
      {"CON", false},
      {"con", false},
      {"Con", false},
      {"PRN", false},
      {"aux", false},
      {"NUL", false},
      {"nul.json", false},
      {"CON.narvshard", false},
      {"con.tar.gz", false},
      {"CON.", false},
      {"CON..", false},
      {"CON ", false},
      {"con .x", false},
      {"NUL  . ", false},
      {"conin$", false},
      {"CONOUT$.txt", false},
      {"COM1", false},
      {"com9.json", false},
      {"LPT1", false},
      {"lpt9 ", false},
      {"COM\xC2\xB9", false},
      {"lpt\xC2\xB3.x", false},
      // Near misses that are ordinary names.
      {"CONX", true},
      {"CON-1", true},
      {"XCON", true},
      {" CON", true},
      {"CO", true},
      {"COM", true},
      {"COM0", true},
      {"COM10", true},
      {"LPT", true},
      {"LPTA", true},
      {"COM\xC2\xB4", true},
      {"CONIN", true},
      {"NULL", true},
      {"auxiliary.json", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isSafePathElement(c.name), c.safe) << '"' << std::string(c.name) << '"';
  }
}

TEST(ShardLayout, PathsAndShardFileNames) {
  // Joined with the system's separator, as every path the program builds.
  EXPECT_EQ(shardRoot("/d"), testing::nativePath("/d/shards"));
  EXPECT_EQ(checkpointDir("/d", "ckpt-1"), testing::nativePath("/d/shards/ckpt-1"));
  EXPECT_EQ(shardFileName("s-0"), "s-0.narvshard");
  struct Case {
    std::string_view name;
    bool shard;
  } cases[] = {
      {"a.narvshard", true},          {".narvshard", true}, {"A.NarvShard", true},
      {"a.narvshard.partial", false}, {"narvshard", false}, {"a.narvshar", false},
      {"a.narvshard ", false},        {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isShardFileName(c.name), c.shard) << std::string(c.name);
}

}  // namespace
}  // namespace narv::shards
