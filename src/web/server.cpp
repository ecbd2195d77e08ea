#include "web/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/secret.h"
#include "platform/file.h"
#include "platform/send_file.h"
#include "platform/socket.h"
#include "platform/system.h"
#include "platform/descriptors.h"
#include "web/http_date.h"
#include "web/json_reply.h"
#include "web/reply_header.h"

namespace narv::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr auto kHeaderTimeout = 10s;
// A request body that brings no bytes for this long ends its connection.
constexpr auto kBodyStallTimeout = 10s;
// Connections held at once; beyond that the server stops accepting until one
// closes, so that a crowd of idle or stalled clients cannot use up the
// process's file descriptors.
constexpr std::size_t kMaxConnections = 1024;
// Descriptors the process asks for: the connections at the cap and room for
// its own files, outgoing connections and shard transfers besides.
constexpr std::uint64_t kDescriptorsWanted = kMaxConnections + 1024;
// What a body of unknown length (chunked) on a route with secrets may grow to
// without moving: a string that grows leaves its old, unwiped copy behind.
constexpr std::size_t kSecretBodyReserve = 64 * 1024;
constexpr auto kErrorWriteTimeout = 10s;
// A file reply ends when the client takes no bytes for this long.
constexpr auto kSendIdleTimeout = 60s;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The text of a socket error: a system code through the platform's one
// mapping (the same words on every system), anything else as Asio says it.
std::string socketErrorText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return platform::errorText(ec.value());
  return lowerFirst(ec.message());
}

// The Date header, formatted once per second per thread.
std::string_view httpDate() {
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string text;
  std::time_t t = std::time(nullptr);
  if (t != cachedSecond) {
    text = formatHttpDate(static_cast<std::int64_t>(t));
    cachedSecond = t;
  }
  return text;
}

bool isTemporaryAcceptError(const boost::system::error_code& ec) {
  namespace err = asio::error;
  return ec == err::no_descriptors || ec == err::no_buffer_space || ec == err::no_memory ||
         ec == err::connection_aborted || ec == err::interrupted ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

Response plainError(unsigned status, std::string_view text) {
  Response res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = std::string(text);
  res.prepare_payload();
  res.keep_alive(false);
  return res;
}

// Statuses whose replies have no body and no Content-Length.
bool isBodyless(http::status status) {
  return status == http::status::not_modified || status == http::status::no_content ||
         http::to_status_class(status) == http::status_class::informational;
}

// Paths whose replies must never act as a page of this origin: /shards/ serves
// bytes from elsewhere, sniffed as HTML where they look like it.
bool isShardsPath(std::string_view path) { return path.substr(0, 7) == "/shards"; }

void addShardsHeaders(Response& res) {
  res.set("Content-Security-Policy", "sandbox");
  res.set("X-Content-Type-Options", "nosniff");
}

// Wipes all of a string's storage, not only the bytes it holds now.
void wipeStorage(std::string& s) {
  s.resize(s.capacity());
  wipeMemory(s.data(), s.size());
  s.clear();
}

using ConnectionBuffer = beast::basic_flat_buffer<WipingAllocator<char>>;

// Wipes the bytes a connection's buffer has already handed on (a request body
// with a password passes through it) and keeps those not yet read.
void wipeSpare(ConnectionBuffer& buffer) {
  std::string pending = beast::buffers_to_string(buffer.data());
  buffer.consume(buffer.size());
  for (auto b : beast::buffers_range(buffer.prepare(buffer.capacity())))
    wipeMemory(b.data(), b.size());
  auto out = buffer.prepare(pending.size());
  buffer.commit(asio::buffer_copy(out, asio::buffer(pending)));
  wipeString(pending);
}

FailureThrottle::Outcome outcomeOf(const Response& res) {
  if (res.result() == http::status::unauthorized) return FailureThrottle::Outcome::Failure;
  if (http::to_status_class(res.result()) == http::status_class::successful) {
    return FailureThrottle::Outcome::Success;
  }
  return FailureThrottle::Outcome::Neutral;
}

// Waits, on a timer and holding no thread, until the throttle lets the
// request start.
asio::awaitable<void> enterThrottle(FailureThrottle& throttle) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  for (;;) {
    std::weak_ptr<asio::steady_timer> weak = timer;
    auto retry = throttle.tryStart(FailureThrottle::Clock::now(), [weak] {
      // On the timer's own executor: a timer is not safe for use from two
      // threads at once.
      if (auto t = weak.lock()) asio::post(t->get_executor(), [t] { t->cancel(); });
    });
    if (!retry) co_return;
    timer->expires_at(*retry);
    co_await timer->async_wait(tuple);
  }
}

