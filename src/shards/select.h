// Which shards of a manifest a node keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "crypto/sha256.h"
#include "shards/manifest.h"

namespace narv::shards {

// The shards node `nodeID` of storage tier `tier` keeps, out of `shards`.
//
// Tier "FULL_WEIGHT" (ASCII letter case ignored) keeps every shard, in
// manifest order, whatever `cap`. Any other tier ranks each shard by
// shaHex(nodeID + "|" + id) and walks them in ascending rank order (byte
// order), taking a shard while the running total plus its size stays within
// `cap` (inclusive). A shard that does not fit is skipped and the walk goes on
// with the next one. A cap of zero or less takes every shard. The result is in
// rank order.
//
// Sizes come from a manifest that may be hostile: an entry with a negative
// size is never taken (it would make room for others beyond the cap), an
// entry whose id was listed before is taken at most once (its first listing),
// and a total that would leave the int64 range means the shard does not fit.
std::vector<Shard> selectShards(const std::vector<Shard>& shards, std::string_view nodeID,
                                std::string_view tier, std::int64_t cap);

// The same selection over compact entries, for callers that do not hold the
// shard records: each entry carries its rank, its size and a reference of the
// caller's choosing, numbered in manifest order.
struct RankedShard {
  Digest rank{};  // SHA-256 of nodeID + "|" + id: byte order is shaHex order
  std::int64_t size = 0;
  std::size_t ref = 0;
};

RankedShard rankShard(std::string_view nodeID, std::string_view id, std::int64_t size,
                      std::size_t ref);

// Sorts `ranked` by rank and removes the entries whose id (hence rank) repeats
// that of an entry with a smaller ref. Returns the removed refs, ascending.
std::vector<std::size_t> dropRepeatedIds(std::vector<RankedShard>& ranked);

// The refs that selection takes from `ranked` (sorted by rank, ids unique, as
// dropRepeatedIds leaves it): all of them in ref order for "FULL_WEIGHT",
// otherwise first fit in rank order. Negative sizes are never taken.
std::vector<std::size_t> selectRanked(const std::vector<RankedShard>& ranked, std::string_view tier,
                                      std::int64_t cap);

}  // namespace narv::shards
