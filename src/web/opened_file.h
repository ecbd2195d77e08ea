// A file opened for serving, and the directory tree a reply must stay in.
// Confinement is checked on the opened file, not on its name: a link inside
// the tree may point anywhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file.h"

namespace narv::web {

// A file opened for serving, with what the system said of it.
struct OpenedFile {
  explicit OpenedFile(platform::ServedFile f);

  platform::File file;
  platform::ServedFile::Failure failure;
  bool directory = false;
  bool regular = false;
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified;  // seconds; unknown for a zero time
  // The system kept the look-up inside the Confinement that opened it.
  bool openedInside = false;
};

// Opens `path` (UTF-8) for serving; failures are in the result's `failure`.
OpenedFile openForServing(const std::string& path);

// The tree a reply stays in. A link inside it may point anywhere, so what
// counts is where an opened file really is, not the name it was opened by.
class Confinement {
 public:
  // An empty `root` confines nothing.
  explicit Confinement(std::string_view root);

  bool confines() const { return !root_.empty(); }

  // Opens `path` for serving. A path below the root is looked up, where the
  // system can, with the system keeping the look-up inside the root; such a
  // file is inside without further checks.
  OpenedFile open(const std::string& path);

  // Whether the file open as `f`, opened by `path` (through this object's
  // open or openForServing), is inside.
  bool contains(const OpenedFile& f, const std::string& path);

  // Whether a listed entry of a directory that is inside is inside too.
  bool containsEntry(const std::filesystem::directory_entry& entry);

 private:
  bool containsResolved(const std::string& where);

  std::string root_;
  bool quickRoot_ = false;  // a file below root_ as written is inside
  std::optional<std::optional<std::string>> resolvedRoot_;  // looked up once, when needed
};

}  // namespace narv::web
