// Shard files on disk: verification and download through a ".partial" file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "net/http_client.h"
#include "shards/manifest.h"

namespace narv::shards {

struct Verified {
  bool ok = false;
  std::int64_t size = 0;  // the file's length when ok, else 0
};

// Whether the file at `path` holds exactly the shard's bytes: its length is
// the shard's size and its SHA-256 the shard's hash (compared exactly, so a
// hash written in upper case never matches). The file is streamed through the
// hash in a fixed buffer. Never fails.
Verified verifyShardFile(const std::string& path, const Shard& shard);

// Fetches the shard from the first source that delivers the right bytes and
// stores it at `path`. The body streams into <path>.partial and the hash in
// one pass, at most size + 1 bytes are read, and only verified content is
// renamed to `path`. Returns the last source's error when all fail.
Result<void> downloadShard(net::HttpClient& client, const std::vector<std::string>& sources,
                           const std::string& path, const Shard& shard);

}  // namespace narv::shards
