/*
 * Runs blocking HTTP requests over libcurl and hands each reply to a sink as it arrives. perform
 * takes an easy handle from a pool, sets every option afresh, runs the transfer and gives the
 * handle back; onBody feeds the sink through a Transfer record on perform's stack. fetch is
 * perform with a sink that gathers the body in memory up to a limit. All handles of one Client
 * attach to one share object, so connections, DNS answers and TLS sessions carry over between
 * requests.
 */
#include "api/client.h"

#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <mutex>

namespace narv::api {

namespace {

// The first name wins; a variable that is set but empty counts as unset, so the lower-case one is
// then tried.
std::string env(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

// curl_global_init has to run before other libcurl use, and call_once keeps Clients built at the
// same time on several threads from racing in it.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Host part of an http(s) URL, lower-cased, without brackets or port.
std::string urlHost(const std::string& url) {
  CURLU* u = curl_url();
  std::string host;
  // A URL that does not parse leaves host empty, which isLoopbackHost treats as not loopback; the
  // transfer itself then reports the bad URL.
  if (u != nullptr && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* h = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h != nullptr) {
      host = h;
      curl_free(h);
    }
  }
  curl_url_cleanup(u);
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // libcurl keeps the brackets of an IPv6 literal: "[::1]" has 5 characters, and substr(1, 3)
  // leaves "::1", the form isLoopbackHost compares with.
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return host;
}

bool isLoopbackHost(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// State of one transfer, shared by perform and the write callback. stoppedByUs tells a stop the
// sink asked for from a real write failure, as libcurl reports both as CURLE_WRITE_ERROR.
struct Transfer {
  const ResponseSink* sink = nullptr;
  CURL* handle = nullptr;
  bool statusSent = false;
  bool stoppedByUs = false;

  // Reports the status at most once, before the first body bytes. Returns false only when the sink
  // refuses it.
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

// libcurl may call this many times per reply. Anything but the full count n ends the transfer, so
// a sink returning false is turned into CURL_WRITEFUNC_ERROR.
std::size_t onBody(char* data, std::size_t size, std::size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * nmemb;
  if (!t->sendStatus()) return CURL_WRITEFUNC_ERROR;
  if (n == 0) return 0;
  if (t->sink->onData && !t->sink->onData(data, n)) {
    t->stoppedByUs = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

}  // namespace

struct Client::Impl {
  std::chrono::seconds timeout;
  std::string httpProxy, httpsProxy, noProxy, caFile, caDir;

  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by the curl_lock_data value libcurl passes, so a
  // DNS lookup does not wait for the TLS session cache.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  std::mutex poolMu;
  std::vector<CURL*> pool;

  // Takes the most recently returned handle, or makes one when the pool is empty; null when
  // libcurl cannot create it. The pool has no upper bound and grows to the peak number of
  // concurrent requests.
  CURL* acquire() {
    {
      std::lock_guard lock(poolMu);
      if (!pool.empty()) {
        CURL* h = pool.back();
        pool.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void release(CURL* h) {
    // The options point at locals of perform and at the caller's request, so they are cleared
    // before another request can take the handle.
    curl_easy_reset(h);
    std::lock_guard lock(poolMu);
    pool.push_back(h);
  }
};

// The environment is read here once; later changes to these variables do not affect an existing
// Client.
Client::Client(std::chrono::seconds timeout) : impl_(std::make_unique<Impl>()) {
  globalInit();
  impl_->timeout = timeout;
  impl_->httpProxy = env("HTTP_PROXY", "http_proxy");
  impl_->httpsProxy = env("HTTPS_PROXY", "https_proxy");
  impl_->noProxy = env("NO_PROXY", "no_proxy");
  impl_->caFile = env("SSL_CERT_FILE", "SSL_CERT_FILE");
  impl_->caDir = env("SSL_CERT_DIR", "SSL_CERT_DIR");

  impl_->share = curl_share_init();
  // Without a share object perform passes null to CURLOPT_SHARE, and each handle keeps its own
  // caches.
  if (impl_->share != nullptr) {
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC,
                      +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
                        // The access kind is ignored: shared and exclusive requests both take the
                        // mutex exclusively.
                        static_cast<Impl*>(user)->locks[data].lock();
                      });
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* user) {
      static_cast<Impl*>(user)->locks[data].unlock();
    });
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

Client::~Client() {
  // Handles go first: curl_share_cleanup refuses to free a share that is still attached to a
  // handle, and curl_easy_reset does not detach it. No perform may be running by now.
  for (CURL* h : impl_->pool) curl_easy_cleanup(h);
  if (impl_->share != nullptr) curl_share_cleanup(impl_->share);
}

Result<long> Client::perform(const HttpRequest& request, const ResponseSink& sink) {
  auto fail = [&](const std::string& cause) {
    return Error(request.method + " \"" + request.url + "\": " + cause);
  };
  CURL* h = impl_->acquire();
  if (h == nullptr) return fail("cannot create a transfer");
  // Returns the handle and frees the header list on every way out of perform, early errors
  // included.
  struct Releaser {
    Impl* impl;
    CURL* h;
    curl_slist* headers = nullptr;
    ~Releaser() {
      curl_slist_free_all(headers);
      impl->release(h);
    }
  } releaser{impl_.get(), h};

  char errorText[CURL_ERROR_SIZE] = {0};
  Transfer transfer{&sink, h};
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  // Keeps libcurl from using signals for timeouts, which would be unsound in a process with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
  // Covers the whole transfer, redirects and body included, not just connecting: 30 seconds
  // becomes 30000. In libcurl 0 means no limit.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(impl_->timeout.count() * 1000));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps a redirect from leading to another scheme, such as file.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!impl_->caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, impl_->caFile.c_str());
  if (!impl_->caDir.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, impl_->caDir.c_str());

  // Proxies as the environment names them; never for loopback.
  bool https = request.url.rfind("https:", 0) == 0 || request.url.rfind("HTTPS:", 0) == 0;
  const std::string& proxy = https ? impl_->httpsProxy : impl_->httpProxy;
  if (proxy.empty() || isLoopbackHost(urlHost(request.url))) {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
  } else {
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, impl_->noProxy.c_str());
  }

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    // Tells libcurl to expect no body; otherwise it would wait for the bytes a Content-Length in
    // the reply announces.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    // libcurl keeps this pointer without copying, so request.body must stay unchanged until the
    // transfer ends. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body->size()));
  }
  // No "Expect: 100-continue" round trip for request bodies.
  releaser.headers = curl_slist_append(releaser.headers, "Expect:");
  for (const auto& header : request.headers) {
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
  // A stop by the sink is a success: the caller gets the status and has whatever it accepted so
  // far.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && transfer.stoppedByUs)) {
    std::string cause = errorText[0] != '\0' ? errorText : curl_easy_strerror(rc);
    if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
      return fail("unusable URL: " + cause);
    }
    return fail(cause);
  }
  // A reply without a body never reaches onBody, so the sink learns its status here. The transfer
  // is over, so a refusal changes nothing.
  if (!transfer.statusSent) transfer.sendStatus();
  return status;
}

// A body over the limit is cut, not rejected, and the result does not say so.
Result<HttpResponse> Client::fetch(const HttpRequest& request, std::size_t limit) {
  HttpResponse response;
  ResponseSink sink;
  sink.onData = [&](const char* data, std::size_t size) {
    // Cannot underflow, as the append never takes more than room. With limit 10 and 8 bytes held,
    // room is 2: a chunk of 5 adds 2 bytes and stops the transfer.
    std::size_t room = limit - response.body.size();
    response.body.append(data, std::min(room, size));
    return size < room;  // stop once the limit is reached
  };
  auto status = perform(request, sink);
  if (!status) return status.error();
  response.status = *status;
  return response;
}

}  // namespace narv::api