// A file reply: header, then (unless `withBody` is false) the body, sent by
// the platform's file sending. False when the connection cannot go on: the
// client went away or stalled, or the file turned out shorter than
// announced.
asio::awaitable<bool> sendFileReply(beast::tcp_stream& stream, const std::string& head,
                                    const FileBody& body, bool withBody) {
  std::vector<platform::SendPiece> pieces;
  pieces.reserve(body.parts.size() + 2);
  pieces.push_back({head});
  if (withBody && !body.loaded.empty()) {
    pieces.push_back({body.loaded});  // read already: goes out with the header in one write
  } else if (withBody) {
    for (const auto& part : body.parts)
      pieces.push_back({part.prefix, &body.file, part.offset, part.length});
    if (!body.suffix.empty()) pieces.push_back({body.suffix});
  }
  co_return co_await platform::sendPieces(stream.socket(), pieces, kSendIdleTimeout);
}

}  // namespace

struct Server::Impl {
  explicit Impl(Router r) : router(std::move(r)) {}

  // Network threads, each running an io_context of its own: a connection
  // lives on one of them from its accept on, so it needs no strand, and every
  // thread waits for its own sockets as the others wait for theirs.
  const unsigned kNetworkThreads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  Router router;
  std::vector<std::unique_ptr<asio::io_context>> iocs = [n = kNetworkThreads] {
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (unsigned i = 0; i < n; ++i) out.push_back(std::make_unique<asio::io_context>(1));
    return out;
  }();
  asio::io_context& ioc() { return *iocs.front(); }  // the accepting thread's
  tcp::acceptor acceptor{*iocs.front()};
  // CPU-bound handlers (key derivations): one thread per processor. Handlers
  // that wait on the network get threads of their own instead, so that no
  // number of slow server calls can keep a reveal or the status waiting.
  asio::thread_pool compute{std::max(1u, std::thread::hardware_concurrency())};
  std::uint16_t boundPort = 0;
  std::vector<std::string> allowedHosts;
  std::optional<Error> failure;

  // Open connections, and the wake-up of an accept loop paused at the cap.
  std::atomic<std::size_t> connections{0};
  asio::strand<asio::io_context::executor_type> acceptStrand{asio::make_strand(ioc())};
  asio::steady_timer acceptResume{acceptStrand};

  // Threads of Runs::Waiting handlers still running.
  std::mutex threadsMu;
  std::condition_variable threadsDone;
  std::size_t threadsRunning = 0;

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> session(tcp::socket socket);
  std::optional<std::string> refusal(const http::request<http::string_body>& msg,
                                     Access access) const;
  void connectionClosed();
  void stopAll() {
    for (auto& c : iocs) c->stop();
  }
  // Runs `work` on a new thread and resumes the coroutine on its own executor
  // afterwards; false when no thread could be had.
  template <class Work>
  asio::awaitable<bool> onOwnThread(Work work);
};

Server::Server(Router router) : impl_(std::make_unique<Impl>(std::move(router))) {}

Server::~Server() {
  impl_->stopAll();
  impl_->compute.stop();
  impl_->compute.join();
  // Handlers still running refer to requests that live in the connections'
  // coroutines, which go away with the io_context.
  std::unique_lock lock(impl_->threadsMu);
  impl_->threadsDone.wait(lock, [this] { return impl_->threadsRunning == 0; });
}

template <class Work>
asio::awaitable<bool> Server::Impl::onOwnThread(Work work) {
  auto initiate = [this, &work](auto handler) {
    auto ex = asio::get_associated_executor(handler, ioc().get_executor());
    // The coroutine's handler and a claim on its executor, shared so that
    // they outlive a thread that could not be started.
    auto state =
        std::make_shared<std::pair<decltype(handler), decltype(asio::make_work_guard(ex))>>(
            std::move(handler), asio::make_work_guard(ex));
    auto resume = [state](bool ok) {
      auto ex = state->second.get_executor();
      asio::post(ex, [state, ok]() mutable { std::move(state->first)(ok); });
      state->second.reset();
    };
    {
      std::lock_guard lock(threadsMu);
      ++threadsRunning;
    }
    auto done = [this] {
      std::lock_guard lock(threadsMu);
      --threadsRunning;
      threadsDone.notify_all();
    };
    try {
      std::thread([work = std::move(work), resume, done]() mutable {
        work();
        resume(true);
        done();
      }).detach();
    } catch (const std::system_error&) {
      resume(false);
      done();
    }
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      std::move(initiate), asio::use_awaitable);
}

