#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/hex.h"
#include "base/platform.h"
#include "companion/companion.h"
#include "companion/node_key.h"
#include "companion/version.h"
#include "companion_test_access.h"
#include "coordination_server.h"
#include "crypto/base64.h"
#include "crypto/keys.h"
#include "crypto/sha256.h"
#include "orluwallet/vault.h"
#include "test_platform.h"
#include "test_util.h"

namespace narv {
namespace {

using testing::fileMode;
using testing::kPosixModes;
using testing::TempDir;

// Text as it stands inside a JSON string (Windows paths hold backslashes).
std::string inJson(const std::string& s) {
  std::string out;
  for (char ch : s) {
    if (ch == '\\') out += '\\';
    out += ch;
  }
  return out;
}

bool allOf(std::string_view s, std::string_view alphabet) {
  return s.find_first_not_of(alphabet) == std::string_view::npos;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

constexpr std::string_view kBase64Chars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

std::string slurp(const std::string& path) {
  auto r = readFile(path);
  return r ? *r : std::string("<unreadable>");
}

std::string pemOfDer(std::string_view label, std::string_view der) {
  auto s = pemEncode(label, der);
  return std::string(s.begin(), s.end());
}

// PKCS#8 DER of a freshly generated key of another type.
std::string otherKeyPkcs8(EVP_PKEY* pkey) {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(pkey);
  int len = i2d_PKCS8_PRIV_KEY_INFO(p8, nullptr);
  std::string der(static_cast<std::size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_PKCS8_PRIV_KEY_INFO(p8, &p);
  PKCS8_PRIV_KEY_INFO_free(p8);
  EVP_PKEY_free(pkey);
  return der;
}

TEST(SharedHelpers, ShaHexOfEmptyInput) {
  EXPECT_EQ(shaHex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(shaHex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SharedHelpers, TimestampForm) {
  using namespace std::chrono;
  sys_days day = 2024y / May / 1;
  auto base = day + 10h + 20min + 30s;
  struct Case {
    nanoseconds extra;
    const char* want;
  } cases[] = {
      {0ns, "2024-05-01T10:20:30Z"},
      {123456700ns, "2024-05-01T10:20:30.1234567Z"},
      {500000000ns, "2024-05-01T10:20:30.5Z"},
      {1ns, "2024-05-01T10:20:30.000000001Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatTimestamp(time_point_cast<system_clock::duration>(base + c.extra)), c.want);
  }
  // The current time: the same form, and a fraction never ends in zero.
  std::string t = now();
  ASSERT_GE(t.size(), 20u);
  EXPECT_EQ(t[4], '-');
  EXPECT_EQ(t[10], 'T');
  EXPECT_EQ(t.back(), 'Z');
  if (t.size() > 20) {
    EXPECT_EQ(t[19], '.');
    EXPECT_NE(t[t.size() - 2], '0');
  }
}

TEST(SharedHelpers, NormalizeURL) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  https://narv.example//  ", "https://narv.example"},
      {"\t\u00a0https://a.example/api/\u3000", "https://a.example/api"},
      {"///", ""},
      {"", ""},
      {"http://host/a/b", "http://host/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeURL(c.in), c.want) << c.in;
}

TEST(SharedHelpers, DefaultHome) {
  // The user's home directory comes from HOME, on Windows from USERPROFILE.
  const std::string homeVar = testing::kWindows ? "USERPROFILE" : "HOME";
  const char* savedLocal = std::getenv("LOCALAPPDATA");
  const char* savedHome = std::getenv(homeVar.c_str());
  std::string keepLocal = savedLocal ? savedLocal : "", keepHome = savedHome ? savedHome : "";
  auto native = [](const char* p) { return std::filesystem::path(p).make_preferred().string(); };

  testing::setEnv("LOCALAPPDATA", "/data/local");
  EXPECT_EQ(defaultHome(), native("/data/local/NARV"));
  testing::setEnv("LOCALAPPDATA", "");
  testing::setEnv(homeVar, "/home/me");
  EXPECT_EQ(defaultHome(), native("/home/me/.narv"));
  testing::unsetEnv("LOCALAPPDATA");
  testing::unsetEnv(homeVar);
  if (testing::kWindows) {
    // Windows still knows the profile folder without the variable.
    std::string h = defaultHome();
    EXPECT_TRUE(h.size() > 6 && h.ends_with("\\.narv") && h != "\\.narv") << h;
  } else {
    EXPECT_EQ(defaultHome(), ".narv");
  }

  if (savedLocal) testing::setEnv("LOCALAPPDATA", keepLocal);
  if (savedHome) testing::setEnv(homeVar, keepHome);
}

TEST(NodeKey, FilesAndShapes) {
  TempDir tmp;
  std::string home = tmp / "a/b/home";  // missing parents are created
  auto key = createNodeKey(home);
  ASSERT_TRUE(key) << key.error().message();
  std::string keyPath = home + "/node-private.pem";
  if (kPosixModes) {
    EXPECT_EQ(fileMode(home), 0700u);
    EXPECT_EQ(fileMode(keyPath), 0600u);
  }
  EXPECT_FALSE(std::filesystem::exists(keyPath + ".tmp"));

  EXPECT_EQ(key->nodeID.size(), 29u);
  EXPECT_EQ(key->nodeID.rfind("narv_", 0), 0u);
  EXPECT_TRUE(allOf(key->nodeID.substr(5), "0123456789abcdef"));
  EXPECT_EQ(key->nodeID, nodeIDFromPublicKey(key->publicKey));
  ASSERT_EQ(key->publicKey.size(), 32u);
  ASSERT_EQ(key->privateKey.size(), 64u);
  EXPECT_EQ(std::string(key->privateKey.begin() + 32, key->privateKey.end()), key->publicKey);

  // Three lines each, every one ending with a line feed.
  EXPECT_EQ(key->publicPEM.back(), '\n');
  auto pub = lines(key->publicPEM);
  ASSERT_EQ(pub.size(), 3u);
  EXPECT_EQ(pub[0], "-----BEGIN PUBLIC KEY-----");
  EXPECT_EQ(pub[2], "-----END PUBLIC KEY-----");
  EXPECT_EQ(pub[1].size(), 60u);
  EXPECT_TRUE(allOf(pub[1], kBase64Chars));
  EXPECT_EQ(base64::decode(pub[1])->size(), 44u);

  std::string file = slurp(keyPath);
  EXPECT_EQ(file.back(), '\n');
  auto priv = lines(file);
  ASSERT_EQ(priv.size(), 3u);
  EXPECT_EQ(priv[0], "-----BEGIN PRIVATE KEY-----");
  EXPECT_EQ(priv[2], "-----END PRIVATE KEY-----");
  EXPECT_EQ(priv[1].size(), 64u);
  auto der = base64::decode(priv[1]);
  ASSERT_EQ(der->size(), 48u);
  EXPECT_EQ(hexEncode(der->substr(0, 16)), "302e020100300506032b657004220420");

  // Loads back to the same key; a second key replaces the first.
  auto loaded = loadNodeKey(keyPath);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, key->privateKey);
  auto second = createNodeKey(home);
  ASSERT_TRUE(second);
  EXPECT_NE(second->nodeID, key->nodeID);
  EXPECT_EQ(*loadNodeKey(keyPath), second->privateKey);
}

TEST(NodeKey, KnownNodeID) {
  EXPECT_EQ(nodeIDFromPublicKey(std::string(32, '\0')), "narv_66687aadf862bd776c8fc18b");
}

TEST(NodeKey, HomeBelowAFileFails) {
  TempDir tmp;
  ASSERT_TRUE(writeFile(tmp / "file", "x", 0600));
  auto key = createNodeKey(tmp / "file/home");
  ASSERT_FALSE(key);
  EXPECT_NE(key.error().message().find("not a directory"), std::string::npos)
      << key.error().message();
  EXPECT_FALSE(std::filesystem::exists(tmp / "file/home/node-private.pem"));
}

class LoadCompanionTest : public ::testing::Test {
 protected:
  std::string home() const { return tmp_.str(); }
  void write(const std::string& name, std::string_view text) {
    ASSERT_TRUE(writeFile(tmp_ / name, text, 0600));
  }
  TempDir tmp_;
};

TEST_F(LoadCompanionTest, NoConfigIsUnconfigured) {
  auto c = loadCompanion(home());
  ASSERT_TRUE(c) << c.error().message();
  Status s = (*c)->statusSnapshot();
  EXPECT_FALSE(s.configured);
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.nodeID, "");
  EXPECT_EQ(s.version, kVersion);
  EXPECT_TRUE(CompanionTestAccess::statusTextCurrent(**c));
  EXPECT_TRUE(CompanionTestAccess::privateKey(**c).empty());
  // Nothing is created by loading.
  EXPECT_TRUE(std::filesystem::is_empty(home()));
  // A home that does not exist at all loads the same way.
  EXPECT_TRUE(loadCompanion(tmp_ / "missing"));
}

TEST_F(LoadCompanionTest, EmptyObjectWithValidKeyIsConfigured) {
  auto key = createNodeKey(home());
  ASSERT_TRUE(key);
  write("config.json", "{}");
  auto c = loadCompanion(home());
  ASSERT_TRUE(c) << c.error().message();
  Status s = (*c)->statusSnapshot();
  EXPECT_TRUE(s.configured);
  EXPECT_EQ(s.nodeID, "");
  EXPECT_EQ(s.serverURL, "");
  EXPECT_EQ(CompanionTestAccess::privateKey(**c), key->privateKey);
  EXPECT_EQ((*c)->configSnapshot().nodePrivatePath,
            testing::nativePath(home() + "/node-private.pem"));
}

TEST_F(LoadCompanionTest, StatusCopiesConfigAndKeyPathOutsideHome) {
  TempDir other;
  auto key = createNodeKey(other.str());
  ASSERT_TRUE(key);
  write("config.json", R"({"NODE_ID":"narv_x","reward_address":"orlu_y","desired_tier":"LIGHT",
    "server_url":"https://s","data_dir":"/d","node_private_path":")" +
                           inJson(other.str()) + R"(/node-private.pem","unknown":[1,2,{}]})");
  auto c = loadCompanion(home());
  ASSERT_TRUE(c) << c.error().message();
  Status s = (*c)->statusSnapshot();
  EXPECT_TRUE(CompanionTestAccess::statusTextCurrent(**c));
  EXPECT_EQ(s.nodeID, "narv_x");
  EXPECT_EQ(s.rewardAddress, "orlu_y");
  EXPECT_EQ(s.tier, "LIGHT");
  EXPECT_EQ(s.serverURL, "https://s");
  EXPECT_EQ(s.dataDir, "/d");
  EXPECT_EQ((*c)->configSnapshot().nodePrivatePath, other.str() + "/node-private.pem");
}

TEST_F(LoadCompanionTest, Failures) {
  const std::string ecPkcs8 = otherKeyPkcs8(EVP_EC_gen("P-256"));
  const std::string rsaPkcs8 = otherKeyPkcs8(EVP_RSA_gen(1024));
  struct Case {
    const char* name;
    const char* config;   // nullptr: leave config.json as the key case needs
    std::string keyFile;  // empty: no key file
    std::string wantPrefix;
  } cases[] = {
      {"empty config", "", "", "unexpected end of JSON input"},
      {"syntax error", "{\"a\":}", "", "invalid character '}' looking for beginning of value"},
      {"trailing content", "{} {}", "", "invalid character '{' after top-level value"},
      {"wrong type", "{\"sequence\":\"1\"}", "", "json: cannot unmarshal string"},
      {"missing key file", "{}", "",
       "open " + testing::nativePath(home() + "/node-private.pem") + ": no such file"},
      {"no PEM block", "{}", "just text\n", "invalid node private key"},
      {"not PKCS#8", "{}", pemOfDer("PRIVATE KEY", "garbage"), "x509: failed to parse"},
      {"EC key", "{}", pemOfDer("PRIVATE KEY", ecPkcs8), "node key is not Ed25519"},
      {"RSA key", "{}", pemOfDer("PRIVATE KEY", rsaPkcs8), "node key is not Ed25519"},
      {"label not examined", "{}", pemOfDer("RSA PRIVATE KEY", rsaPkcs8),
       "node key is not Ed25519"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(tmp_ / "node-private.pem");
    write("config.json", c.config);
    if (!c.keyFile.empty()) write("node-private.pem", c.keyFile);
    std::string before = slurp(tmp_ / "config.json");
    auto r = loadCompanion(home());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind(c.wantPrefix, 0), 0u) << r.error().message();
    EXPECT_EQ(slurp(tmp_ / "config.json"), before);  // never repaired or replaced
  }
}

TEST_F(LoadCompanionTest, KeyAfterLeadingTextLoads) {
  auto key = createNodeKey(home());
  ASSERT_TRUE(key);
  write("node-private.pem", "comment line\n" + slurp(tmp_ / "node-private.pem"));
  write("config.json", "{}");
  auto c = loadCompanion(home());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(CompanionTestAccess::privateKey(**c), key->privateKey);
}

TEST_F(LoadCompanionTest, SaveConfigLayoutAndReplacement) {
  ASSERT_TRUE(createNodeKey(home()));
  write("config.json", R"({"server_url":"https://s<&>","extra":true,"sequence":18446744073709551615,
    "max_storage_bytes":-5,"relay_enabled":true})");
  auto c = loadCompanion(home());
  ASSERT_TRUE(c) << c.error().message();
  Companion& comp = **c;
  ASSERT_TRUE(CompanionTestAccess::save(comp));
  ASSERT_TRUE(CompanionTestAccess::save(comp));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "config.json.tmp"));
  if (kPosixModes) {
    EXPECT_EQ(fileMode(tmp_ / "config.json"), 0600u);
  }
  std::string text = slurp(tmp_ / "config.json");
  std::string want = R"({
  "format": "NARV_COMPANION_CONFIG_V1",
  "server_url": "https://s\u003c\u0026\u003e",
  "account_id": "",
  "email": "",
  "auth_token": "",
  "node_id": "",
  "node_public_pem": "",
  "node_private_path": ")" +
                     inJson(testing::nativePath(home() + "/node-private.pem")) + R"(",
  "reward_address": "",
  "vault_path": "",
  "desired_tier": "",
  "display_name": "",
  "region": "",
  "data_dir": "",
  "max_storage_bytes": -5,
  "relay_enabled": true,
  "relay_url": "",
  "auto_sync": false,
  "created_at": "",
  "updated_at": ")" + comp.configSnapshot().updatedAt +
                     R"(",
  "sequence": 18446744073709551615
})";
  EXPECT_EQ(text, want);
  // And it loads back to the same configuration.
  auto again = loadCompanion(home());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->configSnapshot().sequence, 18446744073709551615ull);
  EXPECT_EQ((*again)->configSnapshot().serverURL, "https://s<&>");
}

