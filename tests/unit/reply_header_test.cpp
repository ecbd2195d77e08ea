/*
 * Checks that appendReplyHeader writes byte for byte what Beast's serializer would send for the
 * same header. Each case builds a response, appends its header to a string that already holds
 * text, and compares the result with the output of beastHeader, which takes a copy, so both sides
 * read the same state.
 */
#include "web/reply_header.h"

#include <string>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

namespace narv::web {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// What Beast's own serializer sends for the header of `res`.
std::string beastHeader(http::response<http::string_body> res) {
  // Only the header is moved over, out of the by-value parameter, so the caller's response stays
  // whole. A Content-Length set earlier travels along as an ordinary field.
  http::response<http::empty_body> header{std::move(res.base())};
  http::response_serializer<http::empty_body> sr(header);
  // Makes the serializer offer the header apart from the body, so the loop can stop at
  // is_header_done.
  sr.split(true);
  std::string out;
  beast::error_code ec;
  while (!ec && !sr.is_header_done()) {
    sr.next(ec, [&](beast::error_code&, const auto& buffers) {
      std::size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      // Without consume the serializer would offer the same buffers again and the loop would not
      // end.
      sr.consume(n);
    });
  }
  return out;
}

// The replies the server writes: each kind of status, both versions, kept
// and closed connections, a reason set by hand and fields in the order set.
TEST(ReplyHeader, SameBytesAsBeastsSerializer) {
  struct Case {
    const char* name;
    http::status status;
    unsigned version;
    bool keepAlive;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    const char* reason = nullptr;
  };
  const std::vector<Case> cases = {
      {"status",
       http::status::ok,
       11,
       true,
       {{"Content-Type", "application/json"}, {"Date", "Mon, 14 Dec 2026 14:00:00 GMT"}},
       "{\"configured\":true}\n"},
      {"closed",
       http::status::bad_request,
       11,
       false,
       {{"Content-Type", "text/plain; charset=utf-8"}, {"Connection", "close"}},
       "400 Bad Request"},
      {"http/1.0 kept",
       http::status::ok,
       10,
       true,
       {{"Content-Type", "text/html; charset=utf-8"}},
       "x"},
      {"http/1.0 closed", http::status::not_found, 10, false, {}, "404 page not found"},
      {"shard",
       http::status::partial_content,
       11,
       true,
       {{"Content-Type", "application/octet-stream"},
        {"Last-Modified", "Mon, 14 Dec 2026 13:00:00 GMT"},
        {"Accept-Ranges", "bytes"},
        {"Content-Range", "bytes 0-9/4096"},
        {"Content-Security-Policy", "sandbox"},
        {"X-Content-Type-Options", "nosniff"}},
       "0123456789"},
      {"not modified", http::status::not_modified, 11, true, {{"ETag", "\"a\""}}, ""},
      {"redirect",
       http::status::moved_permanently,
       11,
       true,
       {{"Location", "/shards/"}},
       "<a></a>"},
      {"unknown code", static_cast<http::status>(599), 11, true, {}, ""},
      {"own reason", http::status::ok, 11, true, {{"X-A", "1"}}, "", "Fine"},
  };
  for (const auto& c : cases) {
    http::response<http::string_body> res{c.status, c.version};
    for (const auto& [name, value] : c.fields) res.set(name, value);
    res.body() = c.body;
    // A 304 with an empty body would otherwise gain a Content-Length: 0 field.
    if (c.status != http::status::not_modified) res.prepare_payload();
    // Comes after the fields because it edits Connection: HTTP/1.1 closed needs "close", HTTP/1.0
    // kept needs "keep-alive".
    res.keep_alive(c.keepAlive);
    if (c.reason) res.reason(c.reason);
    // The prefix shows that the header is appended and earlier content kept.
    std::string ours = "left as it was|";
    appendReplyHeader(ours, res.base());
    EXPECT_EQ(ours, "left as it was|" + beastHeader(res)) << c.name;
  }
}

}  // namespace
}  // namespace narv::web
