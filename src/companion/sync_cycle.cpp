// The shard sync cycle: fetch the current manifest, select this node's
// shards, verify what is on disk and download the rest from the manifest's
// URLs and the relays, then record the counts in the status.
#include <shared_mutex>
#include <string>
#include <vector>

#include "api/api_json.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "companion/companion.h"
#include "shards/download.h"
#include "shards/manifest.h"
#include "shards/select.h"

namespace narv {

namespace {

struct Relay {
  std::string url;
  static const json::Record<Relay>& jsonRecord() {
    static const json::Record<Relay> r{"Relay", {json::field("url", &Relay::url)}};
    return r;
  }
};

struct RelayList {
  std::vector<Relay> relays;
  static const json::Record<RelayList>& jsonRecord() {
    static const json::Record<RelayList> r{"RelayList",
                                           {json::field("relays", &RelayList::relays)}};
    return r;
  }
};

// Names that must stay one path element inside the shard directory.
bool unsafeName(std::string_view name) {
  return name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos;
}

}  // namespace

void Companion::setSyncError(const Error& error) {
  std::unique_lock lock(mu);
  status.lastSyncError = error.message();
}

std::vector<std::string> Companion::relayURLs(const std::string& serverURL) {
  RelayList list;
  auto r = api::apiJSON(client, "GET", serverURL + "/api/v1/network/relays", "", api::kNone,
                        &list);
  std::vector<std::string> urls;
  if (!r) return urls;
  for (const auto& relay : list.relays) {
    if (!trimSpace(relay.url).empty()) urls.push_back(relay.url);
  }
  return urls;
}

Result<void> Companion::syncCurrent() {
  std::lock_guard cycle(syncMu);
  Config cfg;
  {
    std::shared_lock lock(mu);
    cfg = config;
  }
  if (!cfg.autoSync || cfg.serverURL.empty() || cfg.dataDir.empty()) return {};

  api::HttpRequest request;
  request.url = cfg.serverURL + "/api/v1/manifests/current";
  auto reply = client.fetch(request, api::kReplyLimit);
  if (!reply) {
    setSyncError(reply.error());
    return reply.error();
  }
  if (reply->status == 404) return {};
  if (reply->status < 200 || reply->status > 299) {
    return Error("manifest HTTP " + std::to_string(reply->status));
  }
  shards::Manifest manifest;
  if (auto r = json::decode(reply->body, manifest); !r) return r.error();
  reply->body.clear();
  reply->body.shrink_to_fit();
  if (unsafeName(manifest.checkpointID) || manifest.checkpointID == "..") {
    return Error("refusing manifest with unsafe checkpoint id " + manifest.checkpointID);
  }

  std::vector<shards::Shard> selected =
      shards::selectShards(manifest.shards, cfg.nodeID, cfg.desiredTier, cfg.maxStorageBytes);
  std::vector<std::string> relays = relayURLs(cfg.serverURL);
  std::string dir = joinPath(joinPath(cfg.dataDir, "shards"), manifest.checkpointID);
  if (auto r = makeDirs(dir, 0750); !r) return r.error();

  std::int64_t verified = 0;
  std::int64_t stored = 0;
  for (const auto& shard : selected) {
    if (unsafeName(shard.id)) continue;
    std::string path = joinPath(dir, shard.id + std::string(shards::kShardSuffix));
    if (auto v = shards::verifyShardFile(path, shard); v.ok) {
      verified += 1;
      stored += v.size;
      continue;
    }
    std::vector<std::string> sources = shard.urls;
    for (const auto& relay : relays) {
      std::string_view base = relay;
      while (!base.empty() && base.back() == '/') base.remove_suffix(1);
      sources.push_back(std::string(base) + "/shards/" + manifest.checkpointID + "/" + shard.id +
                        std::string(shards::kShardSuffix));
    }
    if (sources.empty()) continue;
    if (auto r = shards::downloadShard(client, sources, path, shard); !r) {
      logLine("download shard " + shard.id + ": " + r.error().message());
      continue;
    }
    verified += 1;
    stored += shard.size;
  }

  std::unique_lock lock(mu);
  status.lastSync = now();
  status.lastSyncError.clear();
  NodeMetrics& m = status.metrics;
  m.storageBytes = stored;
  m.verifiedShards = verified;
  m.totalShards = static_cast<std::int64_t>(selected.size());
  m.syncPercent = selected.empty() ? 0
                                   : static_cast<double>(verified) * 100.0 /
                                         static_cast<double>(selected.size());
  m.checkpointID = manifest.checkpointID;
  m.fullWeight = cfg.desiredTier == "FULL_WEIGHT" &&
                 verified == static_cast<std::int64_t>(manifest.shards.size());
  return {};
}

}  // namespace narv