TEST_F(LoadCompanionTest, SaveConfigFailureLeavesFileAlone) {
  ASSERT_TRUE(createNodeKey(home()));
  write("config.json", "{}");
  auto c = loadCompanion(home());
  ASSERT_TRUE(c);
  // The rename into place fails.
  setReplaceHookForTesting([](const std::string&) -> Result<void> { return Error("disk gone"); });
  auto r = CompanionTestAccess::save(**c);
  setReplaceHookForTesting(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "disk gone");
  EXPECT_EQ(slurp(tmp_ / "config.json"), "{}");
  // Nothing but the configuration and the key is left in the home.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(home())) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"config.json", "node-private.pem"}));
}

// A link planted at config.json.tmp (the fixed temporary name of earlier
// versions) pointing at an unrelated file: the save succeeds and the file is
// untouched.
TEST_F(LoadCompanionTest, SaveConfigNeverWritesThroughAPlantedLink) {
  if (!testing::kSymlinks) GTEST_SKIP() << testing::kNoPosixFiles;
  ASSERT_TRUE(createNodeKey(home()));
  write("config.json", "{}");
  TempDir elsewhere;
  const std::string victim = elsewhere / "unrelated.txt";
  ASSERT_TRUE(writeFile(victim, "unrelated", 0644));
  std::filesystem::create_symlink(victim, tmp_ / "config.json.tmp");
  auto c = loadCompanion(home());
  ASSERT_TRUE(c);
  auto r = CompanionTestAccess::save(**c, [](Config& config) { config.nodeID = "narv_saved"; });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(slurp(victim), "unrelated");
  EXPECT_EQ(fileMode(victim), 0644u);
  EXPECT_NE(slurp(tmp_ / "config.json").find("\"node_id\": \"narv_saved\""), std::string::npos);
  EXPECT_EQ(fileMode(tmp_ / "config.json"), 0600u);
}

