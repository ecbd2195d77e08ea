// One Companion driven from many threads at once: re-setups and reveals
// through their local endpoints, heartbeats, sync cycles, status reads and
// shard serving, with the run loop beating and syncing on short periods
// beside them. Against the coordination server's demo checkpoint and relay.
//
// The test bounds every thread by a count of calls. What it checks in the
// end is that the node is whole (key, vault and config.json name one node
// that the server accepts); under ThreadSanitizer (`make tsan-test`) any data
// race among the calls fails the test binary as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "companion/companion.h"
#include "coordination_server.h"
#include "json/json.h"
#include "test_util.h"
#include "web/local_handler.h"

namespace narv {
namespace {

using testing::TempDir;

constexpr const char* kPassword = "correct horse battery";
constexpr const char* kEmail = "threads@example.org";

// The coordination server with its demo checkpoint (a manifest, its shard
// files and itself as the relay).
class DemoServer : public testing::NodeProcess {
 public:
  DemoServer()
      : NodeProcess({testing::sourceDir() + "/tests/integration/coordination-server.mjs", "--port",
                     "0", "--demo"}) {}
  json::Value state() {
    auto r = client_.fetch({"GET", url() + "/__test/state", {}, std::nullopt}, 1 << 26);
    auto v = r ? json::parse(r->body) : Result<json::Value>(Error("no reply"));
    return v ? *v : json::Value{};
  }
  json::Value manifest() {
    auto r = client_.fetch({"GET", url() + "/api/v1/manifests/current", {}, std::nullopt}, 1 << 26);
    auto v = r ? json::parse(r->body) : Result<json::Value>(Error("no reply"));
    return v ? *v : json::Value{};
  }

