// Runs the Node.js coordination server of the integration tests as a child
// process, for unit tests that need a real HTTP peer.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.h"
#include "net/http_client.h"
#include "test_platform.h"

namespace narv::testing {

inline std::string sourceDir() {
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string();
}

// A Node.js process whose first stdout line ends with its base URL.
//
// It is started here with `node` from PATH, or, when NARV_TEST_NODE_SPAWNER
// names the base URL of tests/unit/node-spawner.mjs, by that service: a test
// binary running under Wine cannot start or signal the Linux `node`, so
// scripts/wine-unit-tests.sh runs the spawner beside it on the host.
class NodeProcess {
 public:
  explicit NodeProcess(const std::vector<std::string>& args) {
    const char* spawner = std::getenv("NARV_TEST_NODE_SPAWNER");
    if (spawner != nullptr && *spawner != '\0') {
      spawner_ = spawner;
      startRemote(args);
    } else {
      local_ = std::make_unique<ChildProcess>("node", args);
      if (local_->started()) {
        takeURL(local_->readLine());
      } else {
        problem_ = local_->error();
        nodeMissing_ = kWindows && local_->notFound();
      }
    }
  }
  ~NodeProcess() {
    if (!remoteID_.empty()) {
      net::HttpClient client(std::chrono::seconds(30));
      (void)client.fetch({"POST", spawner_ + "/kill/" + remoteID_, {}, std::string()}, 1 << 16);
    }
  }
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  const std::string& url() const { return url_; }
  // Why there is no URL, when it is known.
  const std::string& problem() const { return problem_; }
  // Whether Node.js is not there to run at all (only ever so on Windows,
  // where the tests then skip; elsewhere a missing node is a failure).
  bool nodeMissing() const { return nodeMissing_; }

 private:
  void takeURL(const std::string& line) {
    std::size_t at = line.rfind("http");
    if (at != std::string::npos) url_ = line.substr(at);
  }
  void startRemote(const std::vector<std::string>& args) {
    std::string body;
    json::Writer w(body);
    w.beginObject();
    w.key("args");
    w.beginArray();
    for (const auto& a : args) w.string(a);
    w.endArray();
    w.endObject();
    net::HttpClient client(std::chrono::seconds(60));
    auto r = client.fetch({"POST", spawner_ + "/spawn", {"Content-Type: application/json"}, body},
                          1 << 20);
    std::optional<json::Value> v;
    if (r && r->status == 200) {
      if (auto parsed = json::parse(r->body)) v = std::move(*parsed);
    }
    const json::Value* id = v ? v->find("id") : nullptr;
    const json::Value* line = v ? v->find("line") : nullptr;
    if (id == nullptr || line == nullptr) {
      problem_ = "the node spawner at " + spawner_ + " did not start the process";
      return;
    }
    remoteID_ = id->text;
    takeURL(line->text);
  }

  std::unique_ptr<ChildProcess> local_;
  std::string spawner_;
  std::string remoteID_;
  std::string url_;
  std::string problem_;
  bool nodeMissing_ = false;
};

// Skips the running test when Node.js cannot be run on this system (Windows
// without node.exe on PATH and without the spawner of the Wine runs).
#define NARV_SKIP_WITHOUT_NODE(process)                                                     \
  if ((process).nodeMissing())                                                              \
  GTEST_SKIP() << "Node.js is needed for the coordination server: put node.exe on PATH or " \
                  "set NARV_TEST_NODE_SPAWNER (scripts/wine-unit-tests.sh does)"

// The coordination server with its test-control endpoints.
class CoordinationServer : public NodeProcess {
 public:
  CoordinationServer()
      : NodeProcess({sourceDir() + "/tests/integration/coordination-server.mjs", "--port", "0"}) {}

  // Makes `path` answer with `modeJson` (see the server's override modes).
  void override(const std::string& path, const std::string& modeJson) {
    control("POST", "/__test/override", "{\"path\":\"" + path + "\",\"mode\":" + modeJson + "}");
  }
  void clearOverrides() { control("DELETE", "/__test/override", std::nullopt); }
  // The request log as a JSON array of {method, path, headers, rawBody, ...}.
  json::Value requests() {
    auto r = control("GET", "/__test/requests", std::nullopt);
    auto v = json::parse(r);
    return v ? *v : json::Value{};
  }
  void clearRequests() { control("DELETE", "/__test/requests", std::nullopt); }

  std::string control(const std::string& method, const std::string& path,
                      std::optional<std::string> body) {
    net::HttpRequest req{method, url() + path, {"Content-Type: application/json"}, std::move(body)};
    auto r = client_.fetch(req, 1 << 26);
    return r ? r->body : std::string();
  }

 private:
  net::HttpClient client_{std::chrono::seconds(30)};
};

// A member of a recorded request, or null.
inline const json::Value* member(const json::Value& v, std::string_view name) {
  return v.find(name);
}

// A header of a recorded request by its lower-case name.
inline std::string header(const json::Value& request, const std::string& name) {
  const json::Value* headers = member(request, "headers");
  if (headers == nullptr) return "<no headers>";
  const json::Value* h = headers->find(name);
  return h == nullptr ? "<absent>" : h->text;
}

// One coordination server for a whole suite, its overrides and request log
// cleared before each test, and a client to call it with.
class ServerCallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new CoordinationServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    NARV_SKIP_WITHOUT_NODE(*server_);
    ASSERT_FALSE(server_->url().empty())
        << "the coordination server did not start: " << server_->problem();
    server_->clearOverrides();
    server_->clearRequests();
  }
  const json::Value& lastRequest() {
    log_ = server_->requests();
    static const json::Value none;
    return log_.items.empty() ? none : log_.items.back();
  }
  std::string url(const std::string& path) { return server_->url() + path; }

  static inline CoordinationServer* server_ = nullptr;
  net::HttpClient client_{std::chrono::seconds(30)};
  json::Value log_;
};

}  // namespace narv::testing
