// Directory reading on POSIX systems: readdir() with the entry type the
// file system stores beside the name, and fstatat() relative to the open
// directory only where that type is missing or a size is asked.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include "platform/directory.h"

namespace narv::platform {

namespace {

EntryKind kindOfMode(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISLNK(mode)) return EntryKind::Link;
  return EntryKind::Other;
}

}  // namespace

struct DirectoryReader::Impl {
  DIR* dir = nullptr;
  const char* last = nullptr;  // the name of the last entry, inside `dir`'s buffer
};

DirectoryReader::DirectoryReader(const std::string& dir) : impl_(std::make_unique<Impl>()) {
  if (dir.find('\0') != std::string::npos) return;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  impl_->dir = ::fdopendir(fd);
  if (impl_->dir == nullptr) ::close(fd);
}

DirectoryReader::~DirectoryReader() {
  if (impl_->dir != nullptr) ::closedir(impl_->dir);
}

bool DirectoryReader::next(DirectoryEntry& entry) {
  impl_->last = nullptr;
  if (impl_->dir == nullptr) return false;
  for (;;) {
    const dirent* d = ::readdir(impl_->dir);
    if (d == nullptr) return false;
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    entry.name.assign(d->d_name);
    switch (d->d_type) {
      case DT_REG:
        entry.kind = EntryKind::File;
        break;
      case DT_DIR:
        entry.kind = EntryKind::Directory;
        break;
      case DT_LNK:
        entry.kind = EntryKind::Link;
        break;
      case DT_UNKNOWN: {
        struct stat st {};
        entry.kind = ::fstatat(::dirfd(impl_->dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0
                         ? kindOfMode(st.st_mode)
                         : EntryKind::Other;
        break;
      }
      default:
        entry.kind = EntryKind::Other;
        break;
    }
    impl_->last = d->d_name;
    return true;
  }
}

std::optional<std::uint64_t> DirectoryReader::size() {
  if (impl_->last == nullptr) return std::nullopt;
  struct stat st {};
  if (::fstatat(::dirfd(impl_->dir), impl_->last, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace narv::platform
