#include "web/local_handler.h"

#include "web/json_reply.h"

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

}  // namespace

Router localHandler(Companion& companion) {
  Router router;
  router.catchAll(Route{servePage, Access::Page});
  router.exact("/api/status", Route{[&companion](const Request&, HttpResponse& res) {
                                      jsonReply(res, 200, companion.statusSnapshot());
                                    },
                                    Access::Api});
  // Routes of the setup, reveal and heartbeat endpoints and of the shard
  // files are added here.
  return router;
}

}  // namespace narv::web
