// File sending on POSIX systems: the socket is made non-blocking and bytes
// are pushed until it is full, then the connection waits for room on its
// strand. File bytes go through a buffer of the network thread: read from
// the page cache, pushed into the socket, and what the socket did not take
// is read again after the wait, so that no connection holds a buffer while
// it waits for a slow client.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio.hpp>

#include "platform/send_file.h"

namespace narv::platform {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

#ifdef __linux__
// The kernel holds a last partial segment back for the bytes that follow, so
// that a header and a small file leave in one segment and wake the client
// once.
constexpr int kMore = MSG_MORE;
// Replies with at least this many file bytes are sent with the socket corked
// (TCP_CORK): between the sends only full segments leave, and the rest goes
// when the reply is done. Measured with a 64 MiB file over loopback it keeps
// pace with a corked nginx; for smaller files the two extra calls cost more
// than they bring.
constexpr std::uint64_t kCorkFrom = 1 << 20;
#else
constexpr int kMore = 0;
#endif
// File bytes are read and sent this many at a time. Copying them costs more
// CPU than sendfile() does, but measured over loopback on Linux 6.18 a
// single connection ran 10-30 % faster this way (docs/PERFORMANCE.md), and
// many connections at least as fast.
constexpr std::size_t kCopyBuffer = 256 * 1024;
// After this many bytes sent without waiting for the client, a transfer lets
// the other connections of its thread run.
constexpr std::uint64_t kYieldAfter = 64 << 20;

#ifdef __linux__
// Corks the socket for the life of the object when `on`. Uncorking sends
// what the kernel still holds, so a reply that ends early leaves nothing
// behind on a connection that stays open.
class Cork {
 public:
  Cork(tcp::socket& socket, bool on) : fd_(on ? socket.native_handle() : -1) { set(1); }
  ~Cork() { set(0); }
  Cork(const Cork&) = delete;
  Cork& operator=(const Cork&) = delete;

 private:
  void set(int value) const {
    if (fd_ >= 0) (void)::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
  }
  int fd_;
};
#endif

// Waits until the socket takes bytes again; false when the wait failed or the
// watchdog ended it.
asio::awaitable<bool> waitWritable(tcp::socket& socket, SendWatchdog& watchdog) {
  watchdog.arm();
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, tuple);
  co_return !ec;
}

// Sends `texts` in order on the non-blocking socket, gathered into as few
// calls as the socket takes; `more` when bytes follow them.
asio::awaitable<bool> sendTexts(tcp::socket& socket, SendWatchdog& watchdog,
                                std::vector<asio::const_buffer>& texts, bool more) {
  const tcp::socket::message_flags flags = more ? kMore : 0;
  std::size_t first = 0;  // texts before it are sent
  for (;;) {
    while (first < texts.size() && texts[first].size() == 0) ++first;
    if (first == texts.size()) co_return true;
    boost::system::error_code ec;
    std::size_t n = socket.send(
        std::span<const asio::const_buffer>(texts.data() + first, texts.size() - first), flags, ec);
    if (!ec) {
      for (std::size_t i = first; n > 0; ++i) {
        std::size_t step = std::min(n, texts[i].size());
        texts[i] += step;
        n -= step;
      }
      watchdog.progress();
    } else if (ec == asio::error::would_block || ec == asio::error::try_again) {
      if (!co_await waitWritable(socket, watchdog)) co_return false;
    } else if (ec != asio::error::interrupted) {
      co_return false;
    }
  }
}

// The calling thread's copy buffer. Kept out of line: a transfer may resume
// on another thread after a wait, and must ask for its buffer again.
[[gnu::noinline]] std::span<char> threadCopyBuffer() {
  thread_local const std::unique_ptr<char[]> buffer(new char[kCopyBuffer]);
  return {buffer.get(), kCopyBuffer};
}

// What one pushFileBytes did.
struct Pushed {
  std::uint64_t bytes = 0;  // sent
  bool full = false;        // the socket took no more: wait, then go on
  bool failed = false;      // a read error, a file shorter than announced, or the client went away
};

// Reads up to one buffer of `length` file bytes from `offset` on and sends
// them on the non-blocking socket, without waiting.
Pushed pushFileBytes(tcp::socket& socket, const File& file, std::uint64_t offset,
                     std::uint64_t length) {
  const std::span<char> buf = threadCopyBuffer();
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buf.size()));
  auto n = file.readAt(buf.data(), want, offset);
  if (!n || *n == 0) return {.failed = true};
  // More bytes of the range follow these ones.
  const tcp::socket::message_flags flags = length > *n ? kMore : 0;
  Pushed pushed;
  while (pushed.bytes < *n) {
    boost::system::error_code ec;
    pushed.bytes +=
        socket.send(asio::buffer(buf.data() + pushed.bytes, *n - pushed.bytes), flags, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      pushed.full = true;
      break;
    }
    if (ec && ec != asio::error::interrupted) {
      pushed.failed = true;
      break;
    }
  }
  return pushed;
}

// `length` bytes of the file from `offset` on.
asio::awaitable<bool> sendFileRange(tcp::socket& socket, SendWatchdog& watchdog, const File& file,
                                    std::uint64_t offset, std::uint64_t length) {
  std::uint64_t sinceYield = 0;
  while (length > 0) {
    const Pushed pushed = pushFileBytes(socket, file, offset, length);
    if (pushed.failed) co_return false;
    if (pushed.bytes > 0) watchdog.progress();
    offset += pushed.bytes;
    length -= pushed.bytes;
    sinceYield += pushed.bytes;
    if (pushed.full) {
      if (!co_await waitWritable(socket, watchdog)) co_return false;
      sinceYield = 0;
    } else if (sinceYield >= kYieldAfter) {
      sinceYield = 0;
      co_await asio::post(socket.get_executor(), asio::use_awaitable);
    }
  }
  co_return true;
}

}  // namespace

asio::awaitable<bool> sendPieces(tcp::socket& socket, const std::vector<SendPiece>& pieces,
                                 std::chrono::steady_clock::duration idleTimeout) {
  // The sends below must never block the thread. Asio's own non-blocking
  // mode of the descriptor (native_non_blocking) is not enough: a
  // synchronous send on a full socket would then wait in poll(); with the
  // user's mode it reports would_block and the transfer waits on the strand.
  if (!socket.non_blocking()) {
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) co_return false;
  }
  SendWatchdog watchdog(socket, idleTimeout);
#ifdef __linux__
  std::uint64_t fileBytes = 0;
  for (const SendPiece& p : pieces) fileBytes += p.file != nullptr ? p.length : 0;
  const Cork cork(socket, fileBytes >= kCorkFrom);
#endif
  // The last piece with bytes: bytes still come after a piece's text when
  // the piece has a file range or a later piece has bytes (MSG_MORE).
  std::size_t last = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (!pieces[i].text.empty() || (pieces[i].file != nullptr && pieces[i].length > 0)) last = i;
  }
  std::vector<asio::const_buffer> texts;
  texts.reserve(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const SendPiece& p = pieces[i];
    const bool sendsFile = p.file != nullptr && p.length > 0;
    // Texts with no file between them leave together, in one call.
    if (!p.text.empty()) texts.push_back(asio::buffer(p.text));
    if (!sendsFile && i + 1 < pieces.size()) continue;
    if (!texts.empty() && !co_await sendTexts(socket, watchdog, texts, sendsFile || i < last)) {
      co_return false;
    }
    texts.clear();
    if (sendsFile && !co_await sendFileRange(socket, watchdog, *p.file, p.offset, p.length)) {
      co_return false;
    }
  }
  co_return true;
}

}  // namespace narv::platform
