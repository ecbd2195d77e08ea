// Which shards of a manifest a node keeps.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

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
// Sizes come from a manifest that may be hostile: a total that would leave the
// int64 range means the shard does not fit.
std::vector<Shard> selectShards(const std::vector<Shard>& shards, std::string_view nodeID,
                                std::string_view tier, std::int64_t cap);

}  // namespace narv::shards
