// The file unit on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include <atomic>
#include <cctype>
#include <cerrno>
#include <system_error>

#include "platform/file.h"

namespace narv::platform {

namespace {

int fdOf(std::intptr_t handle) { return static_cast<int>(handle); }

// Opens with close-on-exec and retries an open that a signal interrupted.
int openPath(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Gives a freshly opened file exactly `mode` (the umask may have narrowed
// it, or the file existed with another mode).
bool setExactMode(int fd, unsigned mode) {
  return ::fchmod(fd, static_cast<mode_t>(mode & 07777)) == 0;
}

}  // namespace

int lastError() { return errno; }

std::string errorText(int code) {
  std::string text = std::generic_category().message(code);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

File::~File() {
  if (isOpen()) ::close(fdOf(handle_));
}

File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = kNone;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (isOpen()) ::close(fdOf(handle_));
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = kNone;
  }
  return *this;
}

Result<std::optional<File>> File::openReadIfExists(const std::string& path) {
  int fd = openPath(path, O_RDONLY, 0);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<File>();
    return pathError("open", path, errno);
  }
  return std::optional<File>(File(fd, path));
}

Result<File> File::openRead(const std::string& path) {
  int fd = openPath(path, O_RDONLY, 0);
  if (fd < 0) return pathError("open", path, errno);
#if defined(POSIX_FADV_SEQUENTIAL)
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  return File(fd, path);
}

Result<File> File::createNew(const std::string& path, unsigned mode, bool* exists) {
  int fd = openPath(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, static_cast<mode_t>(mode));
  if (fd < 0) {
    const int err = errno;
    if (exists != nullptr) *exists = err == EEXIST;
    return pathError("open", path, err);
  }
  File file(fd, path);
  if (!setExactMode(fd, mode)) return pathError("chmod", path, errno);
  return file;
}

Result<File> File::createOrTruncate(const std::string& path, unsigned mode) {
  int fd = openPath(path, O_WRONLY | O_CREAT | O_TRUNC, static_cast<mode_t>(mode));
  if (fd < 0) return pathError("open", path, errno);
  File file(fd, path);
  if (!setExactMode(fd, mode)) return pathError("chmod", path, errno);
  return file;
}

Result<File> File::createUnique(const std::string& prefix, unsigned mode) {
  // A name that exists already belongs to another writer or to a leftover;
  // a fresh name avoids it. Any other failure would not go away.
  for (int attempt = 0;; ++attempt) {
    std::string path = prefix + uniqueSuffix();
    int fd = openPath(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, static_cast<mode_t>(mode));
    if (fd < 0) {
      int err = errno;
      if (err == EEXIST && attempt < 7) continue;
      return pathError("open", path, err);
    }
    File file(fd, path);
    if (!setExactMode(fd, mode)) return pathError("chmod", path, errno);
    return file;
  }
}

Result<std::size_t> File::read(char* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fdOf(handle_), buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return pathError("read", path_, errno);
  }
}

Result<std::size_t> File::readAt(char* buf, std::size_t n, std::uint64_t offset) const {
  for (;;) {
    ssize_t got = ::pread(fdOf(handle_), buf, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return pathError("read", path_, errno);
  }
}

namespace {

ServedFile::Failure failureOf(int err) {
  return err == ENOENT || err == ENOTDIR ? ServedFile::Failure::NotFound
         : err == EACCES || err == EPERM ? ServedFile::Failure::Denied
                                         : ServedFile::Failure::Other;
}

FileInfo infoOf(const struct stat& st) {
  FileInfo info;
  info.kind = S_ISREG(st.st_mode)   ? FileInfo::Kind::Regular
              : S_ISDIR(st.st_mode) ? FileInfo::Kind::Directory
                                    : FileInfo::Kind::Other;
  if (info.kind == FileInfo::Kind::Regular && st.st_size > 0)
    info.size = static_cast<std::uint64_t>(st.st_size);
  if (st.st_mtime != 0) info.modified = static_cast<std::int64_t>(st.st_mtime);
  return info;
}

}  // namespace

Result<FileInfo> File::info() const {
  struct stat st {};
  if (::fstat(fdOf(handle_), &st) != 0) return pathError("stat", path_, errno);
  return infoOf(st);
}

ServedFile openForServing(const std::string& path) {
  ServedFile f;
  auto fail = [&f](int err) {
    f.failure = failureOf(err);
    f.file = File();
  };
  if (path.find('\0') != std::string::npos) {
    fail(EINVAL);
    return f;
  }
  // Without O_NONBLOCK a FIFO would block the open until a writer came.
  int fd = openPath(path, O_RDONLY | O_NONBLOCK, 0);
  if (fd < 0) {
    fail(errno);
    return f;
  }
  f.file = File(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    fail(errno);
    return f;
  }
  f.info = infoOf(st);
  return f;
}

namespace {

#if defined(__linux__) && defined(SYS_openat2)
// Set once the kernel turned out to have no openat2 (before Linux 5.6) or a
// filter refuses it: every later look-up goes the other way at once.
std::atomic<bool> beneathUnavailable{false};

// The root directory of this thread's last look-up, held open (O_PATH) so
// that look-ups below it start there. It is used only while its path still
// names that very directory: a root renamed, removed or replaced is opened
// again. Holding it keeps its inode number from going to another directory.
struct HeldRoot {
  std::string path;
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  HeldRoot() = default;
  HeldRoot(const HeldRoot&) = delete;
  HeldRoot& operator=(const HeldRoot&) = delete;
  ~HeldRoot() {
    if (fd >= 0) ::close(fd);
  }
};

// A descriptor of the directory `path` names now, or -1.
int rootDescriptor(const std::string& path) {
  thread_local HeldRoot held;
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0 || !S_ISDIR(named.st_mode)) return -1;
  if (held.fd >= 0 && held.dev == named.st_dev && held.ino == named.st_ino && held.path == path) {
    return held.fd;
  }
  int fd = openPath(path, O_PATH | O_DIRECTORY, 0);
  if (fd < 0) return -1;
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
    ::close(fd);  // replaced in between: let the caller take the other way
    return -1;
  }
  if (held.fd >= 0) ::close(held.fd);
  held.path = path;
  held.fd = fd;
  held.dev = opened.st_dev;
  held.ino = opened.st_ino;
  return fd;
}
#endif

}  // namespace

