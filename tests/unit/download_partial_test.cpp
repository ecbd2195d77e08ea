// The .partial file of a shard download is always a new file: a link planted
// at its name (or a leftover) is replaced, never written through.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "coordination_server.h"
#include "crypto/sha256.h"
#include "json/json.h"
#include "shards/download.h"
#include "test_util.h"

namespace narv::shards {
namespace {

namespace fs = std::filesystem;
using narv::testing::CoordinationServer;
using narv::testing::TempDir;

std::string slurp(const std::string& p) {
  auto r = readFile(p);
  return r ? *r : "<missing>";
}

TEST(DownloadPartial, APlantedLinkIsNeverWrittenThrough) {
  if (!testing::kSymlinks) GTEST_SKIP() << testing::kNoPosixFiles;
  CoordinationServer server;
  ASSERT_FALSE(server.url().empty()) << server.problem();
  net::HttpClient client{std::chrono::seconds(30)};
  TempDir dir;
  TempDir elsewhere;
  const std::string victim = elsewhere / "unrelated.txt";
  ASSERT_TRUE(writeFile(victim, "unrelated", 0644));

  const std::string content = "the bytes of one shard\n";
  Shard shard;
  shard.id = "000000-abc";
  shard.size = static_cast<std::int64_t>(content.size());
  shard.sha256 = shaHex(content);
  const std::string path = dir / "000000-abc.narvshard";

  struct Case {
    const char* name;
    std::string body;
    bool stored;
  } cases[] = {
      {"a body that fails verification", "not the shard", false},
      {"the right body", content, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_symlink(victim, path + ".partial");
    std::string quoted;
    json::Writer w(quoted);
    w.string(c.body);
    server.override("/src/x", R"({"status":200,"contentType":"application/octet-stream","body":)" +
                                  quoted + "}");
    auto r = downloadShard(client, {server.url() + "/src/x"}, path, shard);
    EXPECT_EQ(r.ok(), c.stored);
    EXPECT_EQ(slurp(victim), "unrelated");
    EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".partial")));
    EXPECT_EQ(fs::exists(path), c.stored);
  }
  EXPECT_EQ(slurp(path), content);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

}  // namespace
}  // namespace narv::shards
