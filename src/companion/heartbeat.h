// The signed heartbeat: what is signed and what is sent.
#pragma once

#include <cstdint>
#include <string>

#include "companion/records.h"

namespace narv {

// The signed part. Its canonical JSON is what the signature covers.
struct HeartbeatBody {
  std::string nodeID;
  std::string timestamp;
  std::uint64_t sequence = 0;
  std::string companionVersion;
  NodeMetrics metrics;

  static const json::Record<HeartbeatBody>& jsonRecord();
};

// What is sent: the body's members followed by the signature.
struct HeartbeatRequest {
  std::string nodeID;
  std::string timestamp;
  std::uint64_t sequence = 0;
  std::string companionVersion;
  NodeMetrics metrics;
  std::string signatureB64;

  static const json::Record<HeartbeatRequest>& jsonRecord();
};

}  // namespace narv
