#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "companion/companion.h"
#include "companion/node_key.h"
#include "companion_test_access.h"
#include "coordination_server.h"
#include "test_util.h"

namespace narv {
namespace {

using namespace std::chrono_literals;
using narv::testing::CoordinationServer;
using narv::testing::TempDir;

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::size_t heartbeatsSent(CoordinationServer& server) {
  std::size_t n = 0;
  for (const auto& r : server.requests().items) {
    const json::Value* p = r.find("path");
    if (p != nullptr && p->text == "/api/v1/nodes/heartbeat") ++n;
  }
  return n;
}

// A node configured in `home` with a fresh key that the server at `url` has
// never seen, loaded as the program loads it.
std::unique_ptr<Companion> configuredWithNewKey(const TempDir& home, const std::string& url) {
  auto key = createNodeKey(home.str());
  if (!key) return nullptr;
  std::string config = "{\"server_url\":\"" + url + "\",\"node_id\":\"" + key->nodeID + "\"}";
  if (!writeFile(home / "config.json", config, 0600)) return nullptr;
  auto c = loadCompanion(home.str());
  return c ? std::move(*c) : nullptr;
}

// The server does not know this node, so every heartbeat fails.
TEST(RunLoop, BeatsOnItsRhythmAndLogsOnlyPeriodicFailures) {
  CoordinationServer server;
  NARV_SKIP_WITHOUT_NODE(server);
  ASSERT_FALSE(server.url().empty()) << server.problem();
  TempDir home;
  auto companion = configuredWithNewKey(home, server.url());
  ASSERT_TRUE(companion);
  Companion& c = *companion;
  c.setRunPeriods({.heartbeat = 400ms});
  std::stop_source stop;

  ::testing::internal::CaptureStderr();
  c.start(stop.get_token());
  c.start(stop.get_token());  // does nothing
  std::this_thread::sleep_for(1000ms);
  stop.request_stop();
  std::this_thread::sleep_for(100ms);
  std::string log = ::testing::internal::GetCapturedStderr();

  std::size_t sent = heartbeatsSent(server);
  std::size_t logged = count(log, "heartbeat: unknown node");
  // At once, after 400 ms and after 800 ms; a slow machine may miss the last.
  EXPECT_GE(sent, 2u) << log;
  EXPECT_LE(sent, 3u) << log;
  EXPECT_EQ(logged, sent - 1) << log;  // the first failure only shows in the status
  Status s = c.statusSnapshot();
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.lastHeartbeatError, "unknown node");
  EXPECT_EQ(s.lastHeartbeat, "");
  EXPECT_TRUE(CompanionTestAccess::statusTextCurrent(c));

  // Nothing more after the loop has ended.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(heartbeatsSent(server), sent);
  EXPECT_TRUE(c.statusSnapshot().running);
}

// A server's error text is kept as it came in the status, but in the log a
// line break in it cannot start a line of its own.
TEST(RunLoop, ServerTextCannotForgeALogLine) {
  CoordinationServer server;
  NARV_SKIP_WITHOUT_NODE(server);
  ASSERT_FALSE(server.url().empty()) << server.problem();
  const std::string forged = "refused\n2026/01/01 00:00:00 heartbeat accepted\r\x1b[2K";
  auto quote = [](const std::string& text) {
    std::string out;
    json::Writer w(out);
    w.string(text);
    return out;
  };
  server.override("/api/v1/nodes/heartbeat",
                  R"({"status":400,"body":)" + quote(R"({"error":)" + quote(forged) + "}") + "}");
  TempDir home;
  auto companion = configuredWithNewKey(home, server.url());
  ASSERT_TRUE(companion);
  Companion& c = *companion;
  c.setRunPeriods({.heartbeat = 200ms});
  std::stop_source stop;
  ::testing::internal::CaptureStderr();
  c.start(stop.get_token());
  std::this_thread::sleep_for(700ms);
  stop.request_stop();
  std::this_thread::sleep_for(100ms);
  std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_GE(count(log, "heartbeat: refused\\n2026/01/01 00:00:00 heartbeat accepted\\r\\x1b[2K\n"),
            1u)
      << log;
  EXPECT_EQ(count(log, "\n2026/01/01 00:00:00 heartbeat accepted"), 0u) << log;
  EXPECT_EQ(count(log, "\r"), 0u) << log;
  EXPECT_EQ(c.statusSnapshot().lastHeartbeatError, forged);
}

TEST(RunLoop, HeartbeatOnAnUnconfiguredNodeSendsNothing) {
  TempDir home;
  Companion c(home.str());
  auto r = c.heartbeat();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not configured");
  EXPECT_EQ(c.configSnapshot().sequence, 0u);
}

}  // namespace
}  // namespace narv
