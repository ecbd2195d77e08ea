#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/log_safe.h"
#include "platform/system.h"

namespace narv::net {

namespace {

// The first of two environment variables that is set and not empty, as
// UTF-8 (on Windows read through the wide environment: a proxy or
// certificate path outside the ANSI code page arrives whole).
std::string env(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    std::string v = platform::environmentVariable(name);
    if (!v.empty()) return v;
  }
  return {};
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Scheme, host and port of an absolute URL: what decides where a request
// goes. Host lower-case without brackets; port always given, the scheme's
// default when the URL names none.
struct Origin {
  bool ok = false;
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

Origin originOf(const std::string& url) {
  Origin o;
  CURLU* u = curl_url();
  if (u == nullptr) return o;
  auto part = [u](CURLUPart which, unsigned flags, std::string& out) {
    char* text = nullptr;
    if (curl_url_get(u, which, &text, flags) != CURLUE_OK || text == nullptr) return false;
    out = text;
    curl_free(text);
    return true;
  };
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME) == CURLUE_OK &&
      part(CURLUPART_SCHEME, 0, o.scheme) && part(CURLUPART_HOST, 0, o.host) &&
      part(CURLUPART_PORT, CURLU_DEFAULT_PORT, o.port)) {
    o.scheme = lower(o.scheme);
    o.host = lower(o.host);
    if (o.host.size() > 2 && o.host.front() == '[') o.host = o.host.substr(1, o.host.size() - 2);
    o.ok = o.scheme == "http" || o.scheme == "https";
  }
  curl_url_cleanup(u);
  return o;
}

// `location` (absolute or relative) read against `base`, as an absolute URL;
// empty when it cannot be read.
std::string resolveURL(const std::string& base, const std::string& location) {
  std::string out;
  CURLU* u = curl_url();
  if (u == nullptr) return out;
  char* text = nullptr;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), CURLU_GUESS_SCHEME) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) ==
          CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK && text != nullptr) {
    out = text;
  }
  curl_free(text);
  curl_url_cleanup(u);
  return out;
}

bool isAuthorization(const std::string& header) {
  constexpr std::string_view name = "authorization:";
  return header.size() >= name.size() && lower(header.substr(0, name.size())) == name;
}

// The status codes this client follows when the reply names a Location.
bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

constexpr int kMaxRedirects = 10;
// Bytes of a redirect's own body read (and dropped) before the connection is
// given up instead of drained.
constexpr std::size_t kRedirectBodyDrain = 64 * 1024;

