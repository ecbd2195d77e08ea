#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace narv {

namespace {

#ifdef _WIN32
int openFile(const std::string& path, int flags, unsigned mode) {
  return ::_wopen(std::filesystem::path(path).wstring().c_str(), flags | _O_BINARY,
                  static_cast<int>(mode & 0600));
}
int closeFile(int fd) { return ::_close(fd); }
long long readSome(int fd, char* buf, std::size_t n) {
  return ::_read(fd, buf, static_cast<unsigned>(n));
}
long long writeSome(int fd, const char* buf, std::size_t n) {
  return ::_write(fd, buf, static_cast<unsigned>(n));
}
int syncFile(int fd) { return ::_commit(fd); }
int setMode(int, unsigned) { return 0; }  // the directory's ACL rules apply
int syncDir(const std::string&) { return 0; }  // renames are journaled by NTFS
#else
int openFile(const std::string& path, int flags, unsigned mode) {
  return ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
}
int closeFile(int fd) { return ::close(fd); }
long long readSome(int fd, char* buf, std::size_t n) { return ::read(fd, buf, n); }
long long writeSome(int fd, const char* buf, std::size_t n) { return ::write(fd, buf, n); }
int syncFile(int fd) { return ::fsync(fd); }
int setMode(int fd, unsigned mode) { return ::fchmod(fd, static_cast<mode_t>(mode)); }
int syncDir(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = ::fsync(fd);
  ::close(fd);
  return rc;
}
#endif

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) closeFile(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    long long n = writeSome(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Opens, writes and (when `durable`) flushes a file with exactly `mode`.
Result<void> writeWhole(const std::string& path, std::string_view data, unsigned mode,
                        bool durable) {
  Fd fd(openFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode));
  if (fd.get() < 0) return pathError("open", path, errno);
  if (setMode(fd.get(), mode) != 0) return pathError("chmod", path, errno);
  if (auto r = writeAll(fd.get(), data, path); !r) return r;
  if (durable && syncFile(fd.get()) != 0) return pathError("sync", path, errno);
  if (closeFile(fd.release()) != 0) return pathError("close", path, errno);
  return {};
}

}  // namespace

std::string errnoText(int err) {
  std::string text = std::generic_category().message(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error pathError(std::string_view op, const std::string& path, int err) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += errnoText(err);
  return Error(std::move(msg));
}

Result<std::string> readFile(const std::string& path, std::uint64_t limit) {
  auto r = readFileIfExists(path, limit);
  if (!r) return r.error();
  if (!*r) return pathError("open", path, ENOENT);
  return std::move(**r);
}

Result<std::optional<std::string>> readFileIfExists(const std::string& path,
                                                    std::uint64_t limit) {
  Fd fd(openFile(path, O_RDONLY, 0));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return pathError("open", path, errno);
  }
  std::string out;
  char buf[16384];
  for (;;) {
    long long n = readSome(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("read", path, errno);
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::uint64_t>(n) > limit) {
      return Error("read " + path + ": file too large");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

Result<void> makeDirs(const std::string& path, unsigned mode) {
  namespace fs = std::filesystem;
  if (path.empty()) return {};
  std::error_code ec;
  fs::path p(path);
  if (fs::is_directory(p, ec)) return {};
  // Create from the outermost missing ancestor inwards, each with `mode`.
  if (p.has_relative_path() && p.has_parent_path() && p.parent_path() != p) {
    fs::path parent = p.parent_path();
    if (!parent.empty() && parent != p) {
      if (auto r = makeDirs(parent.string(), mode); !r) return r;
    }
  }
#ifdef _WIN32
  if (!fs::create_directory(p, ec) && ec) return Error("mkdir " + path + ": " + ec.message());
#else
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    if (err == EEXIST) {
      if (fs::is_directory(p, ec)) return {};
      err = ENOTDIR;
    }
    return pathError("mkdir", path, err);
  }
  // The umask may have narrowed the mode; a new directory gets exactly `mode`.
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return pathError("chmod", path, errno);
  }
#endif
  return {};
}

Result<void> writeFile(const std::string& path, std::string_view data, unsigned mode) {
  return writeWhole(path, data, mode, false);
}

Result<void> writeFileSynced(const std::string& path, std::string_view data, unsigned mode) {
  return writeWhole(path, data, mode, true);
}

Result<void> renameDurable(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return Error("rename " + from + " " + to + ": " + errnoText(ec.value()));
  std::string dir = fs::path(to).parent_path().string();
  if (syncDir(dir) != 0) return pathError("sync", dir.empty() ? "." : dir, errno);
  return {};
}

Result<void> replaceFile(const std::string& path, const std::string& tmpPath,
                         std::string_view data, unsigned mode) {
  std::error_code ec;
  auto r = writeWhole(tmpPath, data, mode, true);
  if (r) r = renameDurable(tmpPath, path);
  if (!r) std::filesystem::remove(tmpPath, ec);
  return r;
}

std::string joinPath(const std::string& a, const std::string& b) {
  namespace fs = std::filesystem;
  fs::path p = a.empty() ? fs::path(b) : fs::path(a) / fs::path(b);
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && (s.back() == '/' || s.back() == fs::path::preferred_separator)) {
    s.pop_back();
  }
  return s;
}

}  // namespace narv
