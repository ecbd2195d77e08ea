/*
 * Sends one signed report of the node's state and records how it went. The configuration, key and
 * earlier metrics are copied under mu; measuring, signing and posting then work on those copies
 * without the lock, and mu is taken again to store the outcome in the status. The two field tables
 * name the JSON members of the signed body and of the request, and must agree on the shared ones
 * so that the signature matches what is sent.
 */
#include "companion/heartbeat.h"

#include <map>
#include <optional>

#include "api/api_json.h"
#include "base/clock.h"
#include "canon/canon.h"
#include "companion/companion.h"
#include "companion/metrics.h"
#include "companion/version.h"
#include "crypto/base64.h"
#include "crypto/keys.h"

namespace narv {

const json::Record<HeartbeatBody>& HeartbeatBody::jsonRecord() {
  using json::field;
  static const json::Record<HeartbeatBody> record{
      "HeartbeatBody",
      {
          field("node_id", &HeartbeatBody::nodeID),
          field("timestamp", &HeartbeatBody::timestamp),
          field("sequence", &HeartbeatBody::sequence),
          field("companion_version", &HeartbeatBody::companionVersion),
          field("metrics", &HeartbeatBody::metrics),
      }};
  return record;
}

const json::Record<HeartbeatRequest>& HeartbeatRequest::jsonRecord() {
  using json::field;
  static const json::Record<HeartbeatRequest> record{
      "HeartbeatRequest",
      {
          field("node_id", &HeartbeatRequest::nodeID),
          field("timestamp", &HeartbeatRequest::timestamp),
          field("sequence", &HeartbeatRequest::sequence),
          field("companion_version", &HeartbeatRequest::companionVersion),
          field("metrics", &HeartbeatRequest::metrics),
          field("signature_b64", &HeartbeatRequest::signatureB64),
      }};
  return record;
}

// An error before the POST returns without touching the status; a failed POST is recorded there
// together with the new metrics.
Result<void> Companion::heartbeat() {
  Config cfg;
  SecretBytes key;
  NodeMetrics previous;
  {
    WriterLock lock(mu);
    if (!status.configured) return Error("not configured");
    // Counted before the send and not taken back on failure: if 7 becomes 8 and the POST fails,
    // the next heartbeat carries 9.
    config.sequence += 1;
    cfg = config;
    key = privateKey;
    previous = status.metrics;
  }

  HeartbeatBody body;
  // Walks the shard folder and may wait up to ten seconds for nvidia-smi, so mu must not be held
  // here.
  body.metrics = collectMetrics(cfg, previous);
  body.nodeID = cfg.nodeID;
  body.timestamp = now();
  body.sequence = cfg.sequence;
  body.companionVersion = std::string(kVersion);

  auto canonical = canon::JSON(canon::Value::record(body));
  if (!canonical) return canonical.error();
  auto signature = ed25519Sign({reinterpret_cast<const char*>(key.data()), key.size()}, *canonical);
  if (!signature) return signature.error();

  // Filled by position: the order must follow HeartbeatRequest's members, and two swapped strings
  // would still compile.
  HeartbeatRequest request{body.nodeID,           body.timestamp, body.sequence,
                           body.companionVersion, body.metrics,   base64::encode(*signature)};
  std::map<std::string, json::Value> reply;
  auto sent =
      api::apiJSON(client, "POST", cfg.serverURL + "/api/v1/nodes/heartbeat", "", request, &reply);

  std::optional<ConfigSnapshot> snapshot;
  {
    WriterLock lock(mu);
    status.metrics = body.metrics;
    if (!sent) {
      status.lastHeartbeatError = sent.error().message();
      statusChanged();
      return sent.error();
    }
    status.lastHeartbeat = now();
    status.lastHeartbeatError.clear();
    statusChanged();
    if (auto taken = snapshotConfig(); taken) snapshot = std::move(*taken);
  }
  // Written outside mu, so the status and /shards/ never wait for the disk.
  // A failed save is not the heartbeat's failure; the next success saves again.
  if (snapshot) (void)writeConfig(*snapshot);
  return {};
}

}  // namespace narv
