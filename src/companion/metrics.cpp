#include "companion/metrics.h"

#include <thread>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "platform/directory.h"
#include "platform/process.h"
#include "platform/system.h"
#include "shards/layout.h"

namespace narv {

namespace {

// Taken when the program starts.
const std::int64_t kProcessors = platform::processorCount();

// Runs nvidia-smi and returns its standard output, or nothing when it cannot
// start, fails or runs past `limit`. Besides PATH, Windows drivers of old put
// it in the NVSMI folder under Program Files.
std::optional<std::string> runNvidiaSmi(std::chrono::milliseconds limit) {
  std::vector<std::string> extraDirs;
  if (std::string pf = platform::environmentVariable("ProgramW6432"); !pf.empty()) {
    extraDirs.push_back(pf + "\\NVIDIA Corporation\\NVSMI");
  }
  return platform::runAndCapture("nvidia-smi",
                                 {"--query-gpu=name,memory.total", "--format=csv,noheader,nounits"},
                                 extraDirs, limit);
}

}  // namespace

std::int64_t processorCount() { return kProcessors; }

ShardUsage countShardFiles(const std::string& shardsDir) {
  ShardUsage usage;
  std::vector<std::string> pending{shardsDir};
  platform::DirectoryEntry entry;
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    platform::DirectoryReader reader(dir);
    while (reader.next(entry)) {
      // Links are not followed: a link to a directory is not walked, and a
      // link with a shard file's name counts with no bytes of its own.
      if (entry.kind == platform::EntryKind::Directory) {
        pending.push_back(dir + "/" + entry.name);
        continue;
      }
      if (!shards::isShardFileName(entry.name)) continue;
      std::uint64_t size = 0;
      if (entry.kind == platform::EntryKind::File) {
        std::optional<std::uint64_t> known = reader.size();
        if (!known) continue;  // gone or replaced since the listing
        size = *known;
      }
      usage.bytes += static_cast<std::int64_t>(size);
      usage.files += 1;
    }
  }
  return usage;
}

GpuInfo parseGpuLine(std::string_view output) {
  std::string_view line = trimSpace(output.substr(0, output.find('\n')));
  std::size_t comma = line.find(',');
  if (comma == std::string_view::npos) return GpuInfo{std::string(line), 0};
  GpuInfo info{std::string(trimSpace(line.substr(0, comma))), 0};
  std::string_view rest = line.substr(comma + 1);
  std::string_view mem = trimSpace(rest.substr(0, rest.find(',')));
  std::int64_t mib = 0;
  bool ok = !mem.empty();
  std::size_t i = (ok && (mem[0] == '-' || mem[0] == '+')) ? 1 : 0;
  if (i == mem.size()) ok = false;
  for (std::size_t k = i; ok && k < mem.size(); ++k) {
    if (mem[k] < '0' || mem[k] > '9' || mib > (INT64_MAX - 9) / 10) {
      ok = false;
      break;
    }
    mib = mib * 10 + (mem[k] - '0');
  }
  if (ok && mem[0] == '-') mib = -mib;
  // Mebibytes to bytes; values whose byte count would overflow count as 0.
  if (ok && mib <= (INT64_MAX >> 20) && mib >= (INT64_MIN >> 20)) {
    info.vramBytes = static_cast<std::int64_t>(static_cast<std::uint64_t>(mib) << 20);
  }
  return info;
}

GpuInfo detectGPU(std::chrono::milliseconds limit) {
  auto out = runNvidiaSmi(limit);
  if (!out) return {};
  return parseGpuLine(*out);
}

NodeMetrics collectMetrics(const Config& config, const NodeMetrics& previous) {
  NodeMetrics m;
  m.cpuCores = processorCount();
  m.checkpointID =
      previous.checkpointID.empty() ? std::string(kDefaultCheckpointID) : previous.checkpointID;
  m.totalShards = previous.totalShards;
  m.bytesServed = previous.bytesServed;
  m.relayBytes = previous.relayBytes;
  m.inferenceTokens = previous.inferenceTokens;
  m.trainingTokens = previous.trainingTokens;
  m.acceptedTrainingSteps = previous.acceptedTrainingSteps;
  m.validationJobs = previous.validationJobs;

  if (!config.dataDir.empty()) {
    ShardUsage usage = countShardFiles(shards::shardRoot(config.dataDir));
    m.storageBytes = usage.bytes;
    m.verifiedShards = usage.files;
  }
  if (m.totalShards < m.verifiedShards) m.totalShards = m.verifiedShards;
  if (m.totalShards > 0) {
    m.syncPercent =
        static_cast<double>(m.verifiedShards) * 100.0 / static_cast<double>(m.totalShards);
  }
  m.fullWeight =
      config.desiredTier == "FULL_WEIGHT" && m.totalShards > 0 && m.verifiedShards >= m.totalShards;
  GpuInfo gpu = detectGPU();
  if (!gpu.name.empty()) {
    m.gpuName = gpu.name;
    m.vramBytes = gpu.vramBytes;
  }
  return m;
}

}  // namespace narv
