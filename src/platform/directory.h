// Reading a directory with what the system tells about each entry in the
// same pass: its kind, links not followed, and for a regular file its size,
// without looking each entry up again by its full path.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace narv::platform {

enum class EntryKind {
  File,       // a regular file
  Directory,  // a directory, not a link to one
  Link,       // a symbolic link (on Windows also a junction), not followed
  Other,      // a device, pipe, socket, or an entry whose kind cannot be told
};

struct DirectoryEntry {
  std::string name;  // UTF-8, without the directory
  EntryKind kind = EntryKind::Other;
};

// The entries of one directory, "." and ".." left out, in the order the
// system gives them.
class DirectoryReader {
 public:
  // `dir` is UTF-8; a directory that cannot be opened reads as empty.
  explicit DirectoryReader(const std::string& dir);
  ~DirectoryReader();
  DirectoryReader(const DirectoryReader&) = delete;
  DirectoryReader& operator=(const DirectoryReader&) = delete;

  // The next entry; false at the end or when the listing cannot go on.
  bool next(DirectoryEntry& entry);
  // The size of the entry next() gave last, when it is a regular file; nullopt
  // when it no longer is one or cannot be examined. One look-up relative to
  // the open directory on POSIX systems; on Windows the listing holds it.
  std::optional<std::uint64_t> size();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace narv::platform
