// The shard sync cycle: fetch the current manifest, select this node's
// shards, verify what is on disk and download the rest from the manifest's
// URLs and the relays, then record the counts in the status.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "api/api_json.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/log_safe.h"
#include "base/text.h"
#include "companion/companion.h"
#include "shards/download.h"
#include "shards/layout.h"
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

// Names that must stay one path element inside the shard directory, and
// name a file there rather than a device on Windows ("CON", "nul.txt"): the
// same rule on every platform, so a manifest syncs alike everywhere. A shard
// id is checked without its ".narvshard" suffix, which does not stop "CON"
// from naming the console.
bool unsafeName(std::string_view name) { return !shards::isSafePathElement(name); }

// More entries than any real checkpoint has; a longer list is refused
// rather than ranked.
constexpr std::size_t kMaxManifestShards = 1'000'000;
// Sources tried for one shard from its own list: real entries name a few
// mirrors; a list of millions would only make memory grow (a one-letter URL
// is 4 bytes of text and 32 in memory) and never be tried to its end.
constexpr std::size_t kMaxShardURLs = 1'000;

// Whether the client refused the URL itself (it could not become a request),
// as opposed to failing to reach the server.
bool unusableURL(const Error& error) {
  return error.message().find("unusable URL") != std::string::npos;
}

// One line per entry left out for a negative size or a repeated id, in
// manifest order.
void logSkipped(std::string_view text, const std::vector<std::size_t>& negative,
                const std::vector<std::size_t>& repeated) {
  std::vector<std::pair<std::size_t, bool>> all;  // offset, negative
  all.reserve(negative.size() + repeated.size());
  for (std::size_t offset : negative) all.emplace_back(offset, true);
  for (std::size_t offset : repeated) all.emplace_back(offset, false);
  std::sort(all.begin(), all.end());
  for (const auto& [offset, isNegative] : all) {
    auto shard = shards::shardAt(text, offset, 0);
    if (!shard) continue;
    if (isNegative) {
      logLine("skipping shard " + escapeForLog(shard->id) + ": negative size " +
              std::to_string(shard->size));
    } else {
      logLine("skipping shard " + escapeForLog(shard->id) + ": listed before in the manifest");
    }
  }
}

}  // namespace

void Companion::setSyncError(const Error& error) {
  WriterLock lock(mu);
  status.lastSyncError = error.message();
  statusChanged();
}

std::vector<std::string> Companion::relayURLs(const std::string& serverURL) {
  RelayList list;
  auto r = api::apiJSON(client, "GET", serverURL + "/api/v1/network/relays", "", api::kNone, &list);
  std::vector<std::string> urls;
  if (!r) return urls;
  for (const auto& relay : list.relays) {
    if (!trimSpace(relay.url).empty()) urls.push_back(relay.url);
  }
  return urls;
}

Result<void> Companion::syncCurrent() {
  MutexLock cycle(syncMu);
  Config cfg = configSnapshot();
  if (!cfg.autoSync || cfg.serverURL.empty() || cfg.dataDir.empty()) return {};

  // The manifest: a failure before the server answered is recorded in the
  // status, unless the URL could not even become a request. Once an answer
  // has begun, a 404 means there is no manifest whatever its body does, and
  // a body cut short is only returned.
  net::HttpRequest request;
  request.url = cfg.serverURL + "/api/v1/manifests/current";
  std::string body;
  long code = 0;
  bool answered = false;
  net::ResponseSink sink;
  sink.onStatus = [&](long received) {
    answered = true;
    code = received;
    return code >= 200 && code <= 299;  // other bodies are never read
  };
  sink.onData = [&](const char* data, std::size_t size) {
    // Address space for the whole limit, so growing never copies; only the
    // pages written are used.
    if (body.capacity() < api::kReplyLimit) body.reserve(api::kReplyLimit);
    std::size_t room = api::kReplyLimit - body.size();
    body.append(data, std::min(room, size));
    return size < room;  // stop once the limit is reached
  };
  auto sent = client.perform(request, sink);
  if (!sent) {
    if (answered && code == 404) return {};
    if (!answered && !unusableURL(sent.error())) setSyncError(sent.error());
    return sent.error();
  }
  code = *sent;
  if (code == 404) return {};
  if (code < 200 || code > 299) return Error("manifest HTTP " + std::to_string(code));

  // The shard list is never held as records: each entry is decoded on its
  // own and kept as its rank, size and place in the text, so memory follows
  // the number of entries and not what their members hold. Entries that can
  // never be selected are left out here; a shard is read again from the text
  // when its turn comes.
  shards::Manifest manifest;
  std::vector<shards::RankedShard> ranked;
  std::vector<std::size_t> negative;
  std::size_t listed = 0;
  auto onList = [&] {
    ranked.clear();
    negative.clear();
    listed = 0;
  };
  auto onShard = [&](shards::Shard&& shard, std::size_t offset) -> Result<void> {
    if (++listed > kMaxManifestShards) {
      return Error("manifest lists more than " + std::to_string(kMaxManifestShards) + " shards");
    }
    if (shard.id.empty()) return {};
    if (shard.size < 0) {
      negative.push_back(offset);
      return {};
    }
    ranked.push_back(shards::rankShard(cfg.nodeID, shard.id, shard.size, offset));
    return {};
  };
  if (auto r = shards::readManifestShardwise(body, manifest, onList, onShard, kMaxShardURLs); !r) {
    return r.error();
  }
  if (unsafeName(manifest.checkpointID)) {
    // The id as received: whoever logs the error escapes it, once.
    return Error("refusing manifest with unsafe checkpoint id " + manifest.checkpointID);
  }

  std::vector<std::size_t> repeated = shards::dropRepeatedIds(ranked);
  logSkipped(body, negative, repeated);
  negative = {};
  repeated = {};
  const auto listedShards = static_cast<std::int64_t>(ranked.size());
  std::vector<std::size_t> selected =
      shards::selectRanked(ranked, cfg.desiredTier, cfg.maxStorageBytes);
  ranked = {};

  std::vector<std::string> relays = relayURLs(cfg.serverURL);
  std::string dir = shards::checkpointDir(cfg.dataDir, manifest.checkpointID);
  if (auto r = makeDirs(dir, 0750); !r) return r.error();

  std::int64_t verified = 0;
  std::int64_t stored = 0;
  for (std::size_t offset : selected) {
    auto read = shards::shardAt(body, offset, kMaxShardURLs);
    if (!read) continue;  // not reached: the entry was read once already
    const shards::Shard& shard = *read;
    if (unsafeName(shard.id)) continue;
    std::string path = joinPath(dir, shards::shardFileName(shard.id));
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
      logLine("download shard " + escapeForLog(shard.id) + ": " +
              escapeForLog(r.error().message()));
      continue;
    }
    verified += 1;
    stored += shard.size;
  }
  body = {};

  WriterLock lock(mu);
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
  // Entries left out above (no id, a negative size, an id listed before) do
  // not count as shards of the manifest.
  m.fullWeight = cfg.desiredTier == "FULL_WEIGHT" && verified == listedShards;
  statusChanged();
  return {};
}

}  // namespace narv
