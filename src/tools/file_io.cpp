/*
 * Puts the descriptor calls of Windows and POSIX behind one set of small helpers, picked by the
 * preprocessor, and builds a self-closing file object on them. The helpers fail the way the system
 * calls do, with a negative or non-zero result and errno; RawFile turns that into an error
 * carrying its path. A RawFile comes from openRead or createNew, hands its descriptor on by
 * leaving -1 behind, and gives it up once, in close() or the destructor.
 */
#include "tools/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "base/files.h"
#include "platform/encoding.h"

namespace narv::tools {

namespace {

#ifdef _WIN32
// One call moves at most this much (the count is an unsigned int).
constexpr std::size_t kMaxIo = std::size_t{1} << 30;

int openForRead(const std::string& path) {
  // Binary mode matters: in text mode the C runtime would turn CR LF into LF, and the bytes read
  // would differ from those on disk.
  return ::_wopen(platform::utf8ToWide(path).c_str(),
                  _O_RDONLY | _O_BINARY | _O_SEQUENTIAL);
}
// The mask keeps the owner's read and write bits, the two that _wopen knows: 0644 is passed as
// 0600.
int openNew(const std::string& path, unsigned mode) {
  // A new file is never a link that is followed: _O_EXCL fails on any
  // existing name, reparse points included.
  return ::_wopen(platform::utf8ToWide(path).c_str(),
                  _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, static_cast<int>(mode & 0600));
}
void adviseSequential(int) {}             // _O_SEQUENTIAL at open
int setMode(int, unsigned) { return 0; }  // the directory's ACL rules apply
// A request above the cap comes back short and readFull's loop asks for the rest, so 2.5 GiB takes
// at least three calls.
long long readSome(int fd, char* buf, std::size_t n) {
  return ::_read(fd, buf, static_cast<unsigned>(n < kMaxIo ? n : kMaxIo));
}
long long writeSome(int fd, const char* buf, std::size_t n) {
  return ::_write(fd, buf, static_cast<unsigned>(n < kMaxIo ? n : kMaxIo));
}
int syncFd(int fd) { return ::_commit(fd); }
int closeFd(int fd) { return ::_close(fd); }
#else
int openForRead(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }
int openNew(const std::string& path, unsigned mode) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                static_cast<mode_t>(mode));
}
// Only a hint: the result is ignored because a refusal costs speed, not correctness.
void adviseSequential(int fd) {
#if defined(POSIX_FADV_SEQUENTIAL)
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#else
  (void)fd;
#endif
}
// open() cuts the mode by the umask and fchmod does not: 0644 under umask 077 is created as 0600
// and becomes 0644 here.
int setMode(int fd, unsigned mode) { return ::fchmod(fd, static_cast<mode_t>(mode)); }
long long readSome(int fd, char* buf, std::size_t n) { return ::read(fd, buf, n); }
long long writeSome(int fd, const char* buf, std::size_t n) { return ::write(fd, buf, n); }
int syncFd(int fd) { return ::fsync(fd); }
int closeFd(int fd) { return ::close(fd); }
#endif

}  // namespace

Result<RawFile> RawFile::openRead(const std::string& path) {
  int fd = openForRead(path);
  if (fd < 0) return pathError("open", path, errno);
  adviseSequential(fd);
  return RawFile(fd, path);
}

// On failure `*exists` becomes true for a taken name and false for any other cause; on success it
// is left untouched, so the caller sets its starting value.
Result<RawFile> RawFile::createNew(const std::string& path, unsigned mode, bool* exists) {
  int fd = openNew(path, mode);
  if (fd < 0) {
    const int err = errno;
    if (exists) *exists = err == EEXIST;
    return pathError("open", path, err);
  }
  // The descriptor gets its owner before the mode is set, so the error return below closes it.
  RawFile file(fd, path);
  if (setMode(fd, mode) != 0) return pathError("chmod", path, errno);
  return file;
}

RawFile::RawFile(RawFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

RawFile& RawFile::operator=(RawFile&& other) noexcept {
  if (this != &other) {
    // A close failure of the old file is lost here; call close() first where it matters.
    if (fd_ >= 0) closeFd(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

RawFile::~RawFile() {
  if (fd_ >= 0) closeFd(fd_);
}

// One read may return fewer bytes than asked, so only a count below `size` means the file ended;
// at the end of the file the count is 0.
Result<std::size_t> RawFile::readFull(char* buf, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    long long n = readSome(fd_, buf + done, size - done);
    if (n < 0) {
      // A signal arrived before any byte was moved, so the same read is simply repeated.
      if (errno == EINTR) continue;
      return pathError("read", path_, errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Short writes are continued: if 4 of 10 bytes go out, the next call gets the remaining 6. After
// an error, part of the buffer may already be in the file.
Result<void> RawFile::writeAll(const char* buf, std::size_t size) {
  while (size > 0) {
    long long n = writeSome(fd_, buf, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("write", path_, errno);
    }
    buf += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> RawFile::sync() {
  if (syncFd(fd_) != 0) return pathError("sync", path_, errno);
  return {};
}

Result<void> RawFile::close() {
  // Forgotten before it is closed, even if closing fails: a second close of the same number could
  // hit a file opened since. A repeated close() therefore does nothing and succeeds.
  int fd = std::exchange(fd_, -1);
  if (fd >= 0 && closeFd(fd) != 0) return pathError("close", path_, errno);
  return {};
}

std::uint64_t physicalMemoryBytes() {
#ifdef _WIN32
  MEMORYSTATUSEX status{};
  // The call fails unless the structure's size is filled in first.
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return 0;
  return status.ullTotalPhys;
#else
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long pageSize = ::sysconf(_SC_PAGE_SIZE);
  // sysconf returns -1 for an unknown value, which would become huge once unsigned. The product is
  // taken in 64 bits because 2097152 pages of 4096 bytes, 8 GiB, overflow a 32-bit long.
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
#endif
}

bool stderrIsTerminal() {
#ifdef _WIN32
  return ::_isatty(2) != 0;
#else
  return ::isatty(2) != 0;
#endif
}

}  // namespace narv::tools