// Writes land in the order of their snapshots, whatever order the writers
// reach the disk in.
TEST_F(LoadCompanionTest, ConfigWritesLandInTheOrderOfTheChanges) {
  ASSERT_TRUE(createNodeKey(home()));
  write("config.json", "{}");
  auto c = loadCompanion(home());
  ASSERT_TRUE(c);
  Companion& comp = **c;
  auto sequenceOnDisk = [&] {
    auto again = loadCompanion(home());
    return again ? (*again)->configSnapshot().sequence : 0;
  };
  using Access = CompanionTestAccess;
  auto sequence = [](std::uint64_t n) { return [n](Config& config) { config.sequence = n; }; };

  std::optional<Access::ConfigSnapshot> older, newer;
  {
    auto a = Access::snapshot(comp, sequence(1));
    ASSERT_TRUE(a);
    older = std::move(*a);
    auto b = Access::snapshot(comp, sequence(2));
    ASSERT_TRUE(b);
    newer = std::move(*b);
  }
  ASSERT_TRUE(Access::write(comp, *newer));
  ASSERT_TRUE(Access::write(comp, *older));  // late: the file already holds its change
  EXPECT_EQ(sequenceOnDisk(), 2u);

  // A file that setup puts in place by other means counts as the newest too.
  std::optional<Access::ConfigSnapshot> stale;
  std::uint64_t commit = 0;
  {
    auto a = Access::snapshot(comp, sequence(3));
    ASSERT_TRUE(a);
    stale = std::move(*a);
    commit = Access::beginCommit(comp, sequence(0));
  }
  // A snapshot of the new records waits for the commit instead of landing
  // before it.
  std::optional<Access::ConfigSnapshot> early;
  {
    auto e = Access::snapshot(comp, sequence(41));
    ASSERT_TRUE(e);
    early = std::move(*e);
  }
  std::thread earlyWriter([&] { ASSERT_TRUE(Access::write(comp, *early)); });
  ASSERT_TRUE(Access::commitFile(
      comp, commit, [&] { return writeFile(tmp_ / "config.json", "{\"sequence\":40}", 0600); }));
  earlyWriter.join();
  EXPECT_EQ(sequenceOnDisk(), 41u);
  ASSERT_TRUE(Access::write(comp, *stale));
  EXPECT_EQ(sequenceOnDisk(), 41u);

  // A commit that fails and is abandoned: nothing taken before the abandon
  // lands afterwards.
  {
    commit = Access::beginCommit(comp, [](Config&) {});
    auto n = Access::snapshot(comp, sequence(50));
    ASSERT_TRUE(n);
    early = std::move(*n);
  }
  EXPECT_FALSE(Access::commitFile(comp, commit, [] { return Result<void>(Error("disk full")); }));
  Access::abandonCommit(comp);
  ASSERT_TRUE(Access::write(comp, *early));
  EXPECT_EQ(sequenceOnDisk(), 41u);
}

