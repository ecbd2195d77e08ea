// The Companion: the one object that all activity of a running node shares.
//
// `mu` guards config, status and privateKey. Readers copy what they need
// under the shared lock and work on the copy; writers change the records under
// the exclusive lock. No lock is held across network calls, key derivations or
// directory walks. Lock order: syncMu before mu.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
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
#include "platform/lock.h"

namespace narv {

class Companion {
 public:
  explicit Companion(std::string home);
  Companion(const Companion&) = delete;
  Companion& operator=(const Companion&) = delete;

  // The configuration as it will be written, numbered in the order of the
  // changes. Its bytes hold the auth token and are wiped with it.
  struct ConfigSnapshot {
    ConfigSnapshot() = default;
    ConfigSnapshot(ConfigSnapshot&&) = default;
    ConfigSnapshot& operator=(ConfigSnapshot&&) = default;
    ~ConfigSnapshot() { wipeString(bytes); }
    std::uint64_t generation = 0;
    std::string bytes;
  };

  // Saving the configuration in two steps, so that no disk flush happens
  // under mu: snapshotConfig stamps updatedAt (and format when empty) and
  // encodes the configuration, with mu held exclusively by the caller;
  // writeConfig then writes <home>/config.json through a new temporary file
  // and a rename, with mu not held. Writes are serialised and land in the
  // order of their snapshots: a snapshot older than one already written is
  // not written (that newer file holds its changes too).
  Result<ConfigSnapshot> snapshotConfig();
  Result<void> writeConfig(const ConfigSnapshot& snapshot);

  // Both steps at once, for a caller that holds mu exclusively and needs the
  // file on disk before it lets go.
  Result<void> saveConfig();

  // For a change that puts config.json in place by other means (setup's
  // commit of several files), in three steps:
  //  - beginConfigCommit, with mu held exclusively, right after the records in
  //    memory took their new values: from now on no snapshot taken later (of
  //    the new records) is written before the commit ends, and none taken
  //    earlier (of the old records) is written after it succeeds;
  //  - commitConfigFile, without mu: runs `write` while no other config write
  //    is in flight; when it succeeds the commit ends and the file counts as
  //    the newest configuration;
  //  - abandonConfigCommit, with mu held exclusively, after a failed `write`
  //    and after the old records were put back: every snapshot taken so far
  //    is dropped and the commit ends.
  std::uint64_t beginConfigCommit();
  Result<void> commitConfigFile(std::uint64_t generation,
                                const std::function<Result<void>()>& write);
  void abandonConfigCommit();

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

  std::uint64_t configGeneration_ = 0;  // guarded by mu; the last snapshot's number
  std::mutex configWriteMu_;            // one config write at a time; never held while taking mu
  std::mutex configStateMu_;            // guards the two numbers below; held only briefly
  std::condition_variable configStateCv_;
  std::uint64_t configWritten_ = 0;     // the newest snapshot number whose bytes are on disk
  std::uint64_t configCommit_ = 0;      // a multi-file commit in progress (its number), or 0

  // Sync requests that arrive while a cycle runs merge into one waiting cycle.
  std::mutex syncQueueMu;
  std::condition_variable_any syncQueueCv;
  const char* pendingSync = nullptr;  // label of the waiting cycle, if any

  std::jthread syncThread_;
  std::jthread runThread_;  // declared last: stopped and joined first
};

// Prepares `home` for a serving process and claims it: creates it (0700) or,
// when it exists, belongs to the user and is open to group or others,
// tightens it to owner-only and logs so; takes the exclusive lock on
// <home>/companion.lock ("another companion is using <home>" when another
// process holds it); then removes the temporary files that an interrupted
// process left in it. The lock lasts as long as the returned object.
Result<platform::FileLock> claimHome(const std::string& home);

// Loads the companion from `home`: no config.json means an unconfigured node;
// otherwise the configuration is decoded and the node key file read.
Result<std::unique_ptr<Companion>> loadCompanion(const std::string& home);

// A base URL without surrounding white space and without trailing "/".
std::string normalizeURL(std::string_view url);

}  // namespace narv
