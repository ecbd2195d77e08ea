// The one way local JSON endpoints answer: Content-Type application/json,
// compact JSON and one final line feed.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "json/json.h"
#include "web/router.h"

namespace narv::web {

template <class T>
void jsonReply(Response& res, unsigned status, const T& value) {
  res.result(static_cast<http::status>(status));
  res.set(http::field::content_type, "application/json");
  auto body = json::encode(value);
  // An encoding failure leaves the body empty; the client sees a short reply.
  res.body() = body ? std::move(*body) : std::string();
  if (body) res.body() += '\n';
}

// jsonReply for values that hold secrets: the text is written into room
// reserved beforehand, so that no shorter copy is left behind unwiped by a
// growing string. The caller wipes the reply body once it is sent.
template <class T>
void secretJsonReply(Response& res, unsigned status, const T& value) {
  res.result(static_cast<http::status>(status));
  res.set(http::field::content_type, "application/json");
  std::string& body = res.body();
  body.clear();
  body.reserve(64 * 1024);
  json::Writer w(body);
  json::writeValue(w, value);
  if (w.error()) {
    body.clear();
    return;
  }
  body += '\n';
}

// {"error": message} with the given status.
inline void jsonError(Response& res, unsigned status, std::string_view message) {
  jsonReply(res, status, std::map<std::string, std::string>{{"error", std::string(message)}});
}

}  // namespace narv::web
