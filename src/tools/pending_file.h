// Files of the manifest tools that appear under their final names only whole.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/file.h"

namespace narv::tools {

// A file being written under a new temporary name beside its final path,
// "<final name>.<16 hex digits>.tmp", created new (never through an existing
// file or link). commit() moves it over the final path only once all of its
// bytes are on disk. A PendingFile dropped without a commit (an error on the
// way) removes its temporary; a process killed while writing leaves at most
// a temporary. Either way the final name holds the previous file or the new
// one, whole, at every moment.
class PendingFile {
 public:
  static Result<PendingFile> create(const std::string& finalPath, unsigned mode);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  Result<void> writeAll(const char* buf, std::size_t size);
  // Flushes the bytes to disk, closes the file, renames it over the final
  // path and flushes the directory.
  Result<void> commit();

 private:
  PendingFile(platform::File file, std::string finalPath, std::string tempPath)
      : file_(std::move(file)), finalPath_(std::move(finalPath)), tempPath_(std::move(tempPath)) {}
  void discard();

  platform::File file_;
  std::string finalPath_;
  std::string tempPath_;
  bool pending_ = true;
};

// The final name a PendingFile temporary named `name` was made for, or none
// when `name` is not of that form.
std::optional<std::string_view> pendingFinalName(std::string_view name);

// Removes the temporaries in `dir` (not below it) that an interrupted run
// left for final names `wanted` accepts. A missing directory has none.
Result<void> removeLeftoverTemporaries(const std::string& dir,
                                       const std::function<bool(std::string_view)>& wanted);

}  // namespace narv::tools