// Reveal tells a vault it cannot read (the request's fault: 400) from one
// that refuses the password (401), and gives back what the vault holds.
TEST_F(LoadCompanionTest, RevealVaultFailureKinds) {
  orluwallet::PrivatePayload payload;
  payload.walletAddress = "orlu_reveal";
  payload.recoveryPhrase = "one two three";
  auto vault = orluwallet::EncryptVault("right password", "acct", "a@b.c", payload);
  ASSERT_TRUE(vault) << vault.error().message();
  auto vaultJson = json::encode(*vault, json::Style::Indented);
  ASSERT_TRUE(vaultJson);
  write("vault.json", *vaultJson);
  write("not-a-vault.json", "[1,2]");
  ASSERT_TRUE(createNodeKey(home()));

  using Failure = Companion::RevealFailure;
  struct Case {
    const char* vaultFile;  // empty: no vault path configured
    const char* password;
    std::optional<Failure> failure;  // nullopt: opens
    std::string messagePrefix;
  } cases[] = {
      {"", "right password", Failure::Unreadable, "open : no such file"},
      {"missing.json", "right password", Failure::Unreadable,
       "open " + home() + "/missing.json: no such file"},
      {"not-a-vault.json", "right password", Failure::Unreadable, "json: cannot unmarshal array"},
      {"vault.json", "wrong password", Failure::Refused,
       "incorrect vault password or damaged vault"},
      {"vault.json", "right password", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.vaultFile) + " / " + c.password);
    std::string path = *c.vaultFile ? home() + "/" + c.vaultFile : "";
    auto quoted = json::encode(path, json::Style::Compact);  // Windows paths hold backslashes
    ASSERT_TRUE(quoted);
    write("config.json", "{\"vault_path\":" + *quoted + "}");
    auto comp = loadCompanion(home());
    ASSERT_TRUE(comp) << comp.error().message();
    Failure failure = c.failure == Failure::Refused ? Failure::Unreadable : Failure::Refused;
    auto opened = (*comp)->revealVault(c.password, &failure);
    if (!c.failure) {
      ASSERT_TRUE(opened) << opened.error().message();
      EXPECT_EQ(opened->recoveryPhrase, "one two three");
      EXPECT_EQ(opened->walletAddress, "orlu_reveal");
      continue;
    }
    ASSERT_FALSE(opened);
    EXPECT_EQ(failure, *c.failure);
    EXPECT_EQ(opened.error().message().rfind(c.messagePrefix, 0), 0u) << opened.error().message();
  }
}

