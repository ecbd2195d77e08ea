// What the unit tests need of a Companion beyond its operations: its records
// and lock, and the two steps of a config write, to set up states and
// interleavings that the operations reach only by timing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "companion/companion.h"
#include "json/json.h"

namespace narv {

class CompanionTestAccess {
 public:
  using ConfigSnapshot = Companion::ConfigSnapshot;

  // Runs `change` on the records under the exclusive lock.
  static void edit(Companion& c,
                   const std::function<void(Config&, Status&, SecretBytes&)>& change) {
    WriterLock lock(c.mu);
    change(c.config, c.status, c.privateKey);
    c.statusChanged();
  }

  // Whether the kept reply text of the status is the status as it stands:
  // every change of the records must have encoded it again.
  static bool statusTextCurrent(const Companion& c) {
    auto encoded = json::encode(c.statusSnapshot());
    return encoded && *c.statusText() == *encoded + "\n";
  }

  // The relays a sync cycle would ask, from the server's reply.
  static std::vector<std::string> relayURLs(Companion& c, const std::string& serverURL) {
    return c.relayURLs(serverURL);
  }

  static SecretBytes privateKey(const Companion& c) {
    ReaderLock lock(c.mu);
    return c.privateKey;
  }

  // Whether the lock is free for a reader and for a writer right now.
  static bool readable(Companion& c) {
    if (!c.mu.try_lock_shared()) return false;
    c.mu.unlock_shared();
    return true;
  }
  static bool writable(Companion& c) {
    if (!c.mu.try_lock()) return false;
    c.mu.unlock();
    return true;
  }

  // Changes the configuration and takes its snapshot, under the lock.
  static Result<ConfigSnapshot> snapshot(Companion& c,
                                         const std::function<void(Config&)>& change = {}) {
    WriterLock lock(c.mu);
    if (change) change(c.config);
    return c.snapshotConfig();
  }
  static Result<void> write(Companion& c, const ConfigSnapshot& snapshot) {
    return c.writeConfig(snapshot);
  }
  // Both steps: the file is written once the lock is let go.
  static Result<void> save(Companion& c, const std::function<void(Config&)>& change = {}) {
    auto taken = snapshot(c, change);
    if (!taken) return taken.error();
    return c.writeConfig(*taken);
  }

  static std::uint64_t beginCommit(Companion& c, const std::function<void(Config&)>& change) {
    WriterLock lock(c.mu);
    change(c.config);
    return c.beginConfigCommit();
  }
  static Result<void> commitFile(Companion& c, std::uint64_t generation,
                                 const std::function<Result<void>()>& write) {
    return c.commitConfigFile(generation, write);
  }
  static void abandonCommit(Companion& c) {
    WriterLock lock(c.mu);
    c.abandonConfigCommit();
  }
};

}  // namespace narv
