#include "companion/companion.h"

#include "base/clock.h"
#include "base/files.h"
#include "base/text.h"
#include "companion/node_key.h"
#include "companion/setup_commit.h"
#include "companion/version.h"

namespace narv {

namespace {

constexpr std::uint64_t kConfigSizeLimit = 16ull << 20;

std::string configPath(const std::string& home) { return joinPath(home, "config.json"); }

}  // namespace

Companion::Companion(std::string home) : home_(std::move(home)) {
  status.version = std::string(kVersion);
}

Result<void> Companion::saveConfig() {
  config.updatedAt = now();
  if (config.format.empty()) config.format = std::string(kConfigFormat);
  if (auto r = makeDirs(home_, 0700); !r) return r;
  auto bytes = json::encode(config, json::Style::Indented);
  if (!bytes) return bytes.error();
  std::string path = configPath(home_);
  auto r = replaceFile(path, path + ".tmp", *bytes, 0600);
  wipeString(*bytes);  // it holds the auth token
  return r;
}

Status Companion::statusSnapshot() const {
  Status copy;
  {
    std::shared_lock lock(mu);
    copy = status;
  }
  copy.version = std::string(kVersion);
  return copy;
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

  c->privateKey = std::move(*key);
  c->status.configured = true;
  c->status.nodeID = cfg.nodeID;
  c->status.rewardAddress = cfg.rewardAddress;
  c->status.tier = cfg.desiredTier;
  c->status.serverURL = cfg.serverURL;
  c->status.dataDir = cfg.dataDir;
  c->config = std::move(cfg);
  return c;
}

std::string normalizeURL(std::string_view url) {
  std::string_view s = trimSpace(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace narv
