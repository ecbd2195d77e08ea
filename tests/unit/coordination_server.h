// Runs the Node.js coordination server of the integration tests as a child
// process, for unit tests that need a real HTTP peer.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/client.h"
#include "json/json.h"

extern char** environ;

namespace narv::testing {

inline std::string sourceDir() {
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string();
}

// A child process whose first stdout line ends with its base URL.
class NodeProcess {
 public:
  explicit NodeProcess(std::vector<std::string> args) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    args.insert(args.begin(), "node");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string line;
    char c;
    while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    std::size_t at = line.rfind("http");
    if (at != std::string::npos) url_ = line.substr(at);
  }
  ~NodeProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  std::string url_;
};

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
    api::HttpRequest req{method, url() + path, {"Content-Type: application/json"}, std::move(body)};
    auto r = client_.fetch(req, 1 << 26);
    return r ? r->body : std::string();
  }

 private:
  api::Client client_{std::chrono::seconds(30)};
};

}  // namespace narv::testing
