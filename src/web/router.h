// Request routing of the local server: exact paths, subtrees ("/shards/") and
// a catch-all "/", with permanent redirects to clean paths done here, before
// any handler runs.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http.hpp>

namespace narv::web {

namespace http = boost::beast::http;

using HttpResponse = http::response<http::string_body>;

// What a handler sees of a request.
struct Request {
  const http::request<http::string_body>& message;  // header and, if read, body
  std::string path;      // percent-decoded URL path
  std::string rawQuery;  // after "?", undecoded
  bool bodyTooLarge = false;  // the body went past the route's limit; `message.body()` holds
                              // only its first bodyLimit bytes

  std::string_view method() const { return message.method_string(); }
};

using Handler = std::function<void(const Request&, HttpResponse&)>;

// Who may call a route. The page and the JSON API are for the local user's
// browser only; the shard files are public.
enum class Access { Public, Page, Api };

struct Route {
  Handler handler;
  Access access = Access::Page;
  // Bytes of request body read before the handler runs. Of a longer body the
  // handler gets the first bodyLimit bytes and bodyTooLarge; the connection
  // closes after the reply.
  std::size_t bodyLimit = 64 * 1024;
  // Handlers that block (key derivation, server calls) run on the worker pool
  // instead of the network threads.
  bool blocking = false;
};

// Outcome of matching a path: a route, or a redirect target.
struct Match {
  const Route* route = nullptr;
  std::optional<std::string> redirect;  // Location of a 301
};

class Router {
 public:
  void exact(std::string path, Route route);
  // `prefix` ends with "/": the route takes that path and everything below.
  void subtree(std::string prefix, Route route);
  // The route for every path no other pattern takes.
  void catchAll(Route route);

  Match match(std::string_view path, std::string_view rawQuery) const;

 private:
  std::map<std::string, Route, std::less<>> exact_;
  std::vector<std::pair<std::string, Route>> subtrees_;
  std::optional<Route> catchAll_;
};

// Lexical cleaning of a URL path: "//", "." and ".." segments resolved, a
// leading "/" ensured, a trailing "/" kept.
std::string cleanPath(std::string_view path);

// Percent-decodes a URL path; nullopt for a malformed escape.
std::optional<std::string> unescapePath(std::string_view raw);
// Percent-encodes what may not stand in a URL path as it is.
std::string escapePath(std::string_view path);

}  // namespace narv::web