std::optional<ServedFile> openForServingBeneath(const std::string& root, const std::string& path) {
#if defined(__linux__) && defined(SYS_openat2)
  if (beneathUnavailable.load(std::memory_order_relaxed) || root.empty() || root.front() != '/' ||
      root.back() == '/' || path.size() <= root.size() + 1 || path[root.size()] != '/' ||
      path.compare(0, root.size(), root) != 0 || path[root.size() + 1] == '/' ||
      path.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  const char* relative = path.c_str() + root.size() + 1;
  int dir = rootDescriptor(root);
  if (dir < 0) return std::nullopt;
  // The kernel refuses, during the look-up itself, every step out of the
  // directory: ".." above it, absolute links, links through /proc. Links
  // that stay inside are followed, the last element's too.
  open_how how{};
  how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;  // O_NONBLOCK: a FIFO must not block the open
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dir, relative, &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  ServedFile f;
  if (fd < 0) {
    const int err = errno;
    if (err == ENOSYS || err == EPERM) beneathUnavailable.store(true, std::memory_order_relaxed);
    // A name that is missing, or a directory that may not be searched, is
    // the same whichever way it is looked up. Anything else (EXDEV for a
    // way out, ELOOP, EAGAIN for a rename racing the look-up) goes the
    // other way, which gives the reply it always gave.
    if (err != ENOENT && err != ENOTDIR && err != EACCES) return std::nullopt;
    f.failure = failureOf(err);
    return f;
  }
  f.file = File(static_cast<int>(fd), path);
  struct stat st {};
  if (::fstat(static_cast<int>(fd), &st) != 0) {
    f.failure = failureOf(errno);
    f.file = File();
    return f;
  }
  f.info = infoOf(st);
  return f;
#else
  (void)root;
  (void)path;
  return std::nullopt;
#endif
}

Result<void> File::writeAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fdOf(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("write", path_, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> File::sync() {
  if (::fsync(fdOf(handle_)) != 0) return pathError("sync", path_, errno);
  return {};
}

Result<void> File::close() {
  if (!isOpen()) return {};
  int fd = fdOf(handle_);
  handle_ = kNone;
  // The descriptor is gone after close whatever it returns; EINTR is no
  // reason to close again.
  if (::close(fd) != 0 && errno != EINTR) return pathError("close", path_, errno);
  return {};
}

Result<void> renameReplacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Error("rename " + from + " " + to + ": " + errorText(errno));
  }
  return {};
}

Result<void> syncDirectory(const std::string& dir) {
  const std::string& name = dir.empty() ? std::string(".") : dir;
  int fd = openPath(name, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return pathError("sync", name, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return pathError("sync", name, err);
  return {};
}

Result<void> removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return pathError("remove", path, errno);
  return {};
}

Result<bool> makeDirectory(const std::string& path, unsigned mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    if (err == EEXIST) {
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
      err = ENOTDIR;
    }
    return pathError("mkdir", path, err);
  }
  // The umask may have narrowed the mode; a new directory gets exactly `mode`.
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return pathError("chmod", path, errno);
  return true;
}

Result<bool> restrictToOwner(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return pathError("stat", path, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 077) == 0) return false;
  if (::chmod(path.c_str(), 0700) != 0) return pathError("chmod", path, errno);
  return true;
}

}  // namespace narv::platform
