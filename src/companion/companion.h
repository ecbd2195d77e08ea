// The Companion: the one object that all activity of a running node shares.
// The web layer and the run loop use it only through the operations below;
// its records and locks are its own.
//
// `mu` guards config, status and privateKey. Readers copy what they need
// under the shared lock and work on the copy; writers change the records under
// the exclusive lock. No lock is held across network calls, key derivations or
// directory walks. Lock order: setupMu and syncMu before mu; mu and
// configWriteMu_ before configStateMu_ (configWriteMu_ is never held while
// taking mu). The compiler checks these rules (base/thread_safety.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/secret.h"
#include "base/thread_safety.h"
#include "companion/records.h"
#include "companion/setup.h"
#include "net/http_client.h"
#include "orluwallet/derive.h"
#include "platform/lock.h"

namespace narv {

class Companion {
 public:
  explicit Companion(std::string home);
  Companion(const Companion&) = delete;
  Companion& operator=(const Companion&) = delete;

  const std::string& home() const { return home_; }

  // A copy of the status, taken under the shared lock, with the version set.
  Status statusSnapshot() const EXCLUDES(mu);

  // The status as the /api/status reply body (compact JSON and a final line
  // feed, empty if it could not be encoded), kept encoded between changes so
  // that each request takes a pointer instead of copying and encoding.
  std::shared_ptr<const std::string> statusText() const EXCLUDES(mu);

  // A copy of the configuration as it stands in memory (auth token included).
  Config configSnapshot() const EXCLUDES(mu);

  // The data directory, where /shards/ serves from; empty when unconfigured.
  std::string dataDir() const EXCLUDES(mu);

  // Enrols this machine as a node and makes it the configuration. Setups run
  // one at a time. A failed setup leaves the node as it was: the new vault
  // and key files reach their final names only once the server accepted the
  // node.
  Result<SetupResult> setup(const SetupRequest& request) EXCLUDES(setupMu, mu);

  // Why a reveal failed: the vault file could not be read or is not a vault
  // record (Unreadable), or the vault did not open with the password
  // (Refused: a wrong password or a damaged vault).
  enum class RevealFailure { Unreadable, Refused };
  // Opens the node's vault (config.vaultPath) with `password` and returns
  // what it holds. Derives a key: seconds of processor time, no lock held.
  // On failure `*failure` says which kind it was; the error's message is the
  // reader's, the decoder's or the vault's own.
  Result<orluwallet::PrivatePayload> revealVault(std::string_view password,
                                                 RevealFailure* failure) const EXCLUDES(mu);

  // One signed heartbeat to the coordination server; the outcome goes into
  // the status, and a success saves the new sequence number.
  Result<void> heartbeat() EXCLUDES(mu);

  // One shard sync cycle. Cycles run one at a time (syncMu).
  Result<void> syncCurrent() EXCLUDES(syncMu, mu);

  struct RunPeriods {
    std::chrono::milliseconds heartbeat{std::chrono::seconds(60)};
    std::chrono::milliseconds sync{std::chrono::minutes(15)};
  };
  // Set before start(); tests shorten them.
  void setRunPeriods(RunPeriods periods) { runPeriods_ = periods; }

  // Starts the run loop once per process: a heartbeat at once and then every
  // heartbeat period, a sync cycle after the first heartbeat and then every
  // sync period. Later calls do nothing. The loop ends when `stop` is
  // requested (or the companion is destroyed).
  void start(const std::stop_token& stop);

 private:
  friend Result<std::unique_ptr<Companion>> loadCompanion(const std::string& home);
  // Tests reach the records and the config-write steps through it
  // (tests/unit/companion_test_access.h).
  friend class CompanionTestAccess;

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
  Result<ConfigSnapshot> snapshotConfig() REQUIRES(mu);
  Result<void> writeConfig(const ConfigSnapshot& snapshot) EXCLUDES(mu, configWriteMu_);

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
  std::uint64_t beginConfigCommit() REQUIRES(mu);
  Result<void> commitConfigFile(std::uint64_t generation,
                                const std::function<Result<void>()>& write)
      EXCLUDES(mu, configWriteMu_);
  void abandonConfigCommit() REQUIRES(mu);

  // Encodes the status again into statusText_; every change of `status`
  // ends with it, under the same exclusive lock.
  void statusChanged() REQUIRES(mu);

  // Records a sync failure in the status.
  void setSyncError(const Error& error) EXCLUDES(mu);
  // The relays' base URLs from the server; empty on any failure.
  std::vector<std::string> relayURLs(const std::string& serverURL);

  void run(const std::stop_token& stop);
  void syncWorker(const std::stop_token& stop);
  void requestSync(const char* label) EXCLUDES(syncQueueMu);

  const std::string home_;  // as given, not made absolute; never changes
  RunPeriods runPeriods_;   // set before start(), read by the run loop

  net::HttpClient client;  // shared by every outgoing request; 600-second limit

  Mutex setupMu ACQUIRED_BEFORE(mu);  // one setup at a time
  Mutex syncMu ACQUIRED_BEFORE(mu);   // one sync cycle at a time
  mutable SharedMutex mu ACQUIRED_BEFORE(configStateMu_);

  Config config GUARDED_BY(mu);
  Status status GUARDED_BY(mu);
  std::shared_ptr<const std::string> statusText_ GUARDED_BY(mu);  // `status` encoded
  SecretBytes privateKey GUARDED_BY(mu);  // 64-byte Ed25519 form, empty when unconfigured
  std::uint64_t configGeneration_ GUARDED_BY(mu) = 0;  // the last snapshot's number

  Mutex configWriteMu_ ACQUIRED_BEFORE(configStateMu_);  // one config write at a time
  Mutex configStateMu_;  // guards the two numbers below; held only briefly
  std::condition_variable_any configStateCv_;
  // The newest snapshot number whose bytes are on disk.
  std::uint64_t configWritten_ GUARDED_BY(configStateMu_) = 0;
  // A multi-file commit in progress (its number), or 0.
  std::uint64_t configCommit_ GUARDED_BY(configStateMu_) = 0;

  // Sync requests that arrive while a cycle runs merge into one waiting cycle.
  Mutex syncQueueMu;
  std::condition_variable_any syncQueueCv;
  const char* pendingSync GUARDED_BY(syncQueueMu) = nullptr;  // label of the waiting cycle

  std::once_flag runOnce;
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
