// First-time setup (and re-setup) of a node: account, recovery phrase,
// wallet, vault, node key, node registration, optional vault backup and the
// new configuration.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "json/json.h"

namespace narv {

// What the page's setup form sends. Member names are matched to the field
// names without regard to case (serverURL, ServerURL and serverurl alike).
struct SetupRequest {
  std::string serverURL;
  std::string email;
  std::string password;
  std::string vaultPassword;
  std::string mnemonic;
  std::string desiredTier;
  std::string displayName;
  std::string region;
  std::string dataDir;
  std::string relayURL;
  bool registerAccount = false;
  bool cloudBackup = false;
  bool relayEnabled = false;
  bool autoSync = false;
  std::int64_t maxStorageGB = 0;

  static const json::Record<SetupRequest>& jsonRecord();
};

// The result shown to the user (members sorted by key when written).
using SetupResult = std::map<std::string, json::Value>;

inline constexpr std::string_view kSetupWarning =
    "The 24 words are shown once. Store them offline. The server received only the public ORLU "
    "address and optional encrypted Vault blob.";

// The storage cap of a tier when none is given.
std::int64_t defaultStorageCap(std::string_view tier);

}  // namespace narv
