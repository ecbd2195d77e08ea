#include "web/local_handler.h"

#include <map>
#include <memory>

#include "base/secret.h"
#include "web/json_reply.h"
#include "web/file_server.h"

namespace narv::web {

namespace {

void servePage(const Request&, Response& res) {
  res.result(http::status::ok);
  res.set(http::field::content_type, "text/html; charset=utf-8");
  // No other site may frame the page (it holds buttons that act on the node).
  res.set("X-Frame-Options", "DENY");
  res.set("Content-Security-Policy", "frame-ancestors 'none'");
  res.set("X-Content-Type-Options", "nosniff");
  res.set(http::field::cache_control, "no-store");
  res.body() = std::string(pageHtml());
}

constexpr std::size_t kJsonBodyLimit = 2 * 1024 * 1024;

// Wipes every string of a decoded document: the passwords and the phrase of
// a request body pass through it on their way into the request record.
void wipeValue(json::Value& v) {
  wipeString(v.text);
  for (auto& item : v.items) wipeValue(item);
  for (auto& [name, member] : v.members) {
    wipeString(name);
    wipeValue(member);
  }
}

void wipeValues(std::map<std::string, json::Value>& values) {
  for (auto& [name, value] : values) wipeValue(value);
}

// Decodes the first JSON value of a body into `out` as json::decodeFirst
// does, and wipes the document it went through.
template <class T>
Result<void> decodeSecret(std::string_view body, T& out) {
  auto v = json::parseFirst(body);
  if (!v) return v.error();
  if (v->isNull()) return {};
  auto r = json::readValue(*v, out, std::string_view{});
  wipeValue(*v);
  return r;
}

// Replies that hold a password's fruit or the phrase: never stored by a
// cache, never taken for another type.
void secretHeaders(Response& res) {
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
}

// The decoder's message for a body, or the size limit's when the body was
// cut short by it.
std::string bodyError(const Request& req, const Error& error) {
  if (req.bodyTooLarge && (error.message() == "unexpected EOF" || error.message() == "EOF")) {
    return "http: request body too large";
  }
  return error.message();
}

void setupEndpoint(Companion& companion, const Request& req, Response& res) {
  if (req.method() != "POST") return jsonError(res, 405, "POST required");
  SetupRequest setup;
  auto wipeRequest = [&setup] {
    wipeString(setup.password);
    wipeString(setup.vaultPassword);
    wipeString(setup.mnemonic);
  };
  if (auto r = decodeSecret(req.message.body(), setup); !r) {
    wipeRequest();
    return jsonError(res, 400, bodyError(req, r.error()));
  }
  auto result = companion.setup(setup);
  wipeRequest();
  if (!result) return jsonError(res, 400, result.error().message());
  companion.start(std::stop_token{});
  secretJsonReply(res, 200, *result);
  wipeValues(*result);
}

struct RevealRequest {
  std::string password;
  static const json::Record<RevealRequest>& jsonRecord() {
    static const json::Record<RevealRequest> r{"revealRequest",
                                               {json::field("password", &RevealRequest::password)}};
    return r;
  }
};

void revealEndpoint(Companion& companion, const Request& req, Response& res) {
  RevealRequest reveal;
  if (auto r = decodeSecret(req.message.body(), reveal); !r) {
    wipeString(reveal.password);
    return jsonError(res, 400, bodyError(req, r.error()));
  }
  Companion::RevealFailure failure{};
  auto payload = companion.revealVault(reveal.password, &failure);
  wipeString(reveal.password);
  if (!payload) {
    return jsonError(res, failure == Companion::RevealFailure::Refused ? 401 : 400,
                     payload.error().message());
  }
  std::map<std::string, json::Value> reply{
      {"ok", json::Value::fromBool(true)},
      {"recovery_phrase", json::Value::fromString(payload->recoveryPhrase)},
      {"reward_address", json::Value::fromString(payload->walletAddress)},
      {"warning", json::Value::fromString("Do not share these 24 words.")},
  };
  secretJsonReply(res, 200, reply);
  wipeValues(reply);
}

void heartbeatEndpoint(Companion& companion, const Request&, Response& res) {
  if (auto r = companion.heartbeat(); !r) return jsonError(res, 400, r.error().message());
  jsonReply(res, 200, std::map<std::string, bool>{{"ok", true}});
}

}  // namespace

Router localHandler(Companion& companion) {
  Router router;
  router.catchAll(Route{servePage, Access::Page});
  router.exact("/api/status", Route{[&companion](const Request&, Response& res) {
                                      res.result(http::status::ok);
                                      res.set(http::field::content_type, "application/json");
                                      res.body() = *companion.statusText();
                                    },
                                    Access::Api});
  // Setup, reveal and heartbeat derive keys or call the server, never on the
  // network threads. Reveal only derives a key: it runs on the compute pool,
  // one guess at a time, later and later after wrong passwords. Setup and
  // heartbeat may wait minutes on the server: each runs on a thread of its
  // own, so that they never hold up a reveal or the status.
  auto endpointRoute = [&companion](void (*endpoint)(Companion&, const Request&, Response&),
                                    Runs runs, bool secret) {
    Route route{[&companion, endpoint, secret](const Request& req, Response& res) {
                  endpoint(companion, req, res);
                  if (secret) secretHeaders(res);
                },
                Access::Api};
    route.bodyLimit = kJsonBodyLimit;
    route.runs = runs;
    route.secret = secret;
    return route;
  };
  router.exact("/api/setup", endpointRoute(setupEndpoint, Runs::Waiting, true));
  Route reveal = endpointRoute(revealEndpoint, Runs::Compute, true);
  reveal.throttle = std::make_shared<FailureThrottle>();
  router.exact("/api/vault/reveal", std::move(reveal));
  router.exact("/api/heartbeat", endpointRoute(heartbeatEndpoint, Runs::Waiting, false));
  // The shard files: public (no Host check), any method.
  router.subtree("/shards/", Route{[&companion](const Request& req, Response& res) {
                                     serveShard(companion, req, res);
                                   },
                                   Access::Public});
  return router;
}

}  // namespace narv::web
