/*
 * Maps the members of the configuration, the measurements and the status to their JSON names. Each
 * table is a function-local static, built on the first call and shared afterwards; the language
 * makes that first call thread-safe, and the returned reference stays valid until the program
 * exits. A member added to one of the structs stays out of the JSON until it also gets a line
 * here.
 */
#include "companion/records.h"

namespace narv {

using json::field;

// Setup encodes a Config through this table to produce config.json, so a renamed entry changes the
// file's format. The text includes auth_token and has to be treated as a secret, which is why
// setup wipes it after staging. The node's private key is not a member: only the path of its file
// is listed.
const json::Record<Config>& Config::jsonRecord() {
  static const json::Record<Config> record{"Config",
                                           {
                                               field("format", &Config::format),
                                               field("server_url", &Config::serverURL),
                                               field("account_id", &Config::accountID),
                                               field("email", &Config::email),
                                               field("auth_token", &Config::authToken),
                                               field("node_id", &Config::nodeID),
                                               field("node_public_pem", &Config::nodePublicPEM),
                                               field("node_private_path", &Config::nodePrivatePath),
                                               field("reward_address", &Config::rewardAddress),
                                               field("vault_path", &Config::vaultPath),
                                               field("desired_tier", &Config::desiredTier),
                                               field("display_name", &Config::displayName),
                                               field("region", &Config::region),
                                               field("data_dir", &Config::dataDir),
                                               field("max_storage_bytes", &Config::maxStorageBytes),
                                               field("relay_enabled", &Config::relayEnabled),
                                               field("relay_url", &Config::relayURL),
                                               field("auto_sync", &Config::autoSync),
                                               field("created_at", &Config::createdAt),
                                               field("updated_at", &Config::updatedAt),
                                               field("sequence", &Config::sequence),
                                           }};
  return record;
}

// Heartbeats nest this record under "metrics" in both the signed body and the request, and Status
// nests it too. A changed name or an added entry therefore alters the bytes that the signature
// covers, and a receiver that checks signatures has to know the same names.
const json::Record<NodeMetrics>& NodeMetrics::jsonRecord() {
  static const json::Record<NodeMetrics> record{
      "NodeMetrics",
      {
          field("storage_bytes", &NodeMetrics::storageBytes),
          field("verified_shards", &NodeMetrics::verifiedShards),
          field("total_shards", &NodeMetrics::totalShards),
          field("bytes_served", &NodeMetrics::bytesServed),
          field("relay_bytes", &NodeMetrics::relayBytes),
          field("inference_tokens", &NodeMetrics::inferenceTokens),
          field("training_tokens", &NodeMetrics::trainingTokens),
          field("accepted_training_steps", &NodeMetrics::acceptedTrainingSteps),
          field("validation_jobs", &NodeMetrics::validationJobs),
          field("sync_percent", &NodeMetrics::syncPercent),
          field("checkpoint_id", &NodeMetrics::checkpointID),
          field("full_weight", &NodeMetrics::fullWeight),
          field("shard_balance_contribution", &NodeMetrics::shardBalanceContribution),
          field("cpu_cores", &NodeMetrics::cpuCores),
          field("ram_bytes", &NodeMetrics::ramBytes),
          field("gpu_name", &NodeMetrics::gpuName),
          field("vram_bytes", &NodeMetrics::vramBytes),
          field("down_mbps", &NodeMetrics::downMbps),
          field("up_mbps", &NodeMetrics::upMbps),
          field("latency_ms", &NodeMetrics::latencyMS),
      }};
  return record;
}

// The members from node_id to data_dir, apart from running, repeat values of the Config under
// other names in places: tier is its desired_tier. Setup copies them over when a new configuration
// takes effect and puts the old ones back if the commit fails, leaving the heartbeat and sync
// results alone. The auth token has no entry here.
const json::Record<Status>& Status::jsonRecord() {
  static const json::Record<Status> record{
      "Status",
      {
          field("configured", &Status::configured),
          field("running", &Status::running),
          field("node_id", &Status::nodeID),
          field("reward_address", &Status::rewardAddress),
          field("tier", &Status::tier),
          field("server_url", &Status::serverURL),
          field("data_dir", &Status::dataDir),
          field("last_heartbeat", &Status::lastHeartbeat),
          field("last_heartbeat_error", &Status::lastHeartbeatError),
          field("last_sync", &Status::lastSync),
          field("last_sync_error", &Status::lastSyncError),
          field("metrics", &Status::metrics),
          field("version", &Status::version),
      }};
  return record;
}

}  // namespace narv
