/*
 * Pins down, in tables of inputs and expected results, how the path of a shard URL becomes a file
 * path below a data directory. The text is first cleaned lexically by Windows rules, then the
 * cleaned form is judged, and what passes is joined under the shards directory. The first two
 * tests check those stages alone, the third checks the whole conversion, and the last checks a
 * separate search for dot-dot segments. Rows share no state, and a mismatch prints its input.
 */
#include "web/shard_path.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_platform.h"

namespace narv::web {
namespace {

// Both slashes separate segments and come out as backslashes. In "a/../../b" the first ".."
// cancels "a" and the second has nothing left to cancel, so it stays: "..\b". In a rooted path
// such as "/../../x" the surplus ".." segments are dropped instead, giving "\x".
TEST(ShardPath, WindowsClean) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"x.narvshard", "x.narvshard"},
      {"a\\..\\x.narvshard", "x.narvshard"},
      {"a/../x.narvshard", "x.narvshard"},
      {"..\\config.json", "..\\config.json"},
      {"../../x", "..\\..\\x"},
      {"a/../../b", "..\\b"},
      {"a/../..", ".."},
      {"\\..\\x", "\\x"},
      {"/../../x", "\\x"},
      {"/", "\\"},
      {"a//b/", "a\\b"},
      {"a\\\\b\\", "a\\b"},
      {"a/b\\c", "a\\b\\c"},
      {"./a/./b/.", "a\\b"},
      {"a\\b\\..\\..\\c", "c"},
      {"..hidden", "..hidden"},
      {"a\\...", "a\\..."},
      {"a.b..\\c", "a.b..\\c"},
      // Volume names stay.
      {"C:\\x", "C:\\x"},
      {"C:/x/../y", "C:\\y"},
      {"C:\\..\\x", "C:\\x"},
      {"c:..\\x", "c:..\\x"},
      {"C:", "C:."},
      {"\\\\server\\share\\..\\x", "\\\\server\\share\\x"},
      {"//server/share/a//b", "\\\\server\\share\\a\\b"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"\\\\server\\share\\", "\\\\server\\share\\"},
      {"\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\b"},
      // Cleaning never produces a volume or device prefix of its own.
      {"a/../c:", ".\\c:"},
      {"a/../c:/x", ".\\c:\\x"},
      {"\\a\\..\\??\\c", "\\.\\??\\c"},
      // A separator before ":" is no drive letter.
      {"\\:", "\\:"},
      {"/./:", "\\:"},
      {"/:/../x", "\\x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windowsClean(c.in), c.want) << c.in;
    // A cleaned path cleans to itself.
    EXPECT_EQ(windowsClean(c.want), c.want) << c.want;
  }
}

// The inputs are already cleaned, so an escaping path can only show its ".." at the start. The
// rows refuse "." alone, a leading "..", even in "..hidden", and a colon in any position. Dots
// further in, as in "a\..b", are accepted.
TEST(ShardPath, RefusedShardPaths) {
  struct Case {
    const char* cleaned;
    bool refused;
  } cases[] = {
      {".", true},        {"..", true},        {"..\\config.json", true},
      {"..data", true},   {"..hidden", true},  {"C:\\x", true},
      {"a:b", true},      {"ckpt\\x:y", true}, {"x.narvshard", false},
      {"ckpt\\x", false}, {"\\x", false},      {".hidden", false},
      {"a..b", false},    {"a\\..b", false},   {"\\\\server\\share\\x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isRefusedShardPath(c.cleaned), c.refused) << c.cleaned;
}

// Backslashes in the URL separate segments on every platform. "a\..\..\x" cleans to "..\x" and is
// refused, while "\..\x" is rooted, cleans to "\x" and lands inside the shards directory.
TEST(ShardPath, ShardFilePath) {
  struct Case {
    const char* dataDir;
    const char* url;
    // nullopt means the URL must be refused, which differs from any returned path.
    std::optional<std::string> want;
  } cases[] = {
      {"/d", "/shards/ckpt/a.narvshard", "/d/shards/ckpt/a.narvshard"},
      {"/d", "/shards/a\\..\\x.narvshard", "/d/shards/x.narvshard"},
      {"/d", "/shards/ckpt\\a.narvshard", "/d/shards/ckpt/a.narvshard"},
      {"/d", "/shards/\\x", "/d/shards/x"},
      {"/d", "/shards/\\..\\x", "/d/shards/x"},
      {"/d", "/shards/x.narvshard.partial", "/d/shards/x.narvshard.partial"},
      {"/d", "/shards/\\\\server\\share\\x", "/d/shards/server/share/x"},
      {"/d", "/shards/\\\\.\\x", "/d/shards/x"},
      {"/d", "/shards/\\:\\..\\x", "/d/shards/x"},
      {"/d/", "/shards/x", "/d/shards/x"},
      {"/", "/shards/x", "/shards/x"},
      {"d/../e", "/shards/x", "e/shards/x"},
      {"./data", "/shards/ckpt/x", "data/shards/ckpt/x"},
      {"", "/shards/x", "shards/x"},
      {"", "/shards/ckpt/x", "shards/ckpt/x"},
      // Refused: the shards directory itself, anything outside it, volumes.
      {"/d", "/shards/", std::nullopt},
      {"/d", "/shards/..\\config.json", std::nullopt},
      {"/d", "/shards/..\\..\\etc\\passwd", std::nullopt},
      {"/d", "/shards/a\\..\\..\\x", std::nullopt},
      {"/d", "/shards/..hidden", std::nullopt},
      {"/d", "/shards/C:\\x", std::nullopt},
      {"/d", "/shards/ckpt\\x:y", std::nullopt},
      {"/d", "/shards/\\:", std::nullopt},
      {"/d", "/shards/\\.\\:", std::nullopt},
      {"/d", "/shards/\\", std::nullopt},
      {"/d", "/shards/\\\\", std::nullopt},
      {"", "/shards/", std::nullopt},
  };
  for (const auto& c : cases) {
    // Copied because the row is const; an expected refusal skips the separator conversion.
    auto want = c.want;
    if (want) want = testing::nativePath(*want);
    EXPECT_EQ(shardFilePath(c.dataDir, c.url), want) << c.dataDir << " " << c.url;
  }
}

// Only a whole ".." segment counts, bounded by either slash or the end of the string:
// "/shards/a\.." matches, "/shards/..x" and "/shards/..." do not.
TEST(ShardPath, ContainsDotDot) {
  struct Case {
    const char* path;
    bool want;
  } cases[] = {
      {"/shards/x", false},       {"/shards/..x", false},
      {"/shards/x..", false},     {"/shards/a..b/c", false},
      {"/shards/..", true},       {"/shards/a/../b", true},
      {"/shards/a\\..\\b", true}, {"/shards/a\\..", true},
      {"/shards/...", false},     {"\\..", true},
  };
  for (const auto& c : cases) EXPECT_EQ(containsDotDot(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace narv::web
