// The lock unit on POSIX systems: flock on the lock file. Unlike fcntl
// record locks, an flock belongs to the open file, so closing some other
// descriptor of the same file elsewhere in the process never drops it, and a
// second process (or a second open in this one) is refused.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file.h"
#include "platform/lock.h"

namespace narv::platform {

void FileLock::release() {
  if (handle_ == kNone) return;
  // Closing the only descriptor of the open file ends its lock.
  ::close(static_cast<int>(handle_));
  handle_ = kNone;
}

Result<std::optional<FileLock>> FileLock::tryAcquire(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return pathError("open", path, errno);
  FileLock lock(fd);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    return pathError("lock", path, errno);
  }
  return std::optional<FileLock>(std::move(lock));
}

}  // namespace narv::platform
