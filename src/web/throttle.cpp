/*
 * One mutex guards the state that tryStart and finish share: a refused request leaves its wake
 * behind, and finish hands out the whole list. A wake grants no turn, so a woken request has to
 * call tryStart again.
 */
#include "web/throttle.h"

#include <algorithm>
#include <utility>

namespace narv::web {

FailureThrottle::Clock::duration FailureThrottle::delayAfter(unsigned failures) {
  if (failures == 0) return Clock::duration::zero();
  Clock::duration delay = kFirstDelay;
  // Stopping at the cap keeps large counts from overflowing: 7 failures double 1 s to 64 s, cut to
  // 60 s below.
  for (unsigned i = 1; i < failures && delay < kMaxDelay; ++i) delay *= 2;
  return std::min(delay, kMaxDelay);
}

std::optional<FailureThrottle::Clock::time_point> FailureThrottle::tryStart(Clock::time_point now,
                                                                            Wake wake) {
  MutexLock lock(mu_);
  if (!running_ && now >= notBefore_) {
    running_ = true;
    return std::nullopt;
  }
  waiting_.push_back(std::move(wake));
  return running_ ? Clock::time_point::max() : notBefore_;
}

void FailureThrottle::finish(Outcome outcome, Clock::time_point now) {
  std::vector<Wake> wake;
  {
    MutexLock lock(mu_);
    running_ = false;
    if (outcome == Outcome::Failure) {
      // The ceiling keeps the count from wrapping to 0, which would drop the delay.
      if (failures_ < 64) ++failures_;
      notBefore_ = now + delayAfter(failures_);
    } else if (outcome == Outcome::Success) {
      failures_ = 0;
      notBefore_ = {};
    }
    wake.swap(waiting_);
  }
  // Run with mu_ released, since a wake may call tryStart, which locks it.
  for (auto& w : wake) w();
}

unsigned FailureThrottle::failures() const {
  MutexLock lock(mu_);
  return failures_;
}

}  // namespace narv::web
