/*
 * Exercises apiJSON against live servers: a coordination server shared by the ApiJsonTest suite,
 * and a small HTTPS script with a self-signed certificate. A test scripts the reply for a path
 * with override, makes the call, then checks the error text, the decoded target or the requests
 * the server logged. The shared server outlives a single test, so SetUp clears its overrides and
 * log first, and each test installs its own overrides in its body.
 */
#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "api/api_json.h"
#include "coordination_server.h"

namespace narv::api {
namespace {

using narv::testing::CoordinationServer;
using narv::testing::NodeProcess;
using narv::testing::sourceDir;

const json::Value* member(const json::Value& v, std::string_view name) { return v.find(name); }

// Missing data comes back as a marker in angle brackets instead of a null pointer, so a failed
// EXPECT_EQ shows which part was absent, and an absent header differs from one sent empty.
std::string header(const json::Value& request, const std::string& name) {
  const json::Value* headers = member(request, "headers");
  if (headers == nullptr) return "<no headers>";
  const json::Value* h = headers->find(name);
  return h == nullptr ? "<absent>" : h->text;
}

class ApiJsonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new CoordinationServer(); }
  static void TearDownTestSuite() { delete server_; }
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests use server_
    // without checking it again.
    ASSERT_FALSE(server_->url().empty()) << "the coordination server did not start";
    server_->clearOverrides();
    server_->clearRequests();
  }
  // The result refers into log_, which the next call overwrites. Finish with one request before
  // asking for the next, as HeadersAndBody does with get and post.
  const json::Value& lastRequest() {
    log_ = server_->requests();
    static const json::Value none;
    return log_.items.empty() ? none : log_.items.back();
  }
  std::string url(const std::string& path) { return server_->url() + path; }

  static CoordinationServer* server_;
  Client client_{std::chrono::seconds(30)};
  json::Value log_;
};
CoordinationServer* ApiJsonTest::server_ = nullptr;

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
  // With the same 204 reply, a call without a target succeeds, while one with a target fails
  // because there is no JSON to decode. An "error" string becomes the message itself and the
  // number 42 becomes "42", but a null error or a body that is not an object gives "HTTP", the
  // status and the body, trimmed of surrounding whitespace.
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
    // Declared inside the loop so that nothing decoded for one case is left for the next.
    std::map<std::string, json::Value> target;
    auto r = c.withTarget ? apiJSON(client_, "POST", url("/api/v1/nodes/heartbeat"), "",
                                    std::map<std::string, int>{}, &target)
                          : apiJSON(client_, "POST", url("/api/v1/nodes/heartbeat"), "",
                                    std::map<std::string, int>{});
    if (c.wantError == nullptr) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      // rfind with position 0 matches only at the start, so wantError is a prefix: "json: cannot
      // unmarshal array" leaves the rest of the message open.
      EXPECT_EQ(r.error().message().rfind(c.wantError, 0), 0u) << r.error().message();
    }
  }
}

TEST_F(ApiJsonTest, ReadsAtMost64MiB) {
  // 64 MiB is 67,108,864 bytes, so 70,000,000 is past the limit. The cut shows up as a JSON error
  // about the end of input, not as an error about size.
  server_->override("/api/v1/network/relays", R"({"hugeBody":70000000})");
  std::map<std::string, json::Value> target;
  auto r = apiJSON(client_, "GET", url("/api/v1/network/relays"), "", kNone, &target);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unexpected end of JSON input");
}

TEST_F(ApiJsonTest, TransportFailureNamesMethodAndUrl) {
  auto r = apiJSON(client_, "POST", "http://127.0.0.1:1/api/v1/nodes/heartbeat", "",
                   std::map<std::string, int>{});
  ASSERT_FALSE(r);
  // Only the prefix is compared, as the text after it describes the transport failure itself.
  EXPECT_EQ(r.error().message().rfind("POST \"http://127.0.0.1:1/api/v1/nodes/heartbeat\": ", 0),
            0u)
      << r.error().message();
  auto bad = apiJSON(client_, "GET", "not a url", "", kNone);
  EXPECT_FALSE(bad);
}

TEST_F(ApiJsonTest, BearerTokenStaysWithItsHost) {
  // A redirect to another host name of the same server must not carry the
  // token, so the server refuses the redirected call.
  std::string other = url("/api/v1/account/vault");
  // 9 is the length of the numeric host being replaced; the port and path stay, so both names
  // reach the same server.
  other.replace(other.find("127.0.0.1"), 9, "localhost");
  server_->override("/api/v1/account/vault",
                    R"({"redirect":")" + other + R"(","status":307,"times":1})");
  auto r = apiJSON(client_, "PUT", url("/api/v1/account/vault"), "secret-token",
                   std::map<std::string, int>{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unauthorized");
  log_ = server_->requests();
  // Fatal, because the lines below index both entries. Status 307 keeps the method, so the log
  // holds the original PUT and its repeat.
  ASSERT_EQ(log_.items.size(), 2u);
  EXPECT_EQ(header(log_.items[0], "authorization"), "Bearer secret-token");
  EXPECT_EQ(header(log_.items[1], "authorization"), "<absent>");
  EXPECT_EQ(header(log_.items[1], "host").rfind("localhost:", 0), 0u);
}

// An HTTPS peer with a self-signed certificate for 127.0.0.1.
constexpr const char* kHttpsServer = R"(
const https = require('node:https'); const fs = require('node:fs');
const dir = process.argv[1];
const s = https.createServer({key: fs.readFileSync(dir + '/key.pem'), cert: fs.readFileSync(dir + '/cert.pem')},
  (req, res) => { res.setHeader('content-type', 'application/json'); res.end('{"ok":true}'); });
s.listen(0, '127.0.0.1', () => console.log('listening on https://127.0.0.1:' + s.address().port));
)";

TEST(ApiJsonHttps, VerifiesCertificates) {
  std::string tls = sourceDir() + "/tests/fixtures/tls";
  // With -e, Node puts the first extra argument at process.argv[1], which is where the script
  // looks for the certificate directory.
  NodeProcess server({"-e", kHttpsServer, tls});
  ASSERT_FALSE(server.url().empty());
  std::map<std::string, json::Value> reply;
  {
    // Nothing has been told to trust the self-signed certificate yet, so this call must fail, with
    // an error that still names the method and URL.
    Client client(std::chrono::seconds(30));
    auto r = apiJSON(client, "GET", server.url() + "/x", "", kNone, &reply);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("GET \"https://127.0.0.1:"), std::string::npos);
  }
  const char* saved = std::getenv("SSL_CERT_FILE");
  // Copied because the setenv below may invalidate the pointer getenv returned.
  std::string keep = saved ? saved : "";
  ::setenv("SSL_CERT_FILE", (tls + "/cert.pem").c_str(), 1);
  // Both the construction of this client and its request happen while SSL_CERT_FILE names the test
  // certificate.
  Client trusting(std::chrono::seconds(30));
  auto r = apiJSON(trusting, "GET", server.url() + "/x", "", kNone, &reply);
  // Restored before the assertion: ASSERT_TRUE returns from the test on failure and would leave
  // the changed variable to later tests in the process.
  if (saved) ::setenv("SSL_CERT_FILE", keep.c_str(), 1); else ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(reply.at("ok").boolean);
}

}  // namespace
}  // namespace narv::api