void Server::Impl::connectionClosed() {
  if (connections.fetch_sub(1) >= kMaxConnections && !ioc().stopped()) {
    asio::post(acceptStrand, [this] { acceptResume.cancel(); });
  }
}

std::uint16_t Server::port() const { return impl_->boundPort; }

Result<void> Server::listen(const std::string& host, const std::string& port) {
  std::string where = "listen tcp " + host + ":" + port;
  unsigned long value = 0;
  bool digits = !port.empty() && port.size() <= 5 &&
                std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) value = std::stoul(port);
  if (!digits || value > 65535) return Error(where + ": invalid port");

  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return Error(where + ": invalid address");
  tcp::endpoint endpoint(address, static_cast<unsigned short>(value));
  auto& acc = impl_->acceptor;
  if (acc.open(endpoint.protocol(), ec); ec)
    return Error(where + ": socket: " + socketErrorText(ec));
  if (std::string err = platform::prepareListener(static_cast<std::intptr_t>(acc.native_handle()));
      !err.empty()) {
    return Error(where + ": setsockopt: " + err);
  }
  if (acc.bind(endpoint, ec); ec) return Error(where + ": bind: " + socketErrorText(ec));
  if (acc.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return Error(where + ": listen: " + socketErrorText(ec));
  }
  impl_->boundPort = acc.local_endpoint().port();
  std::string p = std::to_string(impl_->boundPort);
  impl_->allowedHosts = {"127.0.0.1:" + p, "localhost:" + p, "[::1]:" + p};
  if (impl_->boundPort == 80) {
    impl_->allowedHosts.insert(impl_->allowedHosts.end(), {"127.0.0.1", "localhost", "[::1]"});
  }
  return {};
}

Result<void> Server::run() {
  // A crowd of clients at the connection cap must leave descriptors for the
  // node's own work (heartbeats, sync, files); a common default limit of
  // 1,024 would not.
  platform::raiseDescriptorLimit(kDescriptorsWanted);
  asio::co_spawn(impl_->acceptStrand, impl_->acceptLoop(), asio::detached);
  // The other threads wait for connections while they have none.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> idle;
  for (auto& c : impl_->iocs) idle.push_back(asio::make_work_guard(*c));
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < impl_->iocs.size(); ++i) {
    threads.emplace_back([this, i] { impl_->iocs[i]->run(); });
  }
  impl_->ioc().run();
  // Once the accepting thread returns, the server is done: the others too.
  impl_->stopAll();
  for (auto& t : threads) t.join();
  if (impl_->failure) return *impl_->failure;
  return Error("server stopped");
}

asio::awaitable<void> Server::Impl::acceptLoop() {
  auto backoff = 5ms;
  std::size_t next = 0;  // the network thread that takes the next connection
  for (;;) {
    if (connections.load() >= kMaxConnections) {
      // At the cap: wait for a connection to close. New clients wait in the
      // listen queue meanwhile.
      acceptResume.expires_at(std::chrono::steady_clock::time_point::max());
      co_await acceptResume.async_wait(tuple);
      continue;
    }
    auto [ec, socket] = co_await acceptor.async_accept(*iocs[next], tuple);
    if (ec) {
      if (isTemporaryAcceptError(ec)) {
        // Out of descriptors or memory for a moment: wait and try again, as
        // the connections that hold them will close.
        asio::steady_timer timer(ioc(), backoff);
        co_await timer.async_wait(tuple);
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1s);
        continue;
      }
      failure = Error("accept tcp: " + lowerFirst(ec.message()));
      stopAll();
      co_return;
    }
    backoff = 5ms;
    next = (next + 1) % iocs.size();
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto ex = socket.get_executor();
    connections.fetch_add(1);
    asio::co_spawn(ex, session(std::move(socket)), asio::detached);
  }
}

std::optional<std::string> Server::Impl::refusal(const http::request<http::string_body>& msg,
                                                 Access access) const {
  if (access == Access::Public) return std::nullopt;
  // Compared without regard to case, in place: the names allowed are in
  // lower case.
  auto hostField = msg.find(http::field::host);
  std::string_view host =
      hostField == msg.end() ? std::string_view() : std::string_view(hostField->value());
  if (std::none_of(allowedHosts.begin(), allowedHosts.end(),
                   [host](const std::string& allowed) { return beast::iequals(host, allowed); })) {
    return "host not allowed";
  }
  if (access == Access::Api) {
    constexpr std::string_view kScheme = "http://";
    auto origin = msg.find(http::field::origin);
    if (origin != msg.end()) {
      std::string_view value(origin->value());
      if (value.size() != kScheme.size() + host.size() ||
          !beast::iequals(value.substr(0, kScheme.size()), kScheme) ||
          !beast::iequals(value.substr(kScheme.size()), host)) {
        return "cross-origin request refused";
      }
    }
    // A browser names the kind of site a request comes from, also where it
    // sends no Origin (an <img>, a top-level navigation).
    auto site = msg.find("Sec-Fetch-Site");
    if (site != msg.end()) {
      std::string_view value(site->value());
      if (!beast::iequals(value, "same-origin") && !beast::iequals(value, "none")) {
        return "cross-site request refused";
      }
    }
  }
  return std::nullopt;
}

