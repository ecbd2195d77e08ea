// libFuzzer target for the local server's request handling: the input is
// what a client sends on one connection. It goes through the real server of
// this process (listening on 127.0.0.1), with the real router and handlers of
// a companion whose data directory holds a few shard files, and the reply
// bytes come back ("localhost:PORT" in the input stands for the server's
// address). The server answers every connection and ends it once the
// client has sent all it will; no handler throws (the server would answer
// 500 and go on); every reply starts with a status line.
//
// Setup is the one route kept from its work: a body that decodes as a setup
// request would enrol at the server it names, so it is answered with a fixed
// 400 here; bodies that do not decode go to the real handler.
#include <cstddef>
#include <cstdint>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "companion/companion.h"
#include "../unit/companion_test_access.h"
#include "companion/setup.h"
#include "fuzz_target.h"
#include "json/json.h"
#include "loopback.h"
#include "web/json_reply.h"
#include "web/local_handler.h"
#include "web/server.h"

namespace {

namespace fs = std::filesystem;
namespace web = narv::web;

void writeFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The companion and its server, started once and left running until the
// process ends.
struct LocalServer {
  std::uint16_t port = 0;

  LocalServer() {
    char tmpl[] = "/tmp/narv-fuzz-server-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    const fs::path home(tmpl);
    static std::string homeToRemove;
    homeToRemove = home.string();
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(homeToRemove, ignored);
    });
    const fs::path shards = home / "data" / "shards";
    fs::create_directories(shards / "ckpt" / "sub");
    std::string content;
    for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
    writeFile(shards / "ckpt" / "000000-0123456789abcdef.narvshard", content);
    writeFile(shards / "ckpt" / "sub" / "page.html", "<html><body>x</body></html>");
    writeFile(shards / "ckpt" / "empty", "");
    writeFile(home / "outside.txt", "not a shard");
    std::error_code ec;
    fs::create_symlink(home / "outside.txt", shards / "ckpt" / "link", ec);

    auto* companion = new narv::Companion(home.string());  // lives as long as the process
    narv::CompanionTestAccess::edit(*companion, [&](narv::Config& config, auto&, auto&) {
      config.dataDir = (home / "data").string();
    });

    web::Router router = web::localHandler(*companion);
    // Every handler of the table, wrapped where it stands: a handler that
    // throws is a finding (the server would answer 500 and go on).
    for (std::string_view path :
         {"/", "/api/status", "/api/setup", "/api/vault/reveal", "/api/heartbeat", "/shards/x"}) {
      auto* route = const_cast<web::Route*>(router.match(path, "").route);
      if (route == nullptr) std::abort();
      route->handler = [real = route->handler, setup = path == "/api/setup"](
                           const web::Request& req, web::Response& res) {
        if (setup) {
          narv::SetupRequest request;
          if (narv::json::decodeFirst(req.message.body(), request).ok()) {
            return web::jsonError(res, 400, "setup is not run while fuzzing");
          }
        }
        try {
          real(req, res);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "handler of %s threw: %s\n", req.path.c_str(), e.what());
          std::abort();
        }
      };
    }

    auto* server = new web::Server(std::move(router));
    if (!server->listen("127.0.0.1", "0").ok()) std::abort();
    port = server->port();
    std::thread([server] { (void)server->run(); }).detach();
  }
};

}  // namespace

NARV_FUZZ_TARGET(server) {
  static LocalServer local;
  // "localhost:PORT" stands for the server's own address, so that inputs
  // reach the page and the API, whose Host must name it.
  std::string request(narv::fuzz::asText(data, size));
  const std::string own = "localhost:" + std::to_string(local.port);
  for (std::size_t at = request.find("localhost:PORT"); at != std::string::npos;
       at = request.find("localhost:PORT", at + own.size())) {
    request.replace(at, 14, own);
  }

  // A connection may fail for a moment when the machine runs short of
  // loopback ports (connections of earlier inputs wait out TIME_WAIT).
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 200; ++attempt) {
    fd = narv::fuzz::connectLoopback(local.port, 30);
    if (fd < 0) {
      std::fprintf(stderr, "connect to the server: %s\n", std::strerror(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  FUZZ_CHECK(fd >= 0);
  (void)narv::fuzz::sendAll(fd, request);  // the server may close early
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  const bool ended = narv::fuzz::readToEnd(fd, reply);
  ::close(fd);

  // The server ends the connection once the client is done.
  FUZZ_CHECK(ended);
  if (!reply.empty()) {
    FUZZ_CHECK(reply.starts_with("HTTP/1.1 ") || reply.starts_with("HTTP/1.0 "));
  }
  return 0;
}
