// The one HTTP client of the process, shared by every server call and shard
// download. Safe for concurrent use: easy handles come from a pool and share
// one connection cache, DNS cache and TLS session cache.
//
// Every request has an overall time limit (connecting, TLS, redirects and the
// whole body). Certificates are verified against the system store, or the
// file or directory named by SSL_CERT_FILE / SSL_CERT_DIR. Proxies come from
// HTTPS_PROXY / HTTP_PROXY / NO_PROXY in either letter case; loopback hosts
// never go through a proxy.
//
// Redirects (301, 302, 303, 307, 308 with a Location) are followed, at most 10
// in a row: 301/302/303 continue as a GET without a body, 307/308 repeat the
// method and body. A redirect from https to http, and a 307/308 that would
// send a body to another origin (scheme, host or port), end the request with
// an error naming the refused URL. The Authorization header goes only to the
// request's own origin. URLs in errors show no user name or password.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace narv::net {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
  // Size of the receive buffer, 0 for the default; large transfers go faster
  // with a larger one.
  std::size_t receiveBuffer = 0;
};

// Receives a response as it arrives. onStatus is called once with the final
// status code before any body byte (or at the end when the body is empty);
// returning false stops the transfer without an error. onData gets body bytes;
// returning false stops reading the rest of the body, without an error.
struct ResponseSink {
  std::function<bool(long status)> onStatus;
  std::function<bool(const char* data, std::size_t size)> onData;
};

struct HttpResponse {
  long status = 0;
  std::string body;  // at most the limit given to fetch()
};

class HttpClient {
 public:
  explicit HttpClient(std::chrono::seconds timeout = std::chrono::seconds(600));
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Performs a request, streaming the response into `sink`. Returns the final
  // status code; a transport failure is an error naming the method, the URL
  // and the cause.
  Result<long> perform(const HttpRequest& request, const ResponseSink& sink);

  // Performs a request and keeps at most `limit` bytes of the body; the rest
  // of a longer body is left unread.
  Result<HttpResponse> fetch(const HttpRequest& request, std::size_t limit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace narv::net
