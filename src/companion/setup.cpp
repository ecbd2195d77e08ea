#include "companion/setup.h"

#include <filesystem>
#include <future>

#include "api/api_json.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/text.h"
#include "companion/companion.h"
#include "companion/node_key.h"
#include "companion/setup_commit.h"
#include "companion/version.h"
#include "json/json.h"
#include "orluwallet/derive.h"
#include "orluwallet/vault.h"
#include "orluwallet/words.h"
#include "shards/layout.h"

namespace narv {

namespace {

// The members of the status that copy the node's configuration.
void takeIdentity(Status& to, const Status& from) {
  to.configured = from.configured;
  to.nodeID = from.nodeID;
  to.rewardAddress = from.rewardAddress;
  to.tier = from.tier;
  to.serverURL = from.serverURL;
  to.dataDir = from.dataDir;
}

constexpr std::int64_t kGiB = 1ll << 30;
constexpr std::int64_t kMaxStorageGB = INT64_MAX / kGiB;  // 8,589,934,591

struct AccountUser {
  std::string id;
  std::string email;
  std::string role;
  static const json::Record<AccountUser>& jsonRecord() {
    static const json::Record<AccountUser> r{
        "AccountUser",
        {json::field("ID", &AccountUser::id), json::field("Email", &AccountUser::email),
         json::field("Role", &AccountUser::role)}};
    return r;
  }
};

struct AccountResponse {
  bool ok = false;
  AccountUser user;
  std::string token;
  static const json::Record<AccountResponse>& jsonRecord() {
    static const json::Record<AccountResponse> r{
        "AccountResponse",
        {json::field("ok", &AccountResponse::ok), json::field("user", &AccountResponse::user),
         json::field("token", &AccountResponse::token)}};
    return r;
  }
};

}  // namespace

const json::Record<SetupRequest>& SetupRequest::jsonRecord() {
  using json::field;
  static const json::Record<SetupRequest> record{
      "setupRequest",
      {
          field("ServerURL", &SetupRequest::serverURL),
          field("Email", &SetupRequest::email),
          field("Password", &SetupRequest::password),
          field("VaultPassword", &SetupRequest::vaultPassword),
          field("Mnemonic", &SetupRequest::mnemonic),
          field("DesiredTier", &SetupRequest::desiredTier),
          field("DisplayName", &SetupRequest::displayName),
          field("Region", &SetupRequest::region),
          field("DataDir", &SetupRequest::dataDir),
          field("RelayURL", &SetupRequest::relayURL),
          field("Register", &SetupRequest::registerAccount),
          field("CloudBackup", &SetupRequest::cloudBackup),
          field("RelayEnabled", &SetupRequest::relayEnabled),
          field("AutoSync", &SetupRequest::autoSync),
          field("MaxStorageGB", &SetupRequest::maxStorageGB),
      }};
  return record;
}

std::int64_t defaultStorageCap(std::string_view tier) {
  if (tier == "COMPUTE") return 200 * kGiB;
  if (tier == "FULL_WEIGHT") return 4096 * kGiB;
  return 50 * kGiB;
}

Result<SetupResult> Companion::setup(const SetupRequest& req) {
  MutexLock oneAtATime(setupMu);

  std::string baseURL = normalizeURL(req.serverURL);
  if (baseURL.empty()) baseURL = std::string(kDefaultServerURL);
  if (req.email.empty() || req.password.size() < 10) {
    return Error("email and a password of at least 10 characters are required");
  }
  // Checked before anything happens at the server or on disk.
  std::string tier = upperCase(trimSpace(req.desiredTier));
  if (tier.empty()) tier = "LIGHT";
  if (tier != "LIGHT" && tier != "COMPUTE" && tier != "FULL_WEIGHT") {
    return Error("invalid node tier");
  }
  if (req.maxStorageGB > kMaxStorageGB) {
    return Error("maximum storage must be at most " + std::to_string(kMaxStorageGB) + " GB");
  }
  std::int64_t cap = req.maxStorageGB >= 1 ? req.maxStorageGB * kGiB : defaultStorageCap(tier);

  AccountResponse account;
  std::map<std::string, std::string> credentials{{"email", req.email}, {"password", req.password}};
  auto accountCall =
      api::apiJSON(client, "POST",
                   baseURL + (req.registerAccount ? "/api/v1/auth/register" : "/api/v1/auth/login"),
                   "", credentials, &account);
  wipeString(credentials["password"]);
  if (!accountCall) return accountCall.error();

  std::string phrase(trimSpace(req.mnemonic));
  if (phrase.empty()) {
    auto generated = orluwallet::GenerateMnemonic();
    if (!generated) return generated.error();
    phrase = std::move(*generated);
  }
  // The vault's key does not depend on the wallet, so its scrypt runs on a
  // thread of its own while Derive runs here (each waits for a derivation
  // slot, so no more run at once than there are processors). Where no thread
  // can be started, the stretch runs at get(), after Derive.
  const std::string& vaultPassword = req.vaultPassword.empty() ? req.password : req.vaultPassword;
  auto stretching = std::async(std::launch::async | std::launch::deferred, [&vaultPassword] {
    return orluwallet::StretchVaultPassword(vaultPassword);
  });
  auto wallet = orluwallet::Derive(phrase, "orlu-mainnet", "WORKER_REWARD", 64);
  auto vaultKey = stretching.get();
  if (!wallet) return wallet.error();
  if (!vaultKey) return vaultKey.error();
  auto vault = orluwallet::SealVault(*vaultKey, account.user.id, req.email, wallet->privatePayload);
  if (!vault) return vault.error();

  // The new vault and key are staged under temporary names; the node that is
  // configured now keeps its files until the server has accepted the new one,
  // and then key, vault and config.json are replaced together.
  if (auto r = makeDirs(home_, 0700); !r) return r.error();
  SetupCommit commit(home_);
  std::string vaultPath = joinPath(home_, "narv-orlu-vault.json");
  auto vaultJson = json::encode(*vault, json::Style::Indented);
  if (!vaultJson) return vaultJson.error();
  if (auto r = commit.stage("narv-orlu-vault.json", *vaultJson, true); !r) return r.error();

  auto key = generateNodeKey();
  if (!key) return key.error();
  std::string keyPath = nodeKeyPath(home_);
  if (auto r =
          commit.stage("node-private.pem", {key->privatePEM.data(), key->privatePEM.size()}, true);
      !r) {
    return r.error();
  }

  std::string dataDir(trimSpace(req.dataDir));
  if (dataDir.empty()) dataDir = joinPath(home_, "data");
  if (auto r = makeDirs(shards::shardRoot(dataDir), 0750); !r) return r.error();

  std::map<std::string, json::Value> registration{
      {"companion_version", json::Value::fromString(std::string(kVersion))},
      {"desired_tier", json::Value::fromString(tier)},
      {"display_name", json::Value::fromString(req.displayName)},
      {"inference_url", json::Value::fromString("")},
      {"node_id", json::Value::fromString(key->nodeID)},
      {"public_key_pem", json::Value::fromString(key->publicPEM)},
      {"region", json::Value::fromString(req.region)},
      {"relay_enabled", json::Value::fromBool(req.relayEnabled)},
      {"relay_url", json::Value::fromString(req.relayURL)},
      {"reward_address", json::Value::fromString(wallet->address)},
  };
  std::optional<std::map<std::string, json::Value>> registered;
  auto registerCall = api::apiJSON(client, "POST", baseURL + "/api/v1/nodes/register",
                                   account.token, registration, &registered);
  if (!registerCall) return registerCall.error();

  if (req.cloudBackup) {
    auto backup =
        api::apiJSON(client, "PUT", baseURL + "/api/v1/account/vault", account.token, *vault);
    if (!backup) {
      return Error("node registered but encrypted vault backup failed: " + backup.error().message(),
                   backup.error());
    }
  }

  Config next;
  next.format = std::string(kConfigFormat);
  next.serverURL = baseURL;
  next.accountID = account.user.id;
  next.email = account.user.email;
  next.authToken = account.token;
  next.nodeID = key->nodeID;
  next.nodePublicPEM = key->publicPEM;
  next.nodePrivatePath = keyPath;
  next.rewardAddress = wallet->address;
  next.vaultPath = vaultPath;
  next.desiredTier = tier;
  next.displayName = req.displayName;
  next.region = req.region;
  next.dataDir = dataDir;
  next.maxStorageBytes = cap;
  next.relayEnabled = req.relayEnabled;
  next.relayURL = req.relayURL;
  next.autoSync = req.autoSync;
  next.createdAt = now();
  next.updatedAt = now();
  next.sequence = 0;
  auto configJson = json::encode(next, json::Style::Indented);
  if (!configJson) return configJson.error();
  auto staged = commit.stage("config.json", *configJson, false);
  wipeString(*configJson);  // it holds the auth token
  if (!staged) return staged.error();
  // The new records take effect in memory first, then the commit puts the
  // files in place without holding mu (it flushes several files). Config
  // writes of heartbeats that overlap it are ordered around the commit: those
  // of the old records never land after it, those of the new ones never
  // before it. A failed commit puts the old records back.
  Config previousConfig;
  SecretBytes previousKey;
  Status previousStatus;
  std::uint64_t generation = 0;
  {
    WriterLock lock(mu);
    previousConfig = config;
    previousKey = privateKey;
    previousStatus = status;
    privateKey = key->privateKey;
    config = std::move(next);
    Status copies = status;
    copies.configured = true;
    copies.nodeID = config.nodeID;
    copies.rewardAddress = config.rewardAddress;
    copies.tier = config.desiredTier;
    copies.serverURL = config.serverURL;
    copies.dataDir = config.dataDir;
    takeIdentity(status, copies);
    statusChanged();
    generation = beginConfigCommit();
  }
  if (auto r = commitConfigFile(generation, [&] { return commit.apply(); }); !r) {
    std::optional<ConfigSnapshot> restored;
    {
      WriterLock lock(mu);
      // Heartbeats in between counted on the new record; the old one comes
      // back as it was and is written again, since abandoning the commit
      // dropped every snapshot taken so far.
      privateKey = std::move(previousKey);
      config = std::move(previousConfig);
      takeIdentity(status, previousStatus);
      statusChanged();
      abandonConfigCommit();
      if (status.configured) {
        if (auto snap = snapshotConfig(); snap) restored = std::move(*snap);
      }
    }
    if (restored) (void)writeConfig(*restored);
    return r.error();
  }

  SetupResult result;
  result["ok"] = json::Value::fromBool(true);
  result["node_id"] = json::Value::fromString(key->nodeID);
  result["reward_address"] = json::Value::fromString(wallet->address);
  result["vault_path"] = json::Value::fromString(vaultPath);
  result["recovery_phrase"] = json::Value::fromString(phrase);
  result["warning"] = json::Value::fromString(std::string(kSetupWarning));
  json::Value reg;
  if (registered) {
    std::vector<std::pair<std::string, json::Value>> members(registered->begin(),
                                                             registered->end());
    reg = json::Value::object(std::move(members));
  }
  result["registration"] = std::move(reg);
  wipeString(phrase);
  return result;
}

}  // namespace narv
