// The HTTP client's own rules (transport errors, redirects, the token's origin,
// certificates, URLs in errors), driven through apiJSON as the
// companion drives it.
#include <cstdlib>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "api/api_json.h"
#include "coordination_server.h"

namespace narv::api {
namespace {

using narv::testing::CoordinationServer;
using narv::testing::header;
using narv::testing::member;
using narv::testing::NodeProcess;
using narv::testing::ServerCallTest;
using narv::testing::sourceDir;

class HttpClientTest : public ServerCallTest {};

TEST_F(HttpClientTest, TransportFailureNamesMethodAndUrl) {
  auto r = apiJSON(client_, "POST", "http://127.0.0.1:1/api/v1/nodes/heartbeat", "",
                   std::map<std::string, int>{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("POST \"http://127.0.0.1:1/api/v1/nodes/heartbeat\": ", 0),
            0u)
      << r.error().message();
  auto bad = apiJSON(client_, "GET", "not a url", "", kNone);
  EXPECT_FALSE(bad);
}

TEST_F(HttpClientTest, BearerTokenStaysWithItsHost) {
  // A redirect to another host name of the same server must not carry the
  // token. A 307 of a call without a body is followed; a 301 of a POST goes on
  // as a GET; both reach the other host without the token.
  std::string other = url("/api/v1/network/relays");
  other.replace(other.find("127.0.0.1"), 9, "localhost");
  for (const char* status : {"307", "301"}) {
    SCOPED_TRACE(status);
    server_->clearRequests();
    server_->override("/api/v1/account/vault",
                      R"({"redirect":")" + other + R"(","status":)" + status + R"(,"times":1})");
    auto r = std::string(status) == "307"
                 ? apiJSON(client_, "GET", url("/api/v1/account/vault"), "secret-token", kNone)
                 : apiJSON(client_, "POST", url("/api/v1/account/vault"), "secret-token",
                           std::map<std::string, int>{});
    ASSERT_TRUE(r) << r.error().message();
    log_ = server_->requests();
    ASSERT_EQ(log_.items.size(), 2u);
    EXPECT_EQ(header(log_.items[0], "authorization"), "Bearer secret-token");
    EXPECT_EQ(header(log_.items[1], "authorization"), "<absent>");
    EXPECT_EQ(header(log_.items[1], "host").rfind("localhost:", 0), 0u);
    EXPECT_EQ(member(log_.items[1], "method")->text, "GET");
  }
}

// Where a redirect leads and what it carries there. The target is this
// server's path "/to" under another host name or on another server when the
// case says so.
TEST_F(HttpClientTest, RedirectsKeepTheBodyOnlyWhereItIsMeantFor) {
  CoordinationServer otherPort;
  NARV_SKIP_WITHOUT_NODE(otherPort);
  ASSERT_FALSE(otherPort.url().empty());
  const std::string body = R"({"password":"pw"})";
  enum Where { Same, OtherHost, OtherPort };
  struct Case {
    const char* method;
    bool withBody;
    int status;
    Where where;
    const char* wantMethod;  // at the target; nullptr: refused, nothing sent there
    bool wantBody;
  } cases[] = {
      {"POST", true, 301, Same, "GET", false},
      {"POST", true, 302, Same, "GET", false},
      {"POST", true, 303, Same, "GET", false},
      {"PUT", true, 303, Same, "GET", false},
      {"POST", true, 302, OtherPort, "GET", false},
      {"POST", true, 307, Same, "POST", true},
      {"PUT", true, 308, Same, "PUT", true},
      {"POST", true, 307, OtherPort, nullptr, false},
      {"POST", true, 308, OtherHost, nullptr, false},
      {"PUT", true, 307, OtherHost, nullptr, false},
      {"GET", false, 307, OtherPort, "GET", false},
      {"POST", false, 308, OtherHost, "POST", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status) + " to " +
                 (c.where == Same        ? "same origin"
                  : c.where == OtherHost ? "other host"
                                         : "other port"));
    CoordinationServer& there = c.where == OtherPort ? otherPort : *server_;
    std::string target = there.url() + "/to";
    if (c.where == OtherHost) target.replace(target.find("127.0.0.1"), 9, "localhost");
    server_->clearRequests();
    otherPort.clearRequests();
    server_->override("/from", R"({"redirect":")" + target + R"(","status":)" +
                                   std::to_string(c.status) + R"(,"times":1})");
    there.override("/to", R"({"status":200,"body":"{}","times":1})");

    auto r = c.withBody ? apiJSONRaw(client_, c.method, url("/from"), "", body, nullptr)
                        : apiJSONRaw(client_, c.method, url("/from"), "", std::nullopt, nullptr);
    json::Value log = there.requests();
    std::size_t before = c.where == OtherPort ? 0 : 1;  // the redirected request itself
    if (c.wantMethod == nullptr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), std::string(c.method) + " \"" + url("/from") +
                                         "\": redirect to \"" + target + "\" refused: a " +
                                         std::to_string(c.status) +
                                         " would send the request body to another origin");
      EXPECT_EQ(log.items.size(), before);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(log.items.size(), before + 1);
    const json::Value& arrived = log.items.back();
    EXPECT_EQ(member(arrived, "path")->text, "/to");
    EXPECT_EQ(member(arrived, "method")->text, c.wantMethod);
    EXPECT_EQ(member(arrived, "rawBody")->text, c.wantBody ? body : "");
    EXPECT_EQ(header(arrived, "content-length"),
              c.wantBody ? std::to_string(body.size()) : "<absent>");
  }
}

TEST_F(HttpClientTest, FollowsAtMostTenRedirects) {
  for (int hops : {10, 11}) {
    SCOPED_TRACE(hops);
    server_->clearRequests();
    server_->override("/loop",
                      R"({"redirect":"/loop","status":302,"times":)" + std::to_string(hops) + "}");
    auto r = apiJSON(client_, "GET", url("/loop"), "", kNone);
    log_ = server_->requests();
    if (hops == 10) {
      // The eleventh request finds no override and reaches the 404 route.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "not found");
      EXPECT_EQ(log_.items.size(), 11u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "GET \"" + url("/loop") + "\": stopped after 10 redirects");
      EXPECT_EQ(log_.items.size(), 11u);
    }
  }
}

// Replies this client does not follow: they are not 2xx and fail as such, or
// name a target it will not go to.
TEST_F(HttpClientTest, RedirectsNotFollowed) {
  struct Case {
    const char* mode;
    const char* wantError;
  } cases[] = {
      {R"({"redirect":"/api/v1/network/relays","status":300})", "HTTP 300: "},
      {R"({"redirect":"/api/v1/network/relays","status":304})", "HTTP 304: "},
      {R"({"status":302,"body":"moved"})", "HTTP 302: moved"},
      {R"({"redirect":"","status":302})", "HTTP 302: "},
      {R"({"redirect":"ftp://127.0.0.1/x","status":302})",
       "GET \"<url>\": redirect to \"ftp://127.0.0.1/x\" refused: not an http or https URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    server_->clearRequests();
    server_->override("/from", c.mode);
    auto r = apiJSON(client_, "GET", url("/from"), "", kNone);
    ASSERT_FALSE(r);
    std::string want = c.wantError;
    if (auto at = want.find("<url>"); at != std::string::npos) want.replace(at, 5, url("/from"));
    EXPECT_EQ(r.error().message(), want);
    EXPECT_EQ(server_->requests().items.size(), 1u);
  }
}

TEST_F(HttpClientTest, UrlsInErrorsHideUserInformation) {
  auto r = apiJSON(client_, "POST", "http://user:secret@127.0.0.1:1/api/v1/nodes/heartbeat", "",
                   std::map<std::string, int>{});
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message().rfind("POST \"http://***@127.0.0.1:1/api/v1/nodes/heartbeat\": ", 0), 0u)
      << r.error().message();
  EXPECT_EQ(r.error().message().find("secret"), std::string::npos) << r.error().message();

  // A refused redirect names its target without the password either.
  CoordinationServer otherPort;
  std::string target = otherPort.url() + "/to";
  target.insert(target.find("127.0.0.1"), "user:secret@");
  server_->override("/from", R"({"redirect":")" + target + R"(","status":307,"times":1})");
  r = apiJSON(client_, "POST", url("/from"), "", std::map<std::string, int>{});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("redirect to \"" +
                                     std::string(otherPort.url()).insert(7, "***@") + "/to\""),
            std::string::npos)
      << r.error().message();
  EXPECT_EQ(r.error().message().find("secret"), std::string::npos) << r.error().message();
}

