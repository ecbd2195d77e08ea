// Sending a reply whose body comes from a file, the fastest way measured on
// each system and without ever holding a network thread while a client is
// slow: on POSIX systems reads through a buffer of the network thread into
// a non-blocking socket, on Windows overlapped reads at an offset completed
// through the I/O completion port, each followed by an asynchronous write.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/file.h"

namespace narv::platform {

// One piece of a reply: `text` from memory, then, when `file` is set,
// `length` bytes of that file from `offset` on.
struct SendPiece {
  std::string_view text;
  const File* file = nullptr;  // from openForServing
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Sends the pieces in order on `socket`, on the socket's executor. True when
// every byte went out; false when the client went away, took no byte for
// `idleTimeout`, or a file turned out shorter than its piece (the
// connection cannot go on then: its reply is cut short).
boost::asio::awaitable<bool> sendPieces(boost::asio::ip::tcp::socket& socket,
                                        const std::vector<SendPiece>& pieces,
                                        std::chrono::steady_clock::duration idleTimeout);

// Ends a transfer whose client has taken no bytes for a while by cancelling
// the socket's pending operation. The timer exists from the first wait on
// (small replies never wait) and is re-armed from the time of the last
// progress only when it fires, so that sends and waits cost no timer
// operations. For the implementations of sendPieces.
class SendWatchdog {
 public:
  SendWatchdog(boost::asio::ip::tcp::socket& socket, std::chrono::steady_clock::duration idle)
      : socket_(socket), idle_(idle) {}
  ~SendWatchdog();
  SendWatchdog(const SendWatchdog&) = delete;
  SendWatchdog& operator=(const SendWatchdog&) = delete;

  // After each step forward.
  void progress() {
    if (state_) state_->last = std::chrono::steady_clock::now();
  }
  // Before each wait.
  void arm();

 private:
  struct State {
    State(boost::asio::ip::tcp::socket& s, std::chrono::steady_clock::duration idle)
        : socket(s), timer(s.get_executor()), idle(idle) {}
    boost::asio::ip::tcp::socket& socket;
    boost::asio::steady_timer timer;  // on the connection's strand, like the transfer
    std::chrono::steady_clock::duration idle;
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    bool finished = false;
  };
  static void schedule(const std::shared_ptr<State>& state);

  boost::asio::ip::tcp::socket& socket_;
  std::chrono::steady_clock::duration idle_;
  std::shared_ptr<State> state_;
};

}  // namespace narv::platform
