// The Companion: the one object that all activity of a running node shares.
//
// `mu` guards config, status and privateKey. Readers copy what they need
// under the shared lock and work on the copy; writers change the records under
// the exclusive lock. No lock is held across network calls, key derivations or
// directory walks. Lock order: syncMu before mu.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "base/result.h"
#include "base/secret.h"
#include "companion/records.h"
#include "companion/setup.h"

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

  // Enrols this machine as a node and makes it the configuration. Setups run
  // one at a time. A failed setup leaves the node as it was: the new vault
  // and key files reach their final names only once the server accepted the
  // node.
  Result<SetupResult> setup(const SetupRequest& request);

  // One signed heartbeat to the coordination server; the outcome goes into
  // the status, and a success saves the new sequence number.
  Result<void> heartbeat();

  // One shard sync cycle. Cycles run one at a time (syncMu).
  Result<void> syncCurrent();
  // Records a sync failure in the status.
  void setSyncError(const Error& error);
  // The relays' base URLs from the server; empty on any failure.
  std::vector<std::string> relayURLs(const std::string& serverURL);

  // Starts the run loop once per process: a heartbeat at once and then every
  // heartbeat period, a sync cycle after the first heartbeat and then every
  // sync period. Later calls do nothing. The loop ends when `stop` is
  // requested (or the companion is destroyed).
  void start(std::stop_token stop);

  struct RunPeriods {
    std::chrono::milliseconds heartbeat{std::chrono::seconds(60)};
    std::chrono::milliseconds sync{std::chrono::minutes(15)};
  };
  // Set before start(); tests shorten them.
  RunPeriods runPeriods;

  mutable std::shared_mutex mu;
  std::once_flag runOnce;
  std::mutex syncMu;

  Config config;           // guarded by mu
  Status status;           // guarded by mu
  SecretBytes privateKey;  // guarded by mu; 64-byte Ed25519 form, empty when unconfigured

  api::Client client;  // shared by every outgoing request; 600-second limit

 private:
  void run(std::stop_token stop);
  void syncWorker(std::stop_token stop);
  void requestSync(const char* label);

  const std::string home_;  // as given, not made absolute; never changes

  std::mutex setupMu;  // one setup at a time

  // Sync requests that arrive while a cycle runs merge into one waiting cycle.
  std::mutex syncQueueMu;
  std::condition_variable_any syncQueueCv;
  const char* pendingSync = nullptr;  // label of the waiting cycle, if any

  std::jthread syncThread_;
  std::jthread runThread_;  // declared last: stopped and joined first
};

// Loads the companion from `home`: no config.json means an unconfigured node;
// otherwise the configuration is decoded and the node key file read.
Result<std::unique_ptr<Companion>> loadCompanion(const std::string& home);

// A base URL without surrounding white space and without trailing "/".
std::string normalizeURL(std::string_view url);

}  // namespace narv
