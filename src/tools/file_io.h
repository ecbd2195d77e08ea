// The platform calls of the manifest tools, kept small: raw file reads and
// writes straight from and into the caller's buffer, flushing a file to disk,
// the physical memory size and whether standard error is a terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/result.h"

namespace narv::tools {

// A file descriptor that closes itself. Errors name the path the file was
// opened with ("read <path>: is a directory").
class RawFile {
 public:
  // For reading; the system is told the file will be read from start to end.
  static Result<RawFile> openRead(const std::string& path);
  // A new file for writing that ends with exactly `mode`. Fails when the name
  // is taken by anything, a link included (links are never followed); then
  // `*exists` (when given) is set, so the caller can pick another name.
  static Result<RawFile> createNew(const std::string& path, unsigned mode, bool* exists = nullptr);

  RawFile(RawFile&& other) noexcept;
  RawFile& operator=(RawFile&& other) noexcept;
  RawFile(const RawFile&) = delete;
  RawFile& operator=(const RawFile&) = delete;
  ~RawFile();

  // Reads until `size` bytes are in `buf` or the file ends; the count read.
  Result<std::size_t> readFull(char* buf, std::size_t size);
  Result<void> writeAll(const char* buf, std::size_t size);
  // Flushes what was written to the storage device.
  Result<void> sync();
  // Closes now, reporting a failure (a write the system could not complete).
  Result<void> close();

 private:
  RawFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// Bytes of physical memory, or 0 when unknown.
std::uint64_t physicalMemoryBytes();

bool stderrIsTerminal();

}  // namespace narv::tools
