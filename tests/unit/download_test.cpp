#include "shards/download.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.h"
#include "coordination_server.h"
#include "crypto/sha256.h"
#include "json/json.h"
#include "test_util.h"

namespace narv::shards {
namespace {

namespace fs = std::filesystem;
using narv::testing::CoordinationServer;
using narv::testing::TempDir;

std::string bodyMode(const std::string& content, int status = 200) {
  std::string quoted;
  json::Writer w(quoted);
  w.string(content);
  return R"({"status":)" + std::to_string(status) + R"(,"body":)" + quoted +
         R"(,"contentType":"application/octet-stream"})";
}

class DownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new CoordinationServer(); }
  static void TearDownTestSuite() { delete server_; }
  void SetUp() override {
    NARV_SKIP_WITHOUT_NODE(*server_);
    ASSERT_FALSE(server_->url().empty()) << server_->problem();
    server_->clearOverrides();
    server_->clearRequests();
    shard_.id = "000000-abc";
    shard_.size = static_cast<std::int64_t>(content_.size());
    shard_.sha256 = shaHex(content_);
    path_ = dir_ / "000000-abc.narvshard";
  }
  std::string source(const std::string& name) { return server_->url() + "/src/" + name; }
  std::string slurp(const std::string& p) {
    auto r = readFile(p);
    return r ? *r : "<missing>";
  }

  static CoordinationServer* server_;
  net::HttpClient client_{std::chrono::seconds(30)};
  TempDir dir_;
  const std::string content_ = "the bytes of one shard\n";
  Shard shard_;
  std::string path_;
};
CoordinationServer* DownloadTest::server_ = nullptr;

TEST_F(DownloadTest, StoresOnlyTheExactBytes) {
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {content_, true},
      {content_ + "x", false},                           // one byte more
      {content_.substr(0, content_.size() - 1), false},  // one byte fewer
      {std::string(content_.size(), 'z'), false},        // right length, wrong bytes
  };
  for (const auto& c : cases) {
    fs::remove(path_);
    server_->override("/src/a", bodyMode(c.body));
    auto r = downloadShard(client_, {source("a")}, path_, shard_);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(slurp(path_), content_);
      if (testing::kPosixModes) {
        EXPECT_EQ(testing::fileMode(path_), 0640u);
      }
      EXPECT_TRUE(verifyShardFile(path_, shard_).ok);
    } else {
      EXPECT_EQ(r.error().message(), "downloaded shard failed size/hash verification");
      EXPECT_FALSE(fs::exists(path_));
    }
    EXPECT_FALSE(fs::exists(path_ + ".partial"));
  }
}

TEST_F(DownloadTest, TriesSourcesInOrder) {
  // 404 first, then a good source: success, nothing reported.
  server_->override("/src/missing", R"({"status":404,"body":"{\"error\":\"no\"}"})");
  server_->override("/src/good", bodyMode(content_));
  ASSERT_TRUE(downloadShard(client_, {source("missing"), source("good")}, path_, shard_));

  // Wrong content, then an unreachable source: the last source's error.
  fs::remove(path_);
  server_->override("/src/bad", bodyMode("nope"));
  auto r = downloadShard(client_, {source("bad"), "http://127.0.0.1:1/x.narvshard"}, path_, shard_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("GET \"http://127.0.0.1:1/x.narvshard\": ", 0), 0u)
      << r.error().message();

  // Only refusals: the last status is reported.
  r = downloadShard(client_, {source("missing")}, path_, shard_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), source("missing") + " HTTP 404");

  EXPECT_EQ(downloadShard(client_, {}, path_, shard_).error().message(),
            "no shard source available");
}