// An HTTPS peer with a self-signed certificate for 127.0.0.1. "/<status>/http"
// redirects to the URL given as its second argument, "/<status>/https" to its
// own "/x"; everything else answers {"ok":true}.
constexpr const char* kHttpsServer = R"(
const https = require('node:https'); const fs = require('node:fs');
const dir = process.argv[1], plain = process.argv[2];
const s = https.createServer({key: fs.readFileSync(dir + '/key.pem'), cert: fs.readFileSync(dir + '/cert.pem')},
  (req, res) => {
    const m = /^\/(\d{3})\/(https?)$/.exec(req.url);
    if (m) { res.writeHead(Number(m[1]), {location: m[2] === 'http' ? plain : '/x'}); return res.end(); }
    res.setHeader('content-type', 'application/json'); res.end('{"ok":true}');
  });
s.listen(0, '127.0.0.1', () => console.log('listening on https://127.0.0.1:' + s.address().port));
)";

// Sets SSL_CERT_FILE for the life of the object.
class TrustFile {
 public:
  explicit TrustFile(const std::string& file) {
    const char* saved = std::getenv("SSL_CERT_FILE");
    if (saved != nullptr) saved_ = saved;
    testing::setEnv("SSL_CERT_FILE", file);
  }
  ~TrustFile() {
    if (saved_) {
      testing::setEnv("SSL_CERT_FILE", *saved_);
    } else {
      testing::unsetEnv("SSL_CERT_FILE");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(HttpClientHttps, VerifiesCertificates) {
  std::string tls = sourceDir() + "/tests/fixtures/tls";
  NodeProcess server({"-e", kHttpsServer, tls, "http://127.0.0.1:1/"});
  NARV_SKIP_WITHOUT_NODE(server);
  ASSERT_FALSE(server.url().empty()) << server.problem();
  std::map<std::string, json::Value> reply;
  {
    net::HttpClient client(std::chrono::seconds(30));
    auto r = apiJSON(client, "GET", server.url() + "/x", "", kNone, &reply);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("GET \"https://127.0.0.1:"), std::string::npos);
  }
  TrustFile trust(tls + "/cert.pem");
  net::HttpClient trusting(std::chrono::seconds(30));
  auto r = apiJSON(trusting, "GET", server.url() + "/x", "", kNone, &reply);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(reply.at("ok").boolean);
}

// https never continues over plain http, whatever the method or the code;
// https to https is followed.
TEST(HttpClientHttps, RefusesRedirectsToPlainHttp) {
  CoordinationServer plain;
  NARV_SKIP_WITHOUT_NODE(plain);
  ASSERT_FALSE(plain.url().empty()) << plain.problem();
  std::string target = plain.url() + "/api/v1/network/relays";
  std::string shown = target;
  target.insert(target.find("127.0.0.1"), "user:pw@");
  shown.insert(shown.find("127.0.0.1"), "***@");
  std::string tls = sourceDir() + "/tests/fixtures/tls";
  NodeProcess server({"-e", kHttpsServer, tls, target});
  ASSERT_FALSE(server.url().empty()) << server.problem();
  TrustFile trust(tls + "/cert.pem");
  net::HttpClient client(std::chrono::seconds(30));

  struct Case {
    const char* method;
    int status;
    const char* to;
    bool ok;
  } cases[] = {
      {"GET", 301, "http", false},  {"GET", 302, "http", false},  {"POST", 303, "http", false},
      {"GET", 307, "http", false},  {"POST", 308, "http", false}, {"GET", 302, "https", true},
      {"POST", 307, "https", true},
  };
  for (const auto& c : cases) {
    std::string from = server.url() + "/" + std::to_string(c.status) + "/" + c.to;
    SCOPED_TRACE(std::string(c.method) + " " + from);
    plain.clearRequests();
    std::map<std::string, json::Value> reply;
    auto r = std::string(c.method) == "GET"
                 ? apiJSON(client, c.method, from, "", kNone, &reply)
                 : apiJSON(client, c.method, from, "", std::map<std::string, int>{}, &reply);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(reply.at("ok").boolean);
      continue;
    }
    ASSERT_FALSE(r);
    std::string expected = c.method;
    expected.append(" \"").append(from).append("\": redirect to \"").append(shown);
    expected.append("\" refused: https to http");
    EXPECT_EQ(r.error().message(), expected);
    EXPECT_EQ(plain.requests().items.size(), 0u);
  }
}

}  // namespace
}  // namespace narv::api