bool isLoopbackHost(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// One exchange of a request: a reply that is a redirect to follow is read
// and dropped here; only the final reply reaches the sink.
struct Transfer {
  const ResponseSink* sink = nullptr;
  CURL* handle = nullptr;
  bool statusSent = false;
  bool stoppedByUs = false;
  enum class Kind { Unknown, Redirect, Final } kind = Kind::Unknown;
  std::size_t drained = 0;

  // The Location of a reply that is a redirect to follow (one of the
  // redirect codes with a Location that is not empty), or nothing.
  std::optional<std::string> redirectLocation() const {
    long code = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    if (!isRedirect(code)) return std::nullopt;
    curl_header* location = nullptr;
    if (curl_easy_header(handle, "Location", 0, CURLH_HEADER, -1, &location) != CURLHE_OK ||
        location == nullptr || location->value == nullptr) {
      return std::nullopt;
    }
    // (An empty value can come with its line's CR.)
    constexpr std::string_view space = " \t\r\n";
    std::string_view value = location->value;
    while (!value.empty() && space.find(value.front()) != std::string_view::npos) {
      value.remove_prefix(1);
    }
    while (!value.empty() && space.find(value.back()) != std::string_view::npos) {
      value.remove_suffix(1);
    }
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }

  bool sendStatus() {
    if (statusSent) return true;
    statusSent = true;
    long code = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    if (sink->onStatus && !sink->onStatus(code)) {
      stoppedByUs = true;
      return false;
    }
    return true;
  }
};

std::size_t onBody(char* data, std::size_t size, std::size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * nmemb;
  if (t->kind == Transfer::Kind::Unknown) {
    t->kind = t->redirectLocation() ? Transfer::Kind::Redirect : Transfer::Kind::Final;
  }
  if (t->kind == Transfer::Kind::Redirect) {
    t->drained += n;
    if (t->drained <= kRedirectBodyDrain) return n;
    t->stoppedByUs = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (!t->sendStatus()) return CURL_WRITEFUNC_ERROR;
  if (n == 0) return 0;
  if (t->sink->onData && !t->sink->onData(data, n)) {
    t->stoppedByUs = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

}  // namespace

struct HttpClient::Impl {
  std::chrono::seconds timeout;
  std::string httpProxy, httpsProxy, noProxy, caFile, caDir;

  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // Each request has an easy handle of its own, made for it and cleaned up
  // after it; what is worth keeping between requests (connections, DNS, TLS
  // sessions) lives in `share`. A handle used before reads freed memory in
  // libcurl 7.88 when a reply has a folded header line right after its
  // status line.
  CURL* acquire() { return curl_easy_init(); }
  void release(CURL* h) { curl_easy_cleanup(h); }
};

HttpClient::HttpClient(std::chrono::seconds timeout) : impl_(std::make_unique<Impl>()) {
  globalInit();
  impl_->timeout = timeout;
  impl_->httpProxy = env("HTTP_PROXY", "http_proxy");
  impl_->httpsProxy = env("HTTPS_PROXY", "https_proxy");
  impl_->noProxy = env("NO_PROXY", "no_proxy");
  impl_->caFile = env("SSL_CERT_FILE", "SSL_CERT_FILE");
  impl_->caDir = env("SSL_CERT_DIR", "SSL_CERT_DIR");

  impl_->share = curl_share_init();
  if (impl_->share != nullptr) {
    curl_share_setopt(
        impl_->share, CURLSHOPT_LOCKFUNC,
        +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
          static_cast<Impl*>(user)->locks[data].lock();
        });
    curl_share_setopt(
        impl_->share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* user) {
          static_cast<Impl*>(user)->locks[data].unlock();
        });
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

HttpClient::~HttpClient() {
  if (impl_->share != nullptr) curl_share_cleanup(impl_->share);
}

// Redirects are followed here rather than by libcurl, which keeps a custom
// method and the body across every kind of redirect and has no notion of the
// rules below:
// - 301, 302 and 303 continue as a GET without a body (HEAD stays HEAD);
// - 307 and 308 repeat the method and the body, but a body never goes to
//   another origin (scheme, host or port) than the one it was meant for;
// - https never continues over plain http;
// - the Authorization header goes only to the request's own origin;
// - at most 10 redirects in a row, all within the one overall time limit.
Result<long> HttpClient::perform(const HttpRequest& request, const ResponseSink& sink) {
  auto fail = [&](const std::string& cause) {
    return Error(request.method + " \"" + safeURL(request.url) + "\": " + cause);
  };
  CURL* h = impl_->acquire();
  if (h == nullptr) return fail("cannot create a transfer");
  struct Releaser {
    Impl* impl;
    CURL* h;
    curl_slist* headers = nullptr;
    ~Releaser() {
      curl_slist_free_all(headers);
      impl->release(h);
    }
  } releaser{impl_.get(), h};

  const auto deadline = std::chrono::steady_clock::now() + impl_->timeout;
  const Origin home = originOf(request.url);
  std::string url = request.url;
  std::string method = request.method;
  const std::string* body = request.body ? &*request.body : nullptr;

  for (int redirects = 0;; ++redirects) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return fail("time limit of " + std::to_string(impl_->timeout.count()) +
                  " seconds reached after " + std::to_string(redirects) + " redirects");
    }
    if (redirects > 0) {  // a new handle for each hop, as for each request
      curl_easy_cleanup(h);
      h = releaser.h = curl_easy_init();
      if (h == nullptr) return fail("cannot create a transfer");
    }
    curl_slist_free_all(releaser.headers);
    releaser.headers = nullptr;

    char errorText[CURL_ERROR_SIZE] = {0};
    Transfer transfer{&sink, h};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!impl_->caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, impl_->caFile.c_str());
    if (!impl_->caDir.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, impl_->caDir.c_str());
    // Without either, trust what the system trusts: on Windows its
    // certificate store, which OpenSSL cannot read by itself.
    if (impl_->caFile.empty() && impl_->caDir.empty() && platform::useNativeCertificateStore()) {
      curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    }

    // Proxies as the environment names them; never for loopback.
    const Origin here = originOf(url);
    const std::string& proxy = here.scheme == "https" ? impl_->httpsProxy : impl_->httpProxy;
    if (proxy.empty() || isLoopbackHost(here.host)) {
      curl_easy_setopt(h, CURLOPT_PROXY, "");
    } else {
      curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
      curl_easy_setopt(h, CURLOPT_NOPROXY, impl_->noProxy.c_str());
    }

    if (method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (body != nullptr) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    // No "Expect: 100-continue" round trip for request bodies.
    releaser.headers = curl_slist_append(releaser.headers, "Expect:");
    const bool sameOrigin = here.ok && here == home;
    for (const auto& header : request.headers) {
      if (!sameOrigin && isAuthorization(header)) continue;
      releaser.headers = curl_slist_append(releaser.headers, header.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, releaser.headers);
    if (request.receiveBuffer != 0) {
      curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(request.receiveBuffer));
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && transfer.stoppedByUs)) {
      std::string cause = escapeForLog(errorText[0] != '\0' ? errorText : curl_easy_strerror(rc));
      // libcurl also says "unsupported protocol" for a peer whose reply is
      // not HTTP ("Received HTTP/0.9"); that is the server's failure, not the URL's.
      const bool badScheme = rc == CURLE_UNSUPPORTED_PROTOCOL && !here.ok;
      if (rc == CURLE_URL_MALFORMAT || badScheme) {
        return fail("unusable URL: " + cause);
      }
      return fail(cause);
    }

    std::optional<std::string> location;
    if (transfer.kind != Transfer::Kind::Final) location = transfer.redirectLocation();
    if (!location) {
      if (!transfer.statusSent) transfer.sendStatus();
      return status;
    }
    std::string target = resolveURL(url, *location);
    auto refuse = [&](const std::string& why) {
      return fail("redirect to \"" + safeURL(target.empty() ? *location : target) +
                  "\" refused: " + why);
    };
    if (redirects == kMaxRedirects) {
      return fail("stopped after " + std::to_string(kMaxRedirects) + " redirects");
    }
    const Origin next = originOf(target);
    if (target.empty() || !next.ok) return refuse("not an http or https URL");
    if (here.scheme == "https" && next.scheme == "http") return refuse("https to http");
    if (status == 307 || status == 308) {
      if (body != nullptr && next != home) {
        return refuse("a " + std::to_string(status) +
                      " would send the request body to another origin");
      }
    } else {
      if (method != "HEAD") method = "GET";
      body = nullptr;
    }
    url = std::move(target);
  }
}

Result<HttpResponse> HttpClient::fetch(const HttpRequest& request, std::size_t limit) {
  HttpResponse response;
  ResponseSink sink;
  sink.onData = [&](const char* data, std::size_t size) {
    std::size_t room = limit - response.body.size();
    response.body.append(data, std::min(room, size));
    return size < room;  // stop once the limit is reached
  };
  auto status = perform(request, sink);
  if (!status) return status.error();
  response.status = *status;
  return response;
}

}  // namespace narv::net
