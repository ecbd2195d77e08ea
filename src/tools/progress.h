// A one-line progress display on standard error for the manifest tools:
// bytes done of the total and the rate, redrawn at most four times a second,
// and only when standard error is a terminal.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace narv::tools {

class Progress {
 public:
  Progress(std::string label, std::uint64_t totalBytes);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  bool enabled() const { return enabled_; }
  void add(std::uint64_t bytes);
  // Erases the line, if one was drawn.
  void clear();

 private:
  void draw(std::chrono::steady_clock::time_point now);

  bool enabled_;
  std::string label_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_;
  std::size_t drawnWidth_ = 0;
};

}  // namespace narv::tools
