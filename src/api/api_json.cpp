#include "api/api_json.h"

#include "base/text.h"

namespace narv::api {

namespace {

// The message of a failed call: the reply's "error" member when the body is
// a JSON object holding one that is not null, else the status and the body.
std::string failureMessage(long status, const std::string& body) {
  auto parsed = json::parse(body);
  if (parsed && parsed->kind == json::Value::Kind::Object) {
    if (const json::Value* error = parsed->find("error"); error != nullptr && !error->isNull()) {
      if (error->kind == json::Value::Kind::String) return error->text;
      auto text = json::encode(*error);
      if (text) return *text;
    }
  }
  return "HTTP " + std::to_string(status) + ": " + std::string(trimSpace(body));
}

}  // namespace

Result<void> apiJSONRaw(net::HttpClient& client, const std::string& method, const std::string& url,
                        std::string_view token, const std::optional<std::string>& body,
                        const std::function<Result<void>(std::string_view)>* decode) {
  net::HttpRequest request;
  request.method = method;
  request.url = url;
  request.body = body;
  request.headers.emplace_back("Content-Type: application/json");
  if (!token.empty()) request.headers.push_back("Authorization: Bearer " + std::string(token));

  auto reply = client.fetch(request, kReplyLimit);
  if (!reply) return reply.error();
  if (reply->status >= 200 && reply->status <= 299) {
    if (decode == nullptr) return {};
    return (*decode)(reply->body);
  }
  return Error(failureMessage(reply->status, reply->body));
}

}  // namespace narv::api
