// Request routing of the local server: exact paths, subtrees ("/shards/") and
// a catch-all "/", with permanent redirects to clean paths done here, before
// any handler runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/http_types.h"
#include "web/throttle.h"

namespace narv::web {

using Handler = std::function<void(const Request&, Response&)>;

// Where a route's handler runs.
enum class Runs {
  Inline,   // on the network thread: quick, never blocks
  Compute,  // on the compute pool (one thread per processor): CPU-bound work
  Waiting,  // on a thread of its own: it may wait long on the network
};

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
  // Where the handler runs. Handlers that block never run on the network
  // threads.
  Runs runs = Runs::Inline;
  // Requests of this route start one at a time, and a failed one (a 401
  // reply) delays the next start; see FailureThrottle. Null: no throttle.
  std::shared_ptr<FailureThrottle> throttle = nullptr;
  // The request body and the reply body hold secrets (passwords, the
  // recovery phrase): the server wipes them once the reply is sent.
  bool secret = false;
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
