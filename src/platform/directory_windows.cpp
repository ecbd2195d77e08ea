// Directory reading on Windows: FindFirstFileExW and FindNextFileW, whose
// records carry each entry's attributes and size, so nothing is opened or
// looked up per entry.
#include <windows.h>

#include "platform/directory.h"
#include "platform/encoding.h"

namespace narv::platform {

struct DirectoryReader::Impl {
  HANDLE find = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW data{};
  bool pending = false;  // `data` holds an entry not yet given out
  bool current = false;  // `data` holds the entry next() gave last
};

namespace {

EntryKind kindOf(const WIN32_FIND_DATAW& d) {
  if ((d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      (d.dwReserved0 == IO_REPARSE_TAG_SYMLINK || d.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT)) {
    return EntryKind::Link;
  }
  // Other reparse points (cloud placeholders, deduplicated files) are read
  // through as what they hold.
  if ((d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryKind::Directory;
  if ((d.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) return EntryKind::Other;
  return EntryKind::File;
}

}  // namespace

DirectoryReader::DirectoryReader(const std::string& dir) : impl_(std::make_unique<Impl>()) {
  if (dir.empty() || dir.find('\0') != std::string::npos) return;
  std::wstring pattern = utf8ToWide(dir);
  // Forward slashes are taken as separators except after a "\\?\" prefix.
  for (wchar_t& c : pattern) {
    if (c == L'/') c = L'\\';
  }
  if (pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  impl_->find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &impl_->data,
                                 FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  impl_->pending = impl_->find != INVALID_HANDLE_VALUE;
}

DirectoryReader::~DirectoryReader() {
  if (impl_->find != INVALID_HANDLE_VALUE) FindClose(impl_->find);
}

bool DirectoryReader::next(DirectoryEntry& entry) {
  impl_->current = false;
  for (;;) {
    if (!impl_->pending) {
      if (impl_->find == INVALID_HANDLE_VALUE || !FindNextFileW(impl_->find, &impl_->data)) {
        return false;
      }
    }
    impl_->pending = false;
    const std::wstring_view name(impl_->data.cFileName);
    if (name == L"." || name == L"..") continue;
    entry.name = wideToUtf8(name);
    entry.kind = kindOf(impl_->data);
    impl_->current = true;
    return true;
  }
}

std::optional<std::uint64_t> DirectoryReader::size() {
  if (!impl_->current || kindOf(impl_->data) != EntryKind::File) return std::nullopt;
  return (static_cast<std::uint64_t>(impl_->data.nFileSizeHigh) << 32) | impl_->data.nFileSizeLow;
}

}  // namespace narv::platform
