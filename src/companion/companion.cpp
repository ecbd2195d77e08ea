#include "companion/companion.h"

#include <algorithm>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "companion/node_key.h"
#include "companion/setup_commit.h"
#include "companion/version.h"
#include "orluwallet/vault.h"
#include "platform/file.h"

namespace narv {

namespace {

constexpr std::uint64_t kConfigSizeLimit = 16ull << 20;
// A vault file is a few hundred bytes; more is not a vault.
constexpr std::uint64_t kVaultSizeLimit = 1ull << 20;

constexpr const char* kLockFileName = "companion.lock";

std::string configPath(const std::string& home) { return joinPath(home, "config.json"); }

}  // namespace

Companion::Companion(std::string home) : home_(std::move(home)) {
  WriterLock lock(mu);
  statusChanged();
}

void Companion::statusChanged() {
  status.version = std::string(kVersion);
  auto text = json::encode(status);
  // An encoding failure leaves the body empty; the client sees a short reply.
  if (text) *text += '\n';
  statusText_ = std::make_shared<const std::string>(text ? std::move(*text) : std::string());
}

std::shared_ptr<const std::string> Companion::statusText() const {
  ReaderLock lock(mu);
  return statusText_;
}

Result<Companion::ConfigSnapshot> Companion::snapshotConfig() {
  config.updatedAt = now();
  if (config.format.empty()) config.format = std::string(kConfigFormat);
  auto bytes = json::encode(config, json::Style::Indented);
  if (!bytes) return bytes.error();
  ConfigSnapshot snapshot;
  snapshot.generation = ++configGeneration_;
  snapshot.bytes = std::move(*bytes);
  return snapshot;
}

Result<void> Companion::writeConfig(const ConfigSnapshot& snapshot) {
  // A snapshot newer than a commit in progress holds records the commit has
  // not put on disk yet: it waits for the commit to end.
  auto blocked = [&]() REQUIRES(configStateMu_) {
    return configCommit_ != 0 && snapshot.generation > configCommit_;
  };
  for (;;) {
    {
      MutexLock state(configStateMu_);
      while (blocked()) configStateCv_.wait(state);
    }
    MutexLock write(configWriteMu_);
    {
      MutexLock state(configStateMu_);
      if (blocked()) continue;                               // a commit began while this one waited
      if (snapshot.generation <= configWritten_) return {};  // a newer one is on disk
    }
    if (auto r = makeDirs(home_, 0700); !r) return r;
    std::string path = configPath(home_);
    if (auto r = replaceFile(path, path + ".tmp", snapshot.bytes, 0600); !r) return r;
    MutexLock state(configStateMu_);
    configWritten_ = std::max(configWritten_, snapshot.generation);
    return {};
  }
}

std::uint64_t Companion::beginConfigCommit() {
  std::uint64_t generation = ++configGeneration_;
  MutexLock state(configStateMu_);
  configCommit_ = generation;
  return generation;
}

Result<void> Companion::commitConfigFile(std::uint64_t generation,
                                         const std::function<Result<void>()>& write) {
  MutexLock lock(configWriteMu_);
  auto r = write();
  if (!r) return r;  // the commit stays open until abandonConfigCommit
  {
    MutexLock state(configStateMu_);
    configWritten_ = std::max(configWritten_, generation);
    configCommit_ = 0;
  }
  configStateCv_.notify_all();
  return {};
}

void Companion::abandonConfigCommit() {
  std::uint64_t generation = ++configGeneration_;
  {
    MutexLock state(configStateMu_);
    configWritten_ = std::max(configWritten_, generation);
    configCommit_ = 0;
  }
  configStateCv_.notify_all();
}

Status Companion::statusSnapshot() const {
  Status copy;
  {
    ReaderLock lock(mu);
    copy = status;
  }
  copy.version = std::string(kVersion);
  return copy;
}

Config Companion::configSnapshot() const {
  ReaderLock lock(mu);
  return config;
}

std::string Companion::dataDir() const {
  ReaderLock lock(mu);
  return config.dataDir;
}

Result<orluwallet::PrivatePayload> Companion::revealVault(std::string_view password,
                                                          RevealFailure* failure) const {
  std::string path;
  {
    ReaderLock lock(mu);
    path = config.vaultPath;
  }
  auto text = readFile(path, kVaultSizeLimit);
  if (!text) {
    *failure = RevealFailure::Unreadable;
    return text.error();
  }
  orluwallet::EncryptedVault vault;
  if (auto r = json::decode(*text, vault); !r) {
    *failure = RevealFailure::Unreadable;
    return r.error();
  }
  auto payload = orluwallet::DecryptVault(password, vault);
  if (!payload) *failure = RevealFailure::Refused;
  return payload;
}

Result<platform::FileLock> claimHome(const std::string& home) {
  auto made = makeDirs(home, 0700);
  if (!made) return made.error();
  auto tightened = platform::restrictToOwner(home.empty() ? "." : home);
  if (!tightened) return tightened.error();
  if (*tightened) logLine("home " + home + " was accessible to other users; now owner-only");

  auto lock = platform::FileLock::tryAcquire(joinPath(home, kLockFileName));
  if (!lock) return lock.error();
  if (!*lock) return Error("another companion is using " + home);

  // Only now is it certain that no other process is still writing them.
  // config.json.tmp is the fixed name that earlier versions wrote through.
  auto removed = removeLeftoverTemporaries(home, {"config.json.tmp", "node-private.pem.tmp"});
  if (!removed) return removed.error();
  return std::move(**lock);
}

Result<std::unique_ptr<Companion>> loadCompanion(const std::string& home) {
  auto c = std::make_unique<Companion>(home);
  // A setup that died while replacing its files is finished or undone first.
  if (auto r = recoverSetupCommit(home); !r) return r.error();
  auto text = readFileIfExists(configPath(home), kConfigSizeLimit);
  if (!text) return text.error();
  if (!*text) return c;  // not configured yet

  Config cfg;
  auto decoded = json::decode(**text, cfg);
  wipeString(**text);
  if (!decoded) return decoded.error();
  if (cfg.nodePrivatePath.empty()) cfg.nodePrivatePath = nodeKeyPath(home);

  auto key = loadNodeKey(cfg.nodePrivatePath);
  if (!key) return key.error();

  {
    // No other thread knows the companion yet; the lock costs nothing and
    // keeps the rule without exceptions.
    WriterLock lock(c->mu);
    c->privateKey = std::move(*key);
    c->status.configured = true;
    c->status.nodeID = cfg.nodeID;
    c->status.rewardAddress = cfg.rewardAddress;
    c->status.tier = cfg.desiredTier;
    c->status.serverURL = cfg.serverURL;
    c->status.dataDir = cfg.dataDir;
    c->statusChanged();
    c->config = std::move(cfg);
  }
  return c;
}

std::string normalizeURL(std::string_view url) {
  std::string_view s = trimSpace(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace narv