 private:
  net::HttpClient client_{std::chrono::seconds(30)};
};

struct Reply {
  int status = 0;
  std::string body;
};

// Calls the route of `path` the way the server does, in this thread.
Reply call(const web::Router& router, const std::string& method, const std::string& path,
           const std::string& body = {}) {
  web::http::request<web::http::string_body> message;
  message.method_string(method);
  message.target(path);
  message.body() = body;
  message.prepare_payload();
  web::Request req{message, path, ""};
  web::Response res;
  web::Match match = router.match(path, "");
  if (match.route == nullptr) return {};
  match.route->handler(req, res);
  return {static_cast<int>(res.result_int()), res.body()};
}

std::string setupBody(const std::string& serverURL, bool registerAccount) {
  std::string body;
  json::Writer w(body);
  w.beginObject();
  w.key("ServerURL");
  w.string(serverURL);
  w.key("Email");
  w.string(kEmail);
  w.key("Password");
  w.string(kPassword);
  w.key("Register");
  w.boolean(registerAccount);
  w.key("AutoSync");
  w.boolean(true);
  w.endObject();
  return body;
}

std::string member(const std::string& jsonText, const char* name) {
  auto v = json::parse(jsonText);
  if (!v) return {};
  const json::Value* m = v->find(name);
  return m == nullptr ? std::string() : m->text;
}

TEST(Concurrency, EveryOperationAtOnceLeavesOneWholeNode) {
  DemoServer server;
  NARV_SKIP_WITHOUT_NODE(server);
  ASSERT_FALSE(server.url().empty()) << server.problem();
  json::Value manifest = server.manifest();
  const json::Value* listed = manifest.find("shards");
  const json::Value* checkpoint = manifest.find("checkpoint_id");
  ASSERT_TRUE(listed != nullptr && checkpoint != nullptr && !listed->items.empty());
  std::vector<std::string> shardPaths;
  shardPaths.reserve(listed->items.size());
  for (const auto& s : listed->items) {
    shardPaths.push_back("/shards/" + checkpoint->text + "/" + s.find("id")->text + ".narvshard");
  }

  TempDir home;
  auto loaded = loadCompanion(home.str());
  ASSERT_TRUE(loaded) << loaded.error().message();
  std::unique_ptr<Companion> companion = std::move(*loaded);
  companion->setRunPeriods({std::chrono::milliseconds(40), std::chrono::milliseconds(150)});
  web::Router router = web::localHandler(*companion);

  // The first setup registers the account; the rest sign in to it.
  Reply first = call(router, "POST", "/api/setup", setupBody(server.url(), true));
  ASSERT_EQ(first.status, 200) << first.body;

  std::mutex mu;
  std::set<std::string> phrases{member(first.body, "recovery_phrase")};
  std::string lastNode = member(first.body, "node_id");
  std::vector<std::string> unexpected;
  auto note = [&](const std::string& what) {
    std::lock_guard lock(mu);
    unexpected.push_back(what);
  };

  std::atomic<int> busy{0};
  std::vector<std::thread> threads;
  auto spawn = [&](std::function<void()> work) {
    ++busy;
    threads.emplace_back([&busy, work = std::move(work)] {
      work();
      --busy;
    });
  };
  // Readers that go on while any of the bounded workers still runs.
  auto spawnReader = [&](std::function<void()> read) {
    threads.emplace_back([&busy, read = std::move(read)] {
      do read();
      while (busy.load() > 0);
    });
  };

  spawn([&] {
    for (int i = 0; i < 2; ++i) {
      Reply r = call(router, "POST", "/api/setup", setupBody(server.url(), false));
      if (r.status != 200) {
        note("setup: " + std::to_string(r.status) + " " + r.body);
        continue;
      }
      std::lock_guard lock(mu);
      phrases.insert(member(r.body, "recovery_phrase"));
      lastNode = member(r.body, "node_id");
    }
  });
  spawn([&] {
    for (int i = 0; i < 3; ++i) {
      Reply r = call(router, "POST", "/api/vault/reveal",
                     std::string("{\"password\":\"") + kPassword + "\"}");
      if (r.status != 200) note("reveal: " + std::to_string(r.status) + " " + r.body);
      std::string phrase = member(r.body, "recovery_phrase");
      // A reveal that ran beside a setup may see that setup's vault before
      // its reply is in; the phrase is checked against all of them at the end.
      std::lock_guard lock(mu);
      phrases.insert("revealed:" + phrase);
    }
  });
  spawn([&] {
    for (int i = 0; i < 12; ++i) {
      if (i % 2 == 0) {
        (void)companion->heartbeat();  // a stale sequence is the server's refusal, not a fault
      } else {
        Reply r = call(router, "POST", "/api/heartbeat", "{}");
        if (r.status != 200 && r.body.find("stale heartbeat sequence") == std::string::npos) {
          note("heartbeat: " + std::to_string(r.status) + " " + r.body);
        }
      }
    }
  });
  spawn([&] {
    for (int i = 0; i < 3; ++i) {
      if (auto r = companion->syncCurrent(); !r) note("sync: " + r.error().message());
    }
  });
  std::stop_source stopRunLoop;
  companion->start(stopRunLoop.get_token());
  spawnReader([&] {
    Status s = companion->statusSnapshot();
    if (!s.configured || s.nodeID.empty()) note("status: unconfigured or no node");
    Reply r = call(router, "GET", "/api/status");
    if (r.status != 200 || member(r.body, "node_id").empty()) note("status: " + r.body);
  });
  spawnReader([&] {
    for (const auto& p : shardPaths) {
      Reply r = call(router, "GET", p);
      if (r.status != 200 && r.status != 404) note(p + ": " + std::to_string(r.status));
    }
  });
  for (auto& t : threads) t.join();
  stopRunLoop.request_stop();
  companion.reset();

  EXPECT_EQ(unexpected, std::vector<std::string>{});
  for (const auto& p : phrases) {
    if (p.rfind("revealed:", 0) == 0) {
      EXPECT_EQ(phrases.count(p.substr(9)), 1u) << "a reveal answered a phrase no setup made";
    }
  }

  // The home holds the last setup's node, and the server takes its heartbeat.
  auto again = loadCompanion(home.str());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->statusSnapshot().nodeID, lastNode);
  Result<void> beat = (*again)->heartbeat();
  EXPECT_TRUE(beat) << beat.error().message();
  Reply reveal = call(web::localHandler(**again), "POST", "/api/vault/reveal",
                      std::string("{\"password\":\"") + kPassword + "\"}");
  EXPECT_EQ(reveal.status, 200) << reveal.body;

  json::Value state = server.state();
  const json::Value* violations = state.find("violations");
  ASSERT_NE(violations, nullptr);
  for (const auto& v : violations->items) {
    const json::Value* error = v.find("error");
    std::string text = error == nullptr ? std::string() : error->text;
    EXPECT_EQ(text, "stale heartbeat sequence") << "the server refused a request";
  }
}

}  // namespace
}  // namespace narv
