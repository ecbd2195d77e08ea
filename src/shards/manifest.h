// The shard manifest of one checkpoint: its records, JSON form, the naming
// of shard files and the Merkle root over the shard hashes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "json/json.h"
#include "shards/layout.h"

namespace narv::shards {

inline constexpr std::string_view kManifestSchema = "NARV_SHARD_MANIFEST_V1";

struct Shard {
  std::int64_t index = 0;
  std::string id;
  std::string sourceFile;
  std::int64_t sourceOffset = 0;
  std::int64_t size = 0;
  std::string sha256;
  std::vector<std::string> urls;  // left out of the JSON when empty

  static const json::Record<Shard>& jsonRecord();
};

struct Manifest {
  std::string schema;
  std::string modelID;
  std::string checkpointID;
  std::string state;
  std::string hashAlgorithm;
  std::int64_t chunkSize = 0;
  std::int64_t totalBytes = 0;
  std::int64_t shardCount = 0;
  std::string merkleRootSHA256;
  std::string createdAt;
  std::vector<Shard> shards;  // written as null when empty

  static const json::Record<Manifest>& jsonRecord();
};

// Reads a manifest text the way json::decode would, without ever holding its
// shard list: every member but "shards" goes into `header`, and each entry of
// a "shards" list that decode would apply is decoded on its own and handed to
// `onShard` with the offset of its text (shardAt reads it again from there).
// `onList` marks the start of each such list; as in decode, a later list
// replaces an earlier one. An error of `onShard` ends the reading with it.
// A shard's URLs after the first `maxURLs` are checked but not kept, so that
// one entry cannot turn its text into many times its size in memory.
Result<void> readManifestShardwise(
    std::string_view text, Manifest& header, const std::function<void()>& onList,
    const std::function<Result<void>(Shard&& shard, std::size_t offset)>& onShard,
    std::size_t maxURLs = SIZE_MAX);

// The shard entry at `offset` of a text that readManifestShardwise accepted
// (a null entry is an empty Shard), read as there.
Result<Shard> shardAt(std::string_view text, std::size_t offset, std::size_t maxURLs = SIZE_MAX);

// "%06d-" + the first 16 hex digits of the shard's SHA-256.
std::string shardID(std::int64_t index, std::string_view sha256Hex);

// The Merkle root over hex-encoded hashes, in order: leaves are the decoded
// bytes, a parent is SHA-256(left || right), an odd node pairs with itself.
// An empty list gives the SHA-256 of empty input.
std::string merkleRootHashes(const std::vector<std::string>& hashes);

}  // namespace narv::shards
