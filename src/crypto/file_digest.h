// SHA-256 of what is read from files, in fixed buffers: the digest of a whole
// file (with a limit past which reading stops), and the reading of one chunk
// into a buffer with its bytes hashed as they come. The one place where file
// bytes meet the hash; shard verification and the manifest tools use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "crypto/sha256.h"
#include "platform/file.h"

namespace narv {

// What reading a file through SHA-256 found.
struct FileDigest {
  std::int64_t size = 0;  // bytes read
  bool tooLong = false;   // more than the limit came; reading stopped there
  std::string sha256;     // lower-case hex, set when the whole file was read
};

// Streams the file at `path` through SHA-256 in a fixed buffer, stopping once
// more than `limit` bytes have come. `onRead` (optional) sees each piece's
// length. Empty when the file cannot be opened or read.
std::optional<FileDigest> digestFile(const std::string& path, std::int64_t limit,
                                     const std::function<void(std::size_t)>& onRead = {});

// Fills `buf` (capacity bytes) from `in` up to the end of the file, hashing
// the bytes into `hash` as they come; the count read (less than `capacity`
// only at the end of the file).
Result<std::size_t> readHashed(platform::File& in, char* buf, std::size_t capacity, SHA256& hash);

}  // namespace narv
