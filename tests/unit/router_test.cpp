/*
 * Pins how request paths are cleaned, matched to routes and unescaped. Router::match yields either
 * a route or a redirect location, and the cases run the matched handler to see which route was
 * picked.
 */
#include "web/router.h"

#include <gtest/gtest.h>

namespace narv::web {
namespace {

// Dot segments resolve against the segment before them and stop at the root. A trailing slash
// survives, so "/a/b/../" gives "/a/" while "/a/b/.." gives "/a"; "..." is an ordinary name.
TEST(Router, CleanPath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/api/status", "/api/status"},
      {"//api/status", "/api/status"},
      {"/api/./status", "/api/status"},
      {"/api/../status", "/status"},
      {"/../../x", "/x"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a//b//", "/a/b/"},
      {"a/b", "/a/b"},
      {"/shards/.", "/shards"},
      {"/a/...", "/a/..."},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(Router, MatchesExactSubtreeAndCatchAll) {
  Router r;
  int hit = 0;
  // Each handler stores its own id in the shared hit, which is how a case tells the routes apart.
  auto route = [&hit](int id) {
    return Route{[&hit, id](const Request&, Response&) { hit = id; }};
  };
  // Added first on purpose of the check: a later exact or subtree route still wins over it.
  r.catchAll(route(1));
  r.exact("/api/status", route(2));
  r.subtree("/shards/", route(3));

  struct Case {
    const char* path;
    const char* query;
    int route;             // 0: redirect
    const char* location;  // for redirects
  } cases[] = {
      {"/api/status", "", 2, nullptr},
      {"/api/status/", "", 1, nullptr},
      {"/API/status", "", 1, nullptr},
      {"/shards/", "", 3, nullptr},
      {"/shards/a/b.narvshard", "", 3, nullptr},
      {"/shards", "", 0, "/shards/"},
      {"/shards", "x=1", 0, "/shards/?x=1"},
      {"//shards", "", 0, "/shards/"},
      {"//api/status", "", 0, "/api/status"},
      {"/api/./status", "q", 0, "/api/status?q"},
      {"/shards/../api/status", "", 0, "/api/status"},
      {"/a b/./", "", 0, "/a%20b/"},
      {"/anything", "", 1, nullptr},
  };
  for (const auto& c : cases) {
    Match m = r.match(c.path, c.query);
    // One redirect does all the repairs: "//shards" is cleaned and given its slash in a single
    // step, and the query is carried over.
    if (c.route == 0) {
      ASSERT_TRUE(m.redirect.has_value()) << c.path;
      EXPECT_EQ(*m.redirect, c.location) << c.path;
      EXPECT_EQ(m.route, nullptr);
      continue;
    }
    ASSERT_NE(m.route, nullptr) << c.path;
    EXPECT_FALSE(m.redirect.has_value()) << c.path;
    http::request<http::string_body> msg;
    Response res;
    m.route->handler(Request{msg, c.path, "", false}, res);
    EXPECT_EQ(hit, c.route) << c.path;
  }
}

// Hex digits count in either case, and an escape with a bad, single or absent digit fails the
// whole path.
TEST(Router, Unescape) {
  EXPECT_EQ(unescapePath("/a%20b/%5C%2f"), "/a b/\\/");
  EXPECT_FALSE(unescapePath("/%zz"));
  EXPECT_FALSE(unescapePath("/%4"));
  EXPECT_FALSE(unescapePath("/%"));
}

}  // namespace
}  // namespace narv::web