// claimHome: the home is made or tightened, locked, and cleared of the
// temporaries an interrupted process left.
TEST(ClaimHome, CreatesOrTightensTheHome) {
  if (!kPosixModes) GTEST_SKIP() << testing::kNoPosixFiles;
  TempDir tmp;
  struct Case {
    const char* name;
    int mode;  // -1: the home does not exist yet
    bool logged;
  } cases[] = {
      {"missing/home", -1, false}, {"h0700", 0700, false}, {"h0750", 0750, true},
      {"h0755", 0755, true},       {"h0777", 0777, true},  {"h0705", 0705, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string home = tmp / c.name;
    if (c.mode >= 0) {
      std::filesystem::create_directory(home);
      std::filesystem::permissions(home, static_cast<std::filesystem::perms>(c.mode));
    }
    ::testing::internal::CaptureStderr();
    auto claim = claimHome(home);
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(claim) << claim.error().message();
    EXPECT_EQ(fileMode(home), 0700u);
    EXPECT_EQ(log.find("home " + home + " was accessible to other users; now owner-only\n") !=
                  std::string::npos,
              c.logged)
        << log;
    EXPECT_EQ(lines(log).size(), c.logged ? 1u : 0u) << log;
  }
}

// A home that belongs to someone else is not ours to change (only root can
// set this case up).
TEST(ClaimHome, LeavesAnotherUsersHomeAsItIs) {
  if (!testing::isRoot()) GTEST_SKIP() << "needs root to give a directory away";
  TempDir home;
  std::filesystem::permissions(home.str(), static_cast<std::filesystem::perms>(0755));
  ASSERT_TRUE(testing::changeOwner(home.str(), 65534, 65534));
  ::testing::internal::CaptureStderr();
  auto claim = claimHome(home.str());
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(claim) << claim.error().message();
  EXPECT_EQ(fileMode(home.str()), 0755u);
  EXPECT_EQ(log, "");
}

TEST(ClaimHome, OneClaimPerHomeAndLeftoversRemoved) {
  TempDir home;
  std::filesystem::permissions(home.str(), std::filesystem::perms::owner_all);
  TempDir elsewhere;
  const std::string victim = elsewhere / "unrelated.txt";
  ASSERT_TRUE(writeFile(victim, "unrelated", 0644));
  ASSERT_TRUE(writeFile(home / "config.json", "{}", 0600));
  ASSERT_TRUE(writeFile(home / "config.json.tmp-0123456789abcdef", "{", 0600));
  ASSERT_TRUE(writeFile(home / "node-private.pem.tmp", "half a key", 0600));
  if (testing::kSymlinks) std::filesystem::create_symlink(victim, home / "config.json.tmp");
  {
    auto first = claimHome(home.str());
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(first->held());
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(home.str())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"companion.lock", "config.json"}));
    EXPECT_EQ(slurp(victim), "unrelated");

    // A leftover now belongs to the holder: a second claim neither takes the
    // home nor touches its files.
    ASSERT_TRUE(writeFile(home / "config.json.tmp-fedcba9876543210", "in flight", 0600));
    auto second = claimHome(home.str());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "another companion is using " + home.str());
    EXPECT_TRUE(std::filesystem::exists(home / "config.json.tmp-fedcba9876543210"));
  }
  // Free again once the first claim is gone.
  EXPECT_TRUE(claimHome(home.str()));
}

