#include "web/local_handler.h"

#include <map>

#include "base/files.h"
#include "orluwallet/vault.h"
#include "web/json_reply.h"
#include "web/static_files.h"

namespace narv::web {

namespace {

void servePage(const Request&, HttpResponse& res) {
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

// The decoder's message for a body, or the size limit's when the body was
// cut short by it.
std::string bodyError(const Request& req, const Error& error) {
  if (req.bodyTooLarge && (error.message() == "unexpected EOF" || error.message() == "EOF")) {
    return "http: request body too large";
  }
  return error.message();
}

void setupEndpoint(Companion& companion, const Request& req, HttpResponse& res) {
  if (req.method() != "POST") return jsonError(res, 405, "POST required");
  SetupRequest setup;
  if (auto r = json::decodeFirst(req.message.body(), setup); !r) {
    return jsonError(res, 400, bodyError(req, r.error()));
  }
  auto result = companion.setup(setup);
  wipeString(setup.password);
  wipeString(setup.vaultPassword);
  wipeString(setup.mnemonic);
  if (!result) return jsonError(res, 400, result.error().message());
  companion.start(std::stop_token{});
  jsonReply(res, 200, *result);
}

struct RevealRequest {
  std::string password;
  static const json::Record<RevealRequest>& jsonRecord() {
    static const json::Record<RevealRequest> r{"revealRequest",
                                               {json::field("password", &RevealRequest::password)}};
    return r;
  }
};

void revealEndpoint(Companion& companion, const Request& req, HttpResponse& res) {
  RevealRequest reveal;
  if (auto r = json::decodeFirst(req.message.body(), reveal); !r) {
    return jsonError(res, 400, bodyError(req, r.error()));
  }
  std::string path;
  {
    std::shared_lock lock(companion.mu);
    path = companion.config.vaultPath;
  }
  auto text = readFile(path, 1 << 20);
  if (!text) return jsonError(res, 400, text.error().message());
  orluwallet::EncryptedVault vault;
  if (auto r = json::decode(*text, vault); !r) return jsonError(res, 400, r.error().message());
  auto payload = orluwallet::DecryptVault(reveal.password, vault);
  wipeString(reveal.password);
  if (!payload) return jsonError(res, 401, payload.error().message());
  std::map<std::string, json::Value> reply{
      {"ok", json::Value::fromBool(true)},
      {"recovery_phrase", json::Value::fromString(payload->recoveryPhrase)},
      {"reward_address", json::Value::fromString(payload->walletAddress)},
      {"warning", json::Value::fromString("Do not share these 24 words.")},
  };
  jsonReply(res, 200, reply);
}

void heartbeatEndpoint(Companion& companion, const Request&, HttpResponse& res) {
  if (auto r = companion.heartbeat(); !r) return jsonError(res, 400, r.error().message());
  jsonReply(res, 200, std::map<std::string, bool>{{"ok", true}});
}

}  // namespace

Router localHandler(Companion& companion) {
  Router router;
  router.catchAll(Route{servePage, Access::Page});
  router.exact("/api/status", Route{[&companion](const Request&, HttpResponse& res) {
                                      jsonReply(res, 200, companion.statusSnapshot());
                                    },
                                    Access::Api});
  // Setup, reveal and heartbeat derive keys and call the server: they run on
  // the worker pool, never on the network threads.
  auto blocking = [&companion](void (*endpoint)(Companion&, const Request&, HttpResponse&)) {
    Route route{[&companion, endpoint](const Request& req, HttpResponse& res) {
                  endpoint(companion, req, res);
                },
                Access::Api};
    route.bodyLimit = kJsonBodyLimit;
    route.blocking = true;
    return route;
  };
  router.exact("/api/setup", blocking(setupEndpoint));
  router.exact("/api/vault/reveal", blocking(revealEndpoint));
  router.exact("/api/heartbeat", blocking(heartbeatEndpoint));
  // The shard files: public (no Host check), any method.
  router.subtree("/shards/", Route{[&companion](const Request& req, HttpResponse& res) {
                                     serveShard(companion, req, res);
                                   },
                                   Access::Public});
  return router;
}

}  // namespace narv::web
