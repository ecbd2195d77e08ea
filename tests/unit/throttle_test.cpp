#include "web/throttle.h"

#include <gtest/gtest.h>

namespace narv::web {
namespace {

using namespace std::chrono_literals;
using Clock = FailureThrottle::Clock;
using Outcome = FailureThrottle::Outcome;

TEST(FailureThrottle, DelayDoublesFromOneSecondUpToAMinute) {
  struct Case {
    unsigned failures;
    Clock::duration delay;
  } cases[] = {{0, 0s}, {1, 1s}, {2, 2s}, {3, 4s}, {6, 32s}, {7, 60s}, {8, 60s}, {1000, 60s}};
  for (const auto& c : cases)
    EXPECT_EQ(FailureThrottle::delayAfter(c.failures), c.delay) << c.failures;
}

TEST(FailureThrottle, OneAtATimeAndLaterAfterEachFailure) {
  FailureThrottle t;
  const Clock::time_point t0{};
  int woken = 0;
  auto wake = [&woken] { ++woken; };

  // Steps in order: at `at`, either try to start (`start`) or finish with
  // `outcome`. A try that cannot start expects `retry`.
  struct Step {
    Clock::duration at;
    bool start;
    Outcome outcome;
    bool started;
    Clock::duration retry;  // from t0; Clock::duration::max() for "when the running one ends"
  };
  const auto running = Clock::duration::max();
  const Step steps[] = {
      {0s, true, {}, true, {}},
      {0s, true, {}, false, running},         // the first still runs
      {1s, false, Outcome::Failure, {}, {}},  // next no sooner than 2 s
      {1500ms, true, {}, false, 2s},
      {2s, true, {}, true, {}},
      {3s, false, Outcome::Neutral, {}, {}},  // an unreadable vault: nothing changes
      {3s, true, {}, true, {}},
      {4s, false, Outcome::Failure, {}, {}},  // second failure: 2 s
      {5s, true, {}, false, 6s},
      {6s, true, {}, true, {}},
      {6s, false, Outcome::Failure, {}, {}},  // third: 4 s
      {9s, true, {}, false, 10s},
      {10s, true, {}, true, {}},
      {11s, false, Outcome::Success, {}, {}},  // a success ends the delay
      {11s, true, {}, true, {}},
      {12s, false, Outcome::Failure, {}, {}},  // and the next failure starts again at 1 s
      {12500ms, true, {}, false, 13s},
  };
  int waiting = 0;  // tries that could not start since the last finish
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    if (!s.start) {
      // Every request that waits is told that things changed.
      int before = woken;
      t.finish(s.outcome, t0 + s.at);
      EXPECT_EQ(woken, before + waiting) << "step " << i;
      waiting = 0;
      continue;
    }
    auto retry = t.tryStart(t0 + s.at, wake);
    if (retry) ++waiting;
    EXPECT_EQ(!retry.has_value(), s.started) << "step " << i;
    if (retry && s.retry == running) {
      EXPECT_EQ(*retry, Clock::time_point::max()) << "step " << i;
    } else if (retry) {
      EXPECT_EQ(*retry, t0 + s.retry) << "step " << i;
    }
  }
}

}  // namespace
}  // namespace narv::web
