// Throttling of guesses at a secret. Requests of a throttled route start one
// at a time, and after a failed one the next starts no sooner than a delay
// later: 1 second after the first failure, doubling with each further
// consecutive failure up to 60 seconds. A success ends the delay.
//
// The class keeps only the state. The server does the waiting with timers,
// so a request that waits holds no thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "base/mutex.h"
#include "base/thread_safety.h"

namespace narv::web {

class FailureThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Outcome { Success, Failure, Neutral };
  // Called, on any thread, when a waiting request may be able to start.
  using Wake = std::function<void()>;

  static constexpr Clock::duration kFirstDelay = std::chrono::seconds(1);
  static constexpr Clock::duration kMaxDelay = std::chrono::seconds(60);

  // The wait before the next start after `failures` consecutive failures.
  static Clock::duration delayAfter(unsigned failures);

  // A request that may start at `now` (no other one running, the delay over)
  // gets nullopt and holds the throttle until finish(). Otherwise the answer
  // is when to try again (Clock::time_point::max() while another request
  // runs); `wake` is kept and called when that may come sooner.
  std::optional<Clock::time_point> tryStart(Clock::time_point now, Wake wake) EXCLUDES(mu_);

  // Ends the running request. A failure starts or lengthens the delay from
  // `now`; a success clears it; a neutral outcome (a request that could not
  // test the secret) leaves it as it is.
  void finish(Outcome outcome, Clock::time_point now) EXCLUDES(mu_);

  unsigned failures() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  bool running_ GUARDED_BY(mu_) = false;
  unsigned failures_ GUARDED_BY(mu_) = 0;
  Clock::time_point notBefore_ GUARDED_BY(mu_){};
  std::vector<Wake> waiting_ GUARDED_BY(mu_);
};

}  // namespace narv::web
