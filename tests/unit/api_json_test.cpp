// apiJSON: what goes out (content type, token, body) and how each kind of
// reply becomes a value or an error.
#include <map>

#include <gtest/gtest.h>

#include "api/api_json.h"
#include "coordination_server.h"

namespace narv::api {
namespace {

using narv::testing::header;
using narv::testing::member;
using narv::testing::ServerCallTest;

class ApiJsonTest : public ServerCallTest {};

TEST_F(ApiJsonTest, HeadersAndBody) {
  // A GET without a value: the content type all the same, no token, no body.
  std::map<std::string, json::Value> relays;
  ASSERT_TRUE(apiJSON(client_, "GET", url("/api/v1/network/relays"), "", kNone, &relays));
  const json::Value& get = lastRequest();
  EXPECT_EQ(header(get, "content-type"), "application/json");
  EXPECT_EQ(header(get, "authorization"), "<absent>");
  EXPECT_EQ(member(get, "rawBody")->text, "");

  // A map goes out with its keys in byte order, the token as a bearer token.
  server_->override("/api/v1/auth/login", R"({"status":200,"body":"{\"ok\":true}"})");
  std::map<std::string, std::string> body{{"password", "p<&>"}, {"email", "e"}};
  ASSERT_TRUE(apiJSON(client_, "POST", url("/api/v1/auth/login"), "tok", body));
  const json::Value& post = lastRequest();
  EXPECT_EQ(member(post, "rawBody")->text, R"({"email":"e","password":"p\u003c\u0026\u003e"})");
  EXPECT_EQ(header(post, "authorization"), "Bearer tok");
}

TEST_F(ApiJsonTest, ReplyForms) {
  struct Case {
    const char* mode;
    bool withTarget;
    const char* wantError;  // nullptr: success
  } cases[] = {
      {R"({"status":204,"body":""})", false, nullptr},
      {R"({"status":204,"body":""})", true, "unexpected end of JSON input"},
      {R"({"status":200,"body":"null"})", true, nullptr},
      {R"({"status":200,"body":"[]"})", true, "json: cannot unmarshal array"},
      {R"({"status":500,"body":"{\"error\":\"boom\"}"})", true, "boom"},
      {R"({"status":400,"body":"{\"error\":null}"})", false, "HTTP 400: {\"error\":null}"},
      {R"({"status":401,"body":"{\"error\":\"\"}"})", false, ""},
      {R"({"status":409,"body":"{\"error\":42}"})", false, "42"},
      {R"({"status":502,"body":"\n <html>bad gateway</html>\n","contentType":"text/html"})", false,
       "HTTP 502: <html>bad gateway</html>"},
      {R"({"status":404,"body":"[1,2]"})", false, "HTTP 404: [1,2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    server_->override("/api/v1/nodes/heartbeat", c.mode);
    std::map<std::string, json::Value> target;
    auto r = c.withTarget ? apiJSON(client_, "POST", url("/api/v1/nodes/heartbeat"), "",
                                    std::map<std::string, int>{}, &target)
                          : apiJSON(client_, "POST", url("/api/v1/nodes/heartbeat"), "",
                                    std::map<std::string, int>{});
    if (c.wantError == nullptr) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message().rfind(c.wantError, 0), 0u) << r.error().message();
    }
  }
}

TEST_F(ApiJsonTest, ReadsAtMost64MiB) {
  server_->override("/api/v1/network/relays", R"({"hugeBody":70000000})");
  std::map<std::string, json::Value> target;
  auto r = apiJSON(client_, "GET", url("/api/v1/network/relays"), "", kNone, &target);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unexpected end of JSON input");
}

}  // namespace
}  // namespace narv::api
