// The run loop: heartbeats on a fixed rhythm and shard sync cycles on a
// slower one, for as long as the process lives.
#include <condition_variable>
#include <string>

#include "base/log.h"
#include "base/log_safe.h"
#include "companion/companion.h"

namespace narv {

namespace {

// A ticker that drops ticks: when the caller falls behind, one tick is due
// at once and the rhythm then continues from the original start.
class Ticker {
 public:
  Ticker(std::chrono::steady_clock::time_point start, std::chrono::milliseconds period)
      : next_(start + period), period_(period) {}
  std::chrono::steady_clock::time_point next() const { return next_; }
  bool due(std::chrono::steady_clock::time_point now) const { return now >= next_; }
  void consume(std::chrono::steady_clock::time_point now) {
    while (next_ <= now) next_ += period_;
  }

 private:
  std::chrono::steady_clock::time_point next_;
  std::chrono::milliseconds period_;
};

}  // namespace

void Companion::start(const std::stop_token& stop) {
  std::call_once(runOnce, [this, stop] {
    syncThread_ = std::jthread([this](const std::stop_token& own) { syncWorker(own); });
    runThread_ = std::jthread([this, stop](const std::stop_token& own) {
      // Either the caller's token or the companion going away ends the loop.
      std::stop_source both;
      std::stop_callback fromCaller(stop, [&both] { both.request_stop(); });
      std::stop_callback fromOwner(own, [&both] { both.request_stop(); });
      run(both.get_token());
    });
  });
}

void Companion::run(const std::stop_token& stop) {
  {
    WriterLock lock(mu);
    status.running = true;
    statusChanged();
  }
  auto began = std::chrono::steady_clock::now();
  Ticker beat(began, runPeriods_.heartbeat);
  Ticker sync(began, runPeriods_.sync);

  // The first heartbeat's failure shows only in the status.
  (void)heartbeat();
  requestSync("initial shard sync");

  std::mutex waitMu;
  std::condition_variable_any waitCv;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(waitMu);
      waitCv.wait_until(lock, stop, std::min(beat.next(), sync.next()), [] { return false; });
    }
    if (stop.stop_requested()) break;
    auto now = std::chrono::steady_clock::now();
    if (beat.due(now)) {
      beat.consume(now);
      // The status keeps the server's text as it came; the log line escapes it
      // so that a line break in it cannot start a line of its own.
      if (auto r = heartbeat(); !r) logLine("heartbeat: " + escapeForLog(r.error().message()));
    }
    now = std::chrono::steady_clock::now();
    if (sync.due(now)) {
      sync.consume(now);
      requestSync("shard sync");
    }
  }
}

void Companion::requestSync(const char* label) {
  {
    MutexLock lock(syncQueueMu);
    if (pendingSync == nullptr) pendingSync = label;
  }
  syncQueueCv.notify_one();
}

void Companion::syncWorker(const std::stop_token& stop) {
  for (;;) {
    const char* label = nullptr;
    {
      MutexLock lock(syncQueueMu);
      if (!syncQueueCv.wait(lock, stop,
                            [this]() REQUIRES(syncQueueMu) { return pendingSync != nullptr; })) {
        return;
      }
      label = pendingSync;
      pendingSync = nullptr;
    }
    if (auto r = syncCurrent(); !r) {
      logLine(std::string(label) + ": " + escapeForLog(r.error().message()));
    }
  }
}

}  // namespace narv
