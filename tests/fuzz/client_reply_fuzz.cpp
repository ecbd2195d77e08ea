// libFuzzer target for the handling of the coordination server's replies: a
// server on 127.0.0.1 in this process answers each call of the companion's
// real client with a reply made from the input, and the call's outcome is
// checked against the documented rule. Byte 0 picks the call, bytes 1-2 the
// status; byte 3 odd sends the rest verbatim as the whole reply, else it is
// the body of a well-formed reply with that status.
//   - 2xx: the call succeeds exactly when json::decode accepts the body as
//     the call's target, with the decoder's message otherwise;
//   - other: the error is the reply's "error" member when the body is a JSON
//     object with one that is not null (a string as it is, else its JSON),
//     otherwise "HTTP <code>: <body without surrounding white space>".
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "api/api_json.h"
#include "base/text.h"
#include "companion/companion.h"
#include "../unit/companion_test_access.h"
#include "fuzz_target.h"
#include "json/json.h"
#include "loopback.h"
#include "net/http_client.h"

namespace {

// A server that answers every request with the reply currently set.
struct ReplyServer {
  std::uint16_t port = 0;
  std::mutex mu;
  std::string reply;

  ReplyServer() {
    int listener = narv::fuzz::listenLoopback(port);
    std::thread([this, listener] {
      for (;;) {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        // The request: up to the end of its header (no call here sends a body).
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          request.append(buf, static_cast<std::size_t>(n));
        }
        std::string bytes;
        {
          std::lock_guard lock(mu);
          bytes = reply;
        }
        (void)narv::fuzz::sendAll(fd, bytes);
        // Closed at once: a reply that leaves the connection open for more
        // (keep-alive) must not hold up the next call's connection.
        ::close(fd);
      }
    }).detach();
  }

  void set(std::string bytes) {
    std::lock_guard lock(mu);
    reply = std::move(bytes);
  }
};

std::string referenceFailure(long status, const std::string& body) {
  auto parsed = narv::json::parse(body);
  if (parsed && parsed->kind == narv::json::Value::Kind::Object) {
    if (const auto* error = parsed->find("error"); error != nullptr && !error->isNull()) {
      if (error->kind == narv::json::Value::Kind::String) return error->text;
      auto text = narv::json::encode(*error);
      if (text) return *text;
    }
  }
  return "HTTP " + std::to_string(status) + ": " + std::string(narv::trimSpace(body));
}

template <class Target>
void checkCall(narv::net::HttpClient& client, const std::string& url, bool wellFormed, long status,
               const std::string& body) {
  Target target{};
  auto r = narv::api::apiJSON(client, "GET", url, "", narv::api::kNone, &target);
  if (!wellFormed) return;
  if (status >= 200 && status <= 299) {
    Target expected{};
    auto reference = narv::json::decode(body, expected);
    FUZZ_CHECK(r.ok() == reference.ok());
    if (!r.ok()) FUZZ_CHECK(r.error().message() == reference.error().message());
    if (r.ok())
      FUZZ_CHECK(narv::json::encode(target).value() == narv::json::encode(expected).value());
  } else {
    FUZZ_CHECK(!r.ok() && r.error().message() == referenceFailure(status, body));
  }
}

}  // namespace

NARV_FUZZ_TARGET(client_reply) {
  static ReplyServer server;
  static narv::net::HttpClient client(std::chrono::seconds(20));
  static narv::Companion companion("/nonexistent-narv-fuzz-home");
  if (size < 4) return 0;
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port);
  // Final statuses only, and none whose reply has no body by definition.
  long status = 200 + (data[1] | data[2] << 8) % 400;
  if (status == 204 || status == 304) status = 200;
  const bool wellFormed = (data[3] & 1) == 0;
  const std::string body(narv::fuzz::asText(data + 4, size - 4));
  if (wellFormed) {
    server.set("HTTP/1.1 " + std::to_string(status) +
               " Reason\r\nContent-Type: application/json\r\n"
               "Content-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  } else {
    server.set(body);
  }

  using Object = std::map<std::string, narv::json::Value>;
  switch (data[0] % 4) {
    case 0:  // the heartbeat's reply
      checkCall<Object>(client, base + "/api/v1/nodes/heartbeat", wellFormed, status, body);
      break;
    case 1:  // the registration's reply
      checkCall<std::optional<Object>>(client, base + "/api/v1/nodes/register", wellFormed, status,
                                       body);
      break;
    case 2: {  // a call with nothing to decode
      auto r =
          narv::api::apiJSON(client, "GET", base + "/api/v1/account/vault", "", narv::api::kNone);
      if (wellFormed) {
        if (status <= 299) {
          FUZZ_CHECK(r.ok());
        } else {
          FUZZ_CHECK(!r.ok() && r.error().message() == referenceFailure(status, body));
        }
      }
      break;
    }
    default:  // the relay list of a sync cycle
      for (const auto& url : narv::CompanionTestAccess::relayURLs(companion, base)) {
        FUZZ_CHECK(!narv::trimSpace(url).empty());
      }
      break;
  }
  return 0;
}
