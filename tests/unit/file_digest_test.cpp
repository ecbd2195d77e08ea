#include "crypto/file_digest.h"

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

namespace narv {
namespace {

using narv::testing::TempDir;

// Bytes that differ from piece to piece, so that a piece hashed twice or
// skipped changes the digest.
std::string content(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
  return s;
}

void write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

// Sizes around the 256 KiB pieces and the 1 MiB buffer; limits at, below and
// above the size.
TEST(FileDigest, WholeFilesAndLimits) {
  TempDir dir;
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, 256 * kKiB - 1, 256 * kKiB, kMiB, kMiB + 1, 3 * kMiB + 5}) {
    SCOPED_TRACE(size);
    const std::string bytes = content(size);
    const std::string path = dir / "f";
    write(path, bytes);
    const auto n = static_cast<std::int64_t>(size);
    struct Case {
      std::int64_t limit;
      bool tooLong;
    } cases[] = {{n, false}, {n + 1, false}, {n - 1, n > 0}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.limit);
      std::size_t seen = 0;
      auto d = digestFile(path, c.limit, [&seen](std::size_t piece) { seen += piece; });
      ASSERT_TRUE(d);
      EXPECT_EQ(d->tooLong, c.tooLong);
      EXPECT_EQ(static_cast<std::int64_t>(seen), d->size);
      if (c.tooLong) {
        EXPECT_GT(d->size, c.limit);
        EXPECT_EQ(d->sha256, "");
      } else {
        EXPECT_EQ(d->size, n);
        EXPECT_EQ(d->sha256, shaHex(bytes));
      }
    }
  }
  EXPECT_FALSE(digestFile(dir / "missing", 10));
  EXPECT_FALSE(digestFile(dir.str(), 10));  // a directory cannot be read
}

// One chunk at a time: the buffer gets the file's bytes in order, the hash
// exactly those bytes, and a short count marks the end.
TEST(FileDigest, ReadHashedFillsChunks) {
  TempDir dir;
  const std::string bytes = content(600 * kKiB + 7);
  write(dir / "f", bytes);
  auto file = platform::File::openRead(dir / "f");
  ASSERT_TRUE(file);
  const std::size_t capacity = 256 * kKiB + 3;
  std::vector<char> buf(capacity);
  std::size_t offset = 0;
  for (;;) {
    SHA256 hash;
    auto got = readHashed(*file, buf.data(), capacity, hash);
    ASSERT_TRUE(got);
    const std::string piece = bytes.substr(offset, capacity);
    ASSERT_EQ(*got, piece.size());
    EXPECT_EQ(std::string(buf.data(), *got), piece);
    const Digest d = hash.finish();
    EXPECT_EQ(d, sha256(piece));
    offset += *got;
    if (*got < capacity) break;
  }
  EXPECT_EQ(offset, bytes.size());
}

}  // namespace
}  // namespace narv
