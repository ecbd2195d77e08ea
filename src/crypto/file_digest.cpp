#include "crypto/file_digest.h"

#include <algorithm>
#include <memory>
#include <new>

#include "base/hex.h"

namespace narv {

namespace {

constexpr std::size_t kIoBuffer = 1 << 20;

}  // namespace

// Reading in pieces of a few hundred KiB and hashing each while it is still
// in the CPU cache costs half the time of one read() of a whole large chunk
// followed by one pass of the hash over it (measured with 64 MiB chunks, the
// page cache cold as well as warm).
Result<std::size_t> readHashed(platform::File& in, char* buf, std::size_t capacity, SHA256& hash) {
  constexpr std::size_t kPiece = std::size_t{256} << 10;
  std::size_t filled = 0;
  while (filled < capacity) {
    const std::size_t want = std::min(kPiece, capacity - filled);
    auto got = in.readFull(buf + filled, want);
    if (!got) return got.error();
    hash.update(buf + filled, *got);
    filled += *got;
    if (*got < want) break;
  }
  return filled;
}

std::optional<FileDigest> digestFile(const std::string& path, std::int64_t limit,
                                     const std::function<void(std::size_t)>& onRead) {
  auto file = platform::File::openRead(path);
  if (!file) return std::nullopt;
  std::unique_ptr<char[]> buf(new (std::nothrow) char[kIoBuffer]);
  if (buf == nullptr) return std::nullopt;
  SHA256 hash;
  FileDigest out;
  for (;;) {
    auto got = readHashed(*file, buf.get(), kIoBuffer, hash);
    if (!got) return std::nullopt;
    const std::size_t n = *got;
    if (n == 0) break;
    if (onRead) onRead(n);
    out.size += static_cast<std::int64_t>(n);
    // Past the limit there is nothing left to learn.
    if (out.size > limit) {
      out.tooLong = true;
      break;
    }
    if (n < kIoBuffer) break;
  }
  if (!out.tooLong) {
    Digest d = hash.finish();
    out.sha256 = hexEncode(d.data(), d.size());
  }
  return out;
}

}  // namespace narv
