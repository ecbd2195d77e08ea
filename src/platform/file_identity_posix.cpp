#include "platform/file_identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace narv::platform {

std::optional<std::string> resolvedPath(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

std::optional<std::string> resolvedOpenFile(int fd, const std::string& path) {
  if (fd < 0) return resolvedPath(path);
#ifdef __linux__
  // The kernel names the open file itself; no second look-up by name.
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  ssize_t n = ::readlink(link, target, sizeof target);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof target && target[0] == '/') {
    return std::string(target, static_cast<std::size_t>(n));
  }
#endif
  // Without /proc: resolve the name again and accept the result only when it
  // still names the very file that is open.
  auto resolved = resolvedPath(path);
  if (!resolved) return std::nullopt;
  struct stat opened {
  }, named{};
  if (::fstat(fd, &opened) != 0 || ::stat(resolved->c_str(), &named) != 0) return std::nullopt;
  if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) return std::nullopt;
  return resolved;
}

std::optional<std::string> resolvedOpenFile(const File& file, const std::string& path) {
  return resolvedOpenFile(file.isOpen() ? static_cast<int>(file.nativeHandle()) : -1, path);
}

bool isLink(const std::filesystem::directory_entry& entry) {
  std::error_code ec;
  // The type read with the directory says so without another call; an
  // entry whose type cannot be told counts as a link, to be resolved.
  bool link = entry.is_symlink(ec);
  return link || ec;
}

bool isWithin(const std::string& resolved, const std::string& root) {
  if (root.empty() || resolved.compare(0, root.size(), root) != 0) return false;
  if (resolved.size() == root.size()) return true;
  return root.back() == '/' || resolved[root.size()] == '/';
}

}  // namespace narv::platform