// A configured companion whose coordination server accepts every heartbeat.
class HeartbeatSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NARV_SKIP_WITHOUT_NODE(server_);
    ASSERT_FALSE(server_.url().empty()) << server_.problem();
    auto key = createNodeKey(home_.str());
    ASSERT_TRUE(key);
    ASSERT_TRUE(writeFile(
        home_ / "config.json",
        "{\"server_url\":\"" + server_.url() + "\",\"node_id\":\"" + key->nodeID + "\"}", 0600));
    auto c = loadCompanion(home_.str());
    ASSERT_TRUE(c) << c.error().message();
    companion_ = std::move(*c);
    server_.override("/api/v1/nodes/heartbeat", R"({"status":200,"body":"{}"})");
  }
  void TearDown() override { setReplaceHookForTesting(nullptr); }

  std::uint64_t sequenceOnDisk() {
    auto again = loadCompanion(home_.str());
    return again ? (*again)->configSnapshot().sequence : 0;
  }
  int heartbeatsAnswered() {
    int n = 0;
    for (const auto& r : server_.requests().items) {
      const json::Value* p = r.find("path");
      if (p != nullptr && p->text == "/api/v1/nodes/heartbeat") ++n;
    }
    return n;
  }

  testing::CoordinationServer server_;
  TempDir home_;
  std::unique_ptr<Companion> companion_;
};

