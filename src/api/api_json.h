// apiJSON: the one way calls to the coordination server's JSON API are made.
//
// The request value (when given) is sent as compact JSON; every request says
// "Content-Type: application/json" and, only with a token, carries
// "Authorization: Bearer <token>". At most 64 MiB of the reply are read. A
// 2xx reply is decoded into the target (when given); any other status becomes
// an error: the reply's "error" member when it is a JSON object that has one,
// else "HTTP <code>: <trimmed body>". Nothing is retried.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/json.h"
#include "net/http_client.h"

namespace narv::api {

inline constexpr std::size_t kReplyLimit = 64ull << 20;

// The untyped core: `body` is the encoded request (or none); `decode`, when
// given, receives the bytes of a 2xx reply.
Result<void> apiJSONRaw(net::HttpClient& client, const std::string& method, const std::string& url,
                        std::string_view token, const std::optional<std::string>& body,
                        const std::function<Result<void>(std::string_view)>* decode);

// Nothing to send or nothing to decode.
struct NoValue {};
inline constexpr NoValue kNone{};

template <class Request, class Target>
Result<void> apiJSON(net::HttpClient& client, const std::string& method, const std::string& url,
                     std::string_view token, const Request& request, Target* target) {
  std::optional<std::string> body;
  if constexpr (!std::is_same_v<Request, NoValue>) {
    auto encoded = json::encode(request);
    if (!encoded) return encoded.error();
    body = std::move(*encoded);
  }
  if (target == nullptr) return apiJSONRaw(client, method, url, token, body, nullptr);
  std::function<Result<void>(std::string_view)> decode = [target](std::string_view bytes) {
    return json::decode(bytes, *target);
  };
  return apiJSONRaw(client, method, url, token, body, &decode);
}

template <class Request>
Result<void> apiJSON(net::HttpClient& client, const std::string& method, const std::string& url,
                     std::string_view token, const Request& request) {
  return apiJSON(client, method, url, token, request, static_cast<json::Value*>(nullptr));
}

}  // namespace narv::api
