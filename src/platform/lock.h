// An exclusive lock held on a lock file, so that one process at a time works
// on what the file guards. The lock ends when the object goes away or the
// process ends, however it ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "result/result.h"

namespace narv::platform {

class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Opens `path` (created owner-only when missing, never through a link) and
  // takes the lock without waiting. An empty optional when another process
  // holds it.
  static Result<std::optional<FileLock>> tryAcquire(const std::string& path);

  bool held() const { return handle_ != kNone; }

 private:
  static constexpr std::intptr_t kNone = -1;
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  void release();

  std::intptr_t handle_ = kNone;
};

}  // namespace narv::platform
