// The parts of file sending that are the same on every system.
#include "platform/send_file.h"

#include <exception>

#include <boost/asio.hpp>

namespace narv::platform {

SendWatchdog::~SendWatchdog() {
  if (state_) {
    state_->finished = true;  // the socket may be gone when the timer's handler runs
    // cancel() reports a failure only by throwing; a destructor must not,
    // and `finished` already keeps the handler away from the socket.
    try {
      state_->timer.cancel();
    } catch (const std::exception&) {
    }
  }
}

void SendWatchdog::arm() {
  if (!state_) {
    state_ = std::make_shared<State>(socket_, idle_);
    schedule(state_);
  }
}

void SendWatchdog::schedule(const std::shared_ptr<State>& state) {
  state->timer.expires_at(state->last + state->idle);
  state->timer.async_wait([state](const boost::system::error_code& ec) {
    if (ec || state->finished) return;
    if (std::chrono::steady_clock::now() - state->last >= state->idle) {
      boost::system::error_code ignored;
      state->socket.cancel(ignored);
      return;
    }
    schedule(state);
  });
}

}  // namespace narv::platform