// Source URLs come from manifests and relays: the errors that name them show
// no password and no line break.
TEST_F(DownloadTest, ErrorsShowSourcesSafely) {
  server_->override("/src/missing", R"({"status":404,"body":"{\"error\":\"no\"}"})");
  std::string withUser = source("missing");
  withUser.insert(withUser.find("127.0.0.1"), "relay:secret@");
  struct Case {
    std::string source;
    std::string wantPrefix;
  } cases[] = {
      {withUser, "http://***@" + source("missing").substr(7) + " HTTP 404"},
      {"http://relay:secret@127.0.0.1:1/x.narvshard",
       "GET \"http://***@127.0.0.1:1/x.narvshard\": "},
      {"http://127.0.0.1:1/x\n2026/01/01 00:00:00 forged",
       "GET \"http://127.0.0.1:1/x\\n2026/01/01 00:00:00 forged\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto r = downloadShard(client_, {c.source}, path_, shard_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind(c.wantPrefix, 0), 0u) << r.error().message();
    EXPECT_EQ(r.error().message().find("secret"), std::string::npos) << r.error().message();
    EXPECT_EQ(r.error().message().find('\n'), std::string::npos) << r.error().message();
  }
}

// A relay that redirects: the redirect's own body, short or long, never
// becomes part of the shard.
TEST_F(DownloadTest, FollowsARedirectToTheShard) {
  for (std::size_t junk : {std::size_t{0}, std::size_t{10}, std::size_t{200000}}) {
    SCOPED_TRACE(junk);
    fs::remove(path_);
    server_->override("/src/moved", R"({"redirect":"/src/here","status":302,"times":1,"body":")" +
                                        std::string(junk, 'j') + R"("})");
    server_->override("/src/here", bodyMode(content_));
    ASSERT_TRUE(downloadShard(client_, {source("moved")}, path_, shard_));
    EXPECT_EQ(slurp(path_), content_);
  }
}

TEST_F(DownloadTest, StopsWhenTheTemporaryFileCannotBeMade) {
  server_->override("/src/good", bodyMode(content_));
  std::string nowhere = dir_ / "no-such-dir/000000-abc.narvshard";
  auto r = downloadShard(client_, {source("good"), source("good2")}, nowhere, shard_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("no such file or directory"), std::string::npos);
  json::Value log = server_->requests();
  ASSERT_EQ(log.items.size(), 1u);  // the second source was not tried
}

TEST_F(DownloadTest, OverwritesAStalePartialFileAndKeepsTheOldShardUntilVerified) {
  ASSERT_TRUE(writeFile(path_ + ".partial", std::string(1000, 'q'), 0600));
  ASSERT_TRUE(writeFile(path_, "old", 0640));
  server_->override("/src/bad", bodyMode("x"));
  ASSERT_FALSE(downloadShard(client_, {source("bad")}, path_, shard_));
  EXPECT_EQ(slurp(path_), "old");
  server_->override("/src/good", bodyMode(content_));
  ASSERT_TRUE(downloadShard(client_, {source("good")}, path_, shard_));
  EXPECT_EQ(slurp(path_), content_);
  EXPECT_FALSE(fs::exists(path_ + ".partial"));
}

TEST_F(DownloadTest, StopsReadingAnEndlessBody) {
  server_->override("/src/endless", R"({"endless":true})");
  auto r = downloadShard(client_, {source("endless")}, path_, shard_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "downloaded shard failed size/hash verification");
}

TEST(VerifyShardFile, Cases) {
  TempDir dir;
  std::string content = "0123456789";
  Shard shard;
  shard.size = 10;
  shard.sha256 = shaHex(content);
  ASSERT_TRUE(writeFile(dir / "ok", content, 0640));
  ASSERT_TRUE(writeFile(dir / "short", content.substr(0, 9), 0640));
  ASSERT_TRUE(writeFile(dir / "other", "abcdefghij", 0640));
  fs::create_directory(dir / "dir");
  Shard upper = shard;
  for (char& ch : upper.sha256)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  struct Case {
    std::string file;
    const Shard* shard;
    bool ok;
  } cases[] = {
      {"ok", &shard, true},       {"short", &shard, false}, {"other", &shard, false},
      {"missing", &shard, false}, {"dir", &shard, false},   {"ok", &upper, false},
  };
  for (const auto& c : cases) {
    Verified v = verifyShardFile(dir / c.file, *c.shard);
    EXPECT_EQ(v.ok, c.ok) << c.file;
    EXPECT_EQ(v.size, c.ok ? 10 : 0) << c.file;
  }
}

}  // namespace
}  // namespace narv::shards
