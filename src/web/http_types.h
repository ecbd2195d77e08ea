// What the server and its handlers exchange: the request as a handler sees
// it, the reply, and a reply body streamed from an open file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http.hpp>

#include "platform/file.h"

namespace narv::web {

namespace http = boost::beast::http;

using Response = http::response<http::string_body>;

// A reply body taken from an open file instead of Response::body(). After
// the header the server writes, for each part in turn, its `prefix` and then
// `length` bytes of the file from `offset` on; last comes `suffix`. A whole
// file or a single range is one part without prefix; a multipart/byteranges
// body has the part headers as prefixes and the closing boundary as suffix.
struct FileBody {
  struct Part {
    std::string prefix;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  platform::File file;  // from platform::openForServing
  std::vector<Part> parts;
  std::string suffix;
  // The whole body already read, for a small file: the server then sends
  // these bytes with the header instead of reading the file again. The
  // parts describe the same bytes.
  std::string loaded;

  // The Content-Length of the body.
  std::uint64_t size() const {
    std::uint64_t n = suffix.size();
    for (const auto& p : parts) n += p.prefix.size() + p.length;
    return n;
  }
};

// What a handler sees of a request.
struct Request {
  const http::request<http::string_body>& message;  // header and, if read, body
  std::string path;                                 // percent-decoded URL path
  std::string rawQuery;                             // after "?", undecoded
  bool bodyTooLarge = false;  // the body went past the route's limit; `message.body()` holds
                              // only its first bodyLimit bytes
  // Where a handler puts a file to answer with: the server then sends the
  // response's header with Content-Length set to the file body's size and
  // streams the file after it (nothing after the header for HEAD). Null where
  // files cannot be streamed; the handler then fills the string body itself.
  std::optional<FileBody>* fileBody = nullptr;

  std::string_view method() const { return message.method_string(); }
};

}  // namespace narv::web