// While the heartbeat's save waits on the disk, mu is free: the status (and
// everything else that takes mu) goes on.
TEST_F(HeartbeatSaveTest, TheDiskWaitHoldsNoLock) {
  const std::string configFile = home_ / "config.json";
  std::mutex m;
  std::condition_variable cv;
  bool writing = false;
  bool release = false;
  setReplaceHookForTesting([&](const std::string& path) -> Result<void> {
    if (path != configFile) return {};
    std::unique_lock lock(m);
    writing = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return {};
  });
  Result<void> beat = Error("not run");
  std::thread t([&] { beat = companion_->heartbeat(); });
  bool reached;
  {
    std::unique_lock lock(m);
    reached = cv.wait_for(lock, std::chrono::seconds(60), [&] { return writing; });
  }
  bool readable = CompanionTestAccess::readable(*companion_);
  bool writable = CompanionTestAccess::writable(*companion_);
  {
    std::lock_guard lock(m);
    release = true;
    cv.notify_all();
  }
  t.join();
  EXPECT_TRUE(reached);
  EXPECT_TRUE(readable);
  EXPECT_TRUE(writable);
  ASSERT_TRUE(beat) << beat.error().message();
  EXPECT_EQ(companion_->statusSnapshot().lastHeartbeatError, "");
  EXPECT_EQ(sequenceOnDisk(), 1u);
}

// Heartbeats that overlap, with writes that reach the disk at different
// speeds: the file ends with the last sequence used.
TEST_F(HeartbeatSaveTest, OverlappingHeartbeatsLeaveTheLastSequence) {
  constexpr int kBeats = 8;
  // The first write waits until every heartbeat has had its reply and taken
  // its snapshot, so that all the other writers queue up behind it with
  // snapshots of their own, older and newer than the one on disk.
  std::atomic<int> calls{0};
  setReplaceHookForTesting([&](const std::string&) -> Result<void> {
    if (calls.fetch_add(1) != 0) return {};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (heartbeatsAnswered() < kBeats && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return {};
  });
  std::vector<std::thread> threads;
  threads.reserve(kBeats);
  std::atomic<int> failures{0};
  for (int i = 0; i < kBeats; ++i) {
    threads.emplace_back([&] {
      if (!companion_->heartbeat()) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(companion_->configSnapshot().sequence, static_cast<std::uint64_t>(kBeats));
  EXPECT_EQ(sequenceOnDisk(), static_cast<std::uint64_t>(kBeats));
}

}  // namespace
}  // namespace narv
