/*
 * Keeps a byte count and redraws one terminal line from it. add() drives the drawing, and the
 * width of the last line is kept so that the next draw or clear() can blank it out. The counters
 * have no lock, so one object belongs to one thread.
 */
#include "tools/progress.h"

#include <cstdio>
#include <utility>

#include "platform/system.h"

namespace narv::tools {

namespace {
constexpr auto kRedrawInterval = std::chrono::milliseconds(250);
constexpr double kMiB = 1024.0 * 1024.0;
}  // namespace

// lastDraw_ begins at the start time, so a run shorter than the redraw interval shows nothing.
Progress::Progress(std::string label, std::uint64_t totalBytes)
    : enabled_(platform::stderrIsTerminal()),
      label_(std::move(label)),
      total_(totalBytes),
      start_(std::chrono::steady_clock::now()),
      lastDraw_(start_) {}

Progress::~Progress() { clear(); }

void Progress::add(std::uint64_t bytes) {
  if (!enabled_) return;
  done_ += bytes;
  auto now = std::chrono::steady_clock::now();
  if (now - lastDraw_ >= kRedrawInterval) draw(now);
}

void Progress::draw(std::chrono::steady_clock::time_point now) {
  lastDraw_ = now;
  double seconds = std::chrono::duration<double>(now - start_).count();
  // The average since the start, not the current speed: 512 MiB after 4 seconds gives 128 MiB/s.
  double rate = seconds > 0 ? static_cast<double>(done_) / kMiB / seconds : 0;
  char line[160];
  int n =
      std::snprintf(line, sizeof line, "%s: %.1f of %.1f MiB, %.1f MiB/s", label_.c_str(),
                    static_cast<double>(done_) / kMiB, static_cast<double>(total_) / kMiB, rate);
  if (n < 0) return;
  // snprintf returns the uncut length: for 200 only 159 characters are in `line`.
  std::size_t width =
      static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n) : sizeof line - 1;
  // Carriage return, the new text, then blanks over what is left of a longer
  // earlier line.
  std::string out = "\r";
  out.append(line, width);
  // Going from 40 characters to 37 adds three blanks.
  if (drawnWidth_ > width) out.append(drawnWidth_ - width, ' ');
  drawnWidth_ = width;
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

void Progress::clear() {
  if (!enabled_ || drawnWidth_ == 0) return;
  std::string out = "\r";
  out.append(drawnWidth_, ' ');
  out += '\r';
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
  // Makes a second clear(), such as the destructor's, do nothing.
  drawnWidth_ = 0;
}

}  // namespace narv::tools
