// The companion's records: the persisted configuration, the in-memory status
// and the node's measurements, each with its JSON field table.
#pragma once

#include <cstdint>
#include <string>

#include "json/json.h"

namespace narv {

// Setup stores this in Config::format, so it ends up in each config.json it writes.
inline constexpr std::string_view kConfigFormat = "NARV_COMPANION_CONFIG_V1";

struct Config {
  std::string format;
  std::string serverURL;
  std::string accountID;
  std::string email;
  std::string authToken;
  std::string nodeID;
  std::string nodePublicPEM;
  std::string nodePrivatePath;
  std::string rewardAddress;
  std::string vaultPath;
  std::string desiredTier;
  std::string displayName;
  std::string region;
  std::string dataDir;
  // Setup turns gigabytes into bytes by 2^30, so 2 becomes 2147483648; a request below 1 takes the
  // tier's default.
  std::int64_t maxStorageBytes = 0;
  bool relayEnabled = false;
  std::string relayURL;
  bool autoSync = false;
  std::string createdAt;
  std::string updatedAt;
  // The number last used, not the next one: setup stores 0 and the first heartbeat sends 1.
  std::uint64_t sequence = 0;

  static const json::Record<Config>& jsonRecord();
};

struct NodeMetrics {
  std::int64_t storageBytes = 0;
  // Counted by file name during the walk of the shard folder; the contents are not read there.
  std::int64_t verifiedShards = 0;
  // Raised to verifiedShards when smaller, which keeps syncPercent from passing 100.
  std::int64_t totalShards = 0;
  std::int64_t bytesServed = 0;
  std::int64_t relayBytes = 0;
  std::int64_t inferenceTokens = 0;
  std::int64_t trainingTokens = 0;
  std::int64_t acceptedTrainingSteps = 0;
  std::int64_t validationJobs = 0;
  // With 30 of 120 shards this is 25; it stays 0 while totalShards is 0.
  double syncPercent = 0;
  std::string checkpointID;
  bool fullWeight = false;
  double shardBalanceContribution = 0;
  std::int64_t cpuCores = 0;
  std::int64_t ramBytes = 0;
  std::string gpuName;
  std::int64_t vramBytes = 0;
  double downMbps = 0;
  double upMbps = 0;
  double latencyMS = 0;

  static const json::Record<NodeMetrics>& jsonRecord();
};

struct Status {
  bool configured = false;
  bool running = false;
  std::string nodeID;
  std::string rewardAddress;
  std::string tier;
  std::string serverURL;
  std::string dataDir;
  // Set on success only, so after a failure it still shows the last good heartbeat beside the
  // error.
  std::string lastHeartbeat;
  std::string lastHeartbeatError;
  std::string lastSync;
  std::string lastSyncError;
  NodeMetrics metrics;
  std::string version;

  static const json::Record<Status>& jsonRecord();
};

}  // namespace narv
