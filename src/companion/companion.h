// The Companion: the one object that all activity of a running node shares.
//
// `mu` guards config, status and privateKey. Readers copy what they need
// under the shared lock and work on the copy; writers change the records under
// the exclusive lock. No lock is held across network calls, key derivations or
// directory walks. Lock order: syncMu before mu.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/result.h"
#include "base/secret.h"
#include "companion/records.h"

namespace narv {

class Companion {
 public:
  explicit Companion(std::string home);
  Companion(const Companion&) = delete;
  Companion& operator=(const Companion&) = delete;

  // Writes <home>/config.json through a temporary file and a rename. Stamps
  // updatedAt (and format when empty) first. The caller holds mu exclusively.
  Result<void> saveConfig();

  // A copy of the status, taken under the shared lock, with the version set.
  Status statusSnapshot() const;

  const std::string& home() const { return home_; }

  mutable std::shared_mutex mu;
  std::once_flag runOnce;
  std::mutex syncMu;

  Config config;           // guarded by mu
  Status status;           // guarded by mu
  SecretBytes privateKey;  // guarded by mu; 64-byte Ed25519 form, empty when unconfigured

 private:
  const std::string home_;  // as given, not made absolute; never changes
};

// Loads the companion from `home`: no config.json means an unconfigured node;
// otherwise the configuration is decoded and the node key file read.
Result<std::unique_ptr<Companion>> loadCompanion(const std::string& home);

// A base URL without surrounding white space and without trailing "/".
std::string normalizeURL(std::string_view url);

}  // namespace narv
