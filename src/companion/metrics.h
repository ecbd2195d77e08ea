// Node measurements carried by every heartbeat: shard files on disk, sync
// progress, processors and the first NVIDIA card.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "companion/records.h"

namespace narv {

inline constexpr std::string_view kDefaultCheckpointID = "narv-primorn-grok1-314b";

// Logical processors this process may run on, counted once at start.
std::int64_t processorCount();

struct ShardUsage {
  std::int64_t bytes = 0;
  std::int64_t files = 0;
};
// Files below `shardsDir` (any depth, links not followed) whose name ends in
// ".narvshard" in any letter case. Never fails: what cannot be read is
// passed over.
ShardUsage countShardFiles(const std::string& shardsDir);

struct GpuInfo {
  std::string name;
  std::int64_t vramBytes = 0;
};
// Parses the first line of `nvidia-smi --query-gpu=name,memory.total
// --format=csv,noheader,nounits`.
GpuInfo parseGpuLine(std::string_view output);
// Asks nvidia-smi; an empty name when it is missing, fails, or does not end
// within `limit` (it is then killed).
GpuInfo detectGPU(std::chrono::milliseconds limit = std::chrono::seconds(10));

// Fresh metrics for a heartbeat: counters kept from `previous` (the status's
// metrics), shard files below config.dataDir measured now.
NodeMetrics collectMetrics(const Config& config, const NodeMetrics& previous);

}  // namespace narv
