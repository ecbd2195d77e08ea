// The platform's file sending: pieces of text and file ranges arrive in
// order, a file shorter than its piece fails the transfer, and a client that
// stops reading holds no network thread.
#include "platform/send_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio.hpp>

#include "base/files.h"
#include "test_util.h"

namespace narv::platform {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::TempDir;

// A connected pair of loopback sockets on `ioc`.
struct Connection {
  explicit Connection(asio::io_context& ioc) : client(ioc), server(ioc) {
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client.connect(acceptor.local_endpoint());
    server = acceptor.accept();
  }
  tcp::socket client;
  tcp::socket server;
};

// Sends `pieces` on a new connection; what the client received and what
// sendPieces returned. The client reads on its own thread, so replies larger
// than the socket buffers go through.
std::pair<std::string, bool> sendAndReceive(const std::vector<SendPiece>& pieces) {
  asio::io_context ioc;
  Connection c(ioc);
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    boost::system::error_code ec;
    for (;;) {
      std::size_t n = c.client.read_some(asio::buffer(buf), ec);
      got.append(buf, n);
      if (ec) break;
    }
  });
  std::optional<bool> result;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        result = co_await sendPieces(c.server, pieces, 10s);
        boost::system::error_code ignored;
        c.server.shutdown(tcp::socket::shutdown_send, ignored);
      },
      asio::detached);
  ioc.run();
  reader.join();
  return {got, result.value_or(false)};
}

TEST(SendPieces, TextsAndFileRangesInOrder) {
  TempDir dir;
  ASSERT_TRUE(writeFile(dir / "f", "0123456789abcdef", 0644));
  ServedFile served = openForServing(dir / "f");
  ASSERT_EQ(served.failure, ServedFile::Failure::None);
  const File* f = &served.file;
  struct Case {
    const char* name;
    std::vector<SendPiece> pieces;
    std::string want;
    bool ok;
  } cases[] = {
      {"header only", {{"head"}}, "head", true},
      {"ranges with prefixes and a suffix",
       {{"head|"}, {"[", f, 2, 3}, {"][", f, 10, 6}, {"]|tail"}},
       "head|[234][abcdef]|tail",
       true},
      {"the whole file, no texts", {{"", f, 0, 16}}, "0123456789abcdef", true},
      {"an empty range", {{"a"}, {"", f, 16, 0}, {"b"}}, "ab", true},
      // The file ends before its piece: what there was, then the failure.
      {"a range past the end", {{"head|"}, {"", f, 12, 10}, {"never"}}, "head|cdef", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [got, ok] = sendAndReceive(c.pieces);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(ok, c.ok);
  }
}

// Texts next to each other leave together; texts larger than the socket
// takes at once go out in several calls that each continue where the last
// stopped, across the texts' borders.
TEST(SendPieces, LargeTextsAroundAFile) {
  TempDir dir;
  ASSERT_TRUE(writeFile(dir / "f", "0123456789abcdef", 0644));
  ServedFile served = openForServing(dir / "f");
  ASSERT_EQ(served.failure, ServedFile::Failure::None);
  std::string first(3 << 20, '\0'), second(2 << 20, '\0');
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>('a' + i % 23);
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<char>('A' + i % 19);
  const std::vector<SendPiece> pieces{
      {"head|"}, {first}, {"|mid|", &served.file, 4, 6}, {second}, {"|end"}};
  const std::string want = "head|" + first + "|mid|456789" + second + "|end";

  auto [got, result] = sendAndReceive(pieces);
  EXPECT_EQ(result, true);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

// File ranges larger than the socket takes at once: each send continues
// exactly where the socket stopped taking bytes, across many waits.
TEST(SendPieces, LargeFileRangesAcrossWaits) {
  TempDir dir;
  std::string content(9 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7919 % 251);
  ASSERT_TRUE(writeFile(dir / "f", content, 0644));
  ServedFile served = openForServing(dir / "f");
  ASSERT_EQ(served.failure, ServedFile::Failure::None);
  const std::uint64_t start = 12345, length = (8 << 20) + 3;
  const std::vector<SendPiece> pieces{
      {"head|", &served.file, start, length}, {"|", &served.file, 0, 70000}, {"|end"}};
  const std::string want =
      "head|" + content.substr(start, length) + "|" + content.substr(0, 70000) + "|end";

  auto [got, result] = sendAndReceive(pieces);
  EXPECT_EQ(result, true);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

// A client that takes nothing: the transfer waits without holding its
// thread (a timer on the same single thread still runs), and ends after the
// idle time.
TEST(SendPieces, AStalledClientHoldsNoThread) {
  asio::io_context ioc;
  Connection c(ioc);
  const std::string big(32 << 20, 'x');  // far more than the socket buffers hold
  const std::vector<SendPiece> pieces{{big}, {big}};
  const auto start = std::chrono::steady_clock::now();
  std::optional<bool> result;
  std::optional<std::chrono::steady_clock::duration> timerRan, sendEnded;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        result = co_await sendPieces(c.server, pieces, 500ms);
        sendEnded = std::chrono::steady_clock::now() - start;
      },
      asio::detached);
  asio::steady_timer timer(ioc, 100ms);
  timer.async_wait([&](const boost::system::error_code&) {
    timerRan = std::chrono::steady_clock::now() - start;
  });
  // Should the send block the thread after all, the client going away after
  // a while frees it, so that the test fails rather than hangs.
  std::atomic<bool> done{false};
  std::thread closer([&] {
    for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(50ms);
    if (!done) {
      boost::system::error_code ignored;
      c.client.close(ignored);  // unread bytes: the peer's sends fail at once
    }
  });
  ioc.run();
  done = true;
  closer.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result);
  ASSERT_TRUE(timerRan.has_value());
  ASSERT_TRUE(sendEnded.has_value());
  EXPECT_LT(*timerRan, *sendEnded);  // the timer ran while the transfer waited
  EXPECT_LT(*sendEnded, 4s);         // ended by the idle time, not by the client leaving
}

}  // namespace
}  // namespace narv::platform