asio::awaitable<void> Server::Impl::session(tcp::socket socket) {
  // Counted from the accept on; the count drops however the session ends.
  struct Slot {
    Impl& impl;
    // Only an allocation failure can leave it, and that ends the program.
    ~Slot() { impl.connectionClosed(); }  // NOLINT(bugprone-exception-escape)
  } slot{*this};
  beast::tcp_stream stream(std::move(socket));
  ConnectionBuffer buffer;
  std::string head;  // a reply's header, kept between the connection's requests
  auto sendAndClose = [&](Response res) -> asio::awaitable<void> {
    stream.expires_after(kErrorWriteTimeout);
    co_await http::async_write(stream, res, tuple);
  };

  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // the route's own limit applies below

    stream.expires_after(kHeaderTimeout);
    auto [readError, headerBytes] = co_await http::async_read_header(stream, buffer, parser, tuple);
    if (readError) {
      if (readError == http::error::header_limit) {
        co_await sendAndClose(plainError(431, "431 Request Header Fields Too Large"));
      } else if (readError != http::error::end_of_stream && readError != beast::error::timeout &&
                 readError != asio::error::eof && readError != asio::error::connection_reset &&
                 readError != asio::error::operation_aborted && headerBytes + buffer.size() > 0) {
        co_await sendAndClose(plainError(400, "400 Bad Request"));
      }
      break;
    }
    stream.expires_never();

    const auto& msg = parser.get();
    std::string_view target = msg.target();
    if (target.empty() || target.front() != '/' || msg.count(http::field::host) > 1) {
      co_await sendAndClose(plainError(400, "400 Bad Request"));
      break;
    }
    std::size_t q = target.find('?');
    std::string_view rawPath = target.substr(0, q);
    std::string_view rawQuery =
        q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    auto path = unescapePath(rawPath);
    if (!path) {
      auto res = plainError(400, "400 Bad Request: invalid URL escape");
      if (isShardsPath(rawPath)) addShardsHeaders(res);
      co_await sendAndClose(std::move(res));
      break;
    }
    // The path as written, decoded or cleaned: a redirect to /shards/ counts
    // as much as a file under it.
    const bool shardsReply =
        isShardsPath(rawPath) || isShardsPath(*path) || isShardsPath(cleanPath(*path));

    Response res{http::status::ok, msg.version()};
    std::optional<FileBody> fileBody;  // a file to send after the header of `res`
    bool closeAfter = false;
    Match m = router.match(*path, rawQuery);
    const Route* route = m.route;
    std::optional<std::string> refused = route ? refusal(msg, route->access) : std::nullopt;

    // A route with secrets: what the request and the reply held is wiped
    // when this request is done, however it ends.
    struct Wipe {
      bool on;
      http::request_parser<http::string_body>& parser;
      ConnectionBuffer& buffer;
      Response& res;
      // Only an allocation failure can leave it, and that ends the program.
      ~Wipe() {  // NOLINT(bugprone-exception-escape)
        if (!on) return;
        wipeStorage(parser.get().body());
        wipeSpare(buffer);
        wipeStorage(res.body());
      }
    } wipe{route != nullptr && route->secret, parser, buffer, res};

    // Read the body, up to the route's limit, so that the handler sees it and
    // the connection can carry the next request. A longer body is cut at the
    // limit (the handler is told) and the connection ends after the reply. A
    // body that brings nothing for kBodyStallTimeout ends the connection.
    bool tooLarge = false;
    if (!parser.is_done()) {
      if (route == nullptr || refused || m.redirect) {
        closeAfter = true;
      } else {
        if (auto expect = msg.find(http::field::expect);
            expect != msg.end() && beast::iequals(expect->value(), "100-continue")) {
          http::response<http::empty_body> cont{http::status::continue_, msg.version()};
          stream.expires_after(kErrorWriteTimeout);
          auto [ec, n] = co_await http::async_write(stream, cont, tuple);
          if (ec) break;
        }
        auto& body = parser.get().body();
        if (route->secret && !parser.content_length()) {
          body.reserve(std::min(route->bodyLimit + 1, kSecretBodyReserve));
        }
        boost::system::error_code ec;
        if (auto declared = parser.content_length(); declared && *declared > route->bodyLimit) {
          // The parser's string body would reserve the whole declared length
          // before its first byte, whatever number the client wrote (a
          // failed allocation ends the program). Such a body is cut at the
          // limit anyway: its bytes up to one past the limit are taken from
          // the connection here, into a string that never grows.
          const std::size_t want = route->bodyLimit + 1;
          body.reserve(want);
          const std::size_t buffered = std::min(buffer.size(), want);
          body.assign(static_cast<const char*>(buffer.data().data()), buffered);
          buffer.consume(buffered);
          while (!ec && body.size() < want) {
            const std::size_t have = body.size();
            body.resize(want);
            stream.expires_after(kBodyStallTimeout);
            auto [readError, n] = co_await stream.async_read_some(
                asio::buffer(body.data() + have, want - have), tuple);
            body.resize(have + n);
            ec = readError;
          }
        }
        while (!ec && !parser.is_done() && body.size() <= route->bodyLimit) {
          stream.expires_after(kBodyStallTimeout);
          auto [readError, n] = co_await http::async_read_some(stream, buffer, parser, tuple);
          ec = readError;
        }
        stream.expires_never();
        if (ec && !parser.is_done() && body.size() <= route->bodyLimit) {
          break;  // the client went away, stalled or sent a malformed body
        }
        if (!parser.is_done() || body.size() > route->bodyLimit) {
          tooLarge = true;
          closeAfter = true;
          body.resize(std::min(body.size(), route->bodyLimit));
        }
      }
    }

    if (m.redirect) {
      res.result(http::status::moved_permanently);
      res.set(http::field::location, *m.redirect);
      if (msg.method() == http::verb::get || msg.method() == http::verb::head) {
        res.set(http::field::content_type, "text/html; charset=utf-8");
        res.body() = "<a href=\"" + *m.redirect + "\">Moved Permanently</a>.\n\n";
      }
    } else if (route == nullptr) {
      res = plainError(404, "404 page not found");
      res.keep_alive(true);
    } else if (refused) {
      jsonError(res, 403, *refused);
    } else {
      Request request{msg, std::move(*path), std::string(rawQuery), tooLarge, &fileBody};
      auto invoke = [&] {
        try {
          route->handler(request, res);
        } catch (const std::exception&) {
          fileBody.reset();
          res = plainError(500, "500 Internal Server Error");
        }
      };
      FailureThrottle* throttle = route->throttle.get();
      if (throttle) co_await enterThrottle(*throttle);
      switch (route->runs) {
        case Runs::Inline:
          invoke();
          break;
        case Runs::Compute:
          co_await asio::co_spawn(
              compute.get_executor(),
              [&]() -> asio::awaitable<void> {
                invoke();
                co_return;
              },
              asio::use_awaitable);
          break;
        case Runs::Waiting:
          if (!co_await onOwnThread(invoke)) res = plainError(503, "503 Service Unavailable");
          break;
      }
      if (throttle) throttle->finish(outcomeOf(res), FailureThrottle::Clock::now());
    }

    if (shardsReply) addShardsHeaders(res);
    res.version(msg.version());
    res.set(http::field::date, httpDate());
    bool keepAlive = msg.keep_alive() && !closeAfter && res.keep_alive();
    if (fileBody) {
      // The header, with the file body's length, then the file.
      res.body().clear();
      res.content_length(fileBody->size());
      res.keep_alive(keepAlive);
      head.clear();
      appendReplyHeader(head, res.base());
      bool sent = co_await sendFileReply(stream, head, *fileBody, msg.method() != http::verb::head);
      fileBody.reset();
      if (!sent || !keepAlive) break;
      continue;
    }
    if (isBodyless(res.result())) {
      res.body().clear();
      res.erase(http::field::content_length);
    } else if (msg.method() == http::verb::head) {
      std::size_t n = res.body().size();
      res.body().clear();
      res.content_length(n);
    } else {
      res.prepare_payload();
    }
    res.keep_alive(keepAlive);
    // Header and body in one write; the header's bytes are those Beast's
    // serializer would give (tests/unit/reply_header_test.cpp).
    head.clear();
    appendReplyHeader(head, res.base());
    const std::array<asio::const_buffer, 2> reply{asio::buffer(head), asio::buffer(res.body())};
    auto [writeError, written] = co_await asio::async_write(stream, reply, tuple);
    if (writeError || !keepAlive) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace narv::web
