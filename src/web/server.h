// The local HTTP/1.1 server: keep-alive connections on Asio, a 10-second
// deadline for each request header, the router in front of every handler and
// the loopback checks of the page and the JSON API.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "web/router.h"

namespace narv::web {

class Server {
 public:
  explicit Server(Router router);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on host:port ("127.0.0.1", "8791"). The port is taken
  // as typed and must be a decimal number.
  Result<void> listen(const std::string& host, const std::string& port);
  // The port actually bound (useful when listening on port 0).
  std::uint16_t port() const;
  // Serves until accepting fails for good; returns that failure.
  Result<void> run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace narv::web
