// The setup commit: key, vault and config.json replaced all together or not at
// all, whichever step fails and wherever the process dies, and the previous
// wallet kept as .bak files.
#include "companion/setup_commit.h"
#include "companion_test_access.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include "base/files.h"
#include "companion/companion.h"
#include "companion/node_key.h"
#include "coordination_server.h"
#include "json/json.h"
#include "test_util.h"

namespace narv {
namespace {

namespace fs = std::filesystem;
using setup_commit_testing::Fault;
using testing::TempDir;

const std::string kKey = "node-private.pem";
const std::string kVault = "narv-orlu-vault.json";
const std::string kConfig = "config.json";

// One node's three files, with a real key so that loadCompanion accepts them.
struct Node {
  std::string key, vault, config, nodeID;
};

Node makeNode(const std::string& home, const std::string& tag) {
  auto k = generateNodeKey();
  EXPECT_TRUE(k.ok());
  Config cfg;
  cfg.format = "NARV_COMPANION_CONFIG_V1";
  cfg.nodeID = k->nodeID;
  cfg.nodePrivatePath = joinPath(home, kKey);
  cfg.vaultPath = joinPath(home, kVault);
  cfg.displayName = tag;
  cfg.sequence = 7;
  auto text = json::encode(cfg, json::Style::Indented);
  return Node{std::string(k->privatePEM.begin(), k->privatePEM.end()),
              "{\"vault\":\"" + tag + "\"}", *text, k->nodeID};
}

std::string slurp(const std::string& path) {
  auto r = readFile(path);
  return r ? *r : std::string("<missing>");
}

// A directory in memory where the system has one: the cut test below runs
// hundreds of commits, and flushes to a real disk would only slow it down.
class ScratchDir {
 public:
  ScratchDir() {
    static int counter = 0;
    std::error_code ec;
    // (Not on Windows, where Wine would offer the host's /dev/shm under a
    // path without a drive letter.)
    fs::path base = !testing::kWindows && fs::is_directory("/dev/shm", ec)
                        ? fs::path("/dev/shm")
                        : fs::temp_directory_path();
    path_ = base / ("narv-commit-" + std::to_string(testing::processId()) + "-" +
                    std::to_string(++counter));
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string str() const { return path_.string(); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

template <class Dir>
std::set<std::string> listing(const Dir& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.str()))
    names.insert(e.path().filename().string());
  return names;
}

// Counts the steps that change the home and injects the planned faults.
struct Plan {
  std::map<int, Fault> faults;
  int* steps;
  std::function<Fault()> hook() const {
    return [faults = faults, steps = steps]() {
      int n = ++*steps;
      auto it = faults.find(n);
      return it == faults.end() ? Fault::None : it->second;
    };
  }
};

template <class Dir>
void installIn(const Dir& dir, const Node& n) {
  ASSERT_TRUE(writeFile(dir / kKey, n.key, 0600).ok());
  ASSERT_TRUE(writeFile(dir / kVault, n.vault, 0600).ok());
  ASSERT_TRUE(writeFile(dir / kConfig, n.config, 0600).ok());
}

// "old", "new", "none" (no file at all) or "mixed".
template <class Dir>
std::string stateOf(const Dir& dir, const Node& old, const Node& next) {
  std::string k = slurp(dir / kKey), v = slurp(dir / kVault), c = slurp(dir / kConfig);
  if (k == old.key && v == old.vault && c == old.config) return "old";
  if (k == next.key && v == next.vault && c == next.config) return "new";
  if (k == "<missing>" && v == "<missing>" && c == "<missing>") return "none";
  return "mixed";
}

// Stages `next` and applies it, as setup does. True when it succeeded.
bool runSetup(const std::string& home, const Node& next) {
  SetupCommit commit(home);
  return commit.stage(kVault, next.vault, true).ok() && commit.stage(kKey, next.key, true).ok() &&
         commit.stage(kConfig, next.config, false).ok() && commit.apply().ok();
}

class SetupCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setup_commit_testing::setClock([] {
      return std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::hours{5} +
             std::chrono::minutes{6} + std::chrono::seconds{7};
    });
  }
  void TearDown() override {
    setup_commit_testing::setFaultHook({});
    setup_commit_testing::setClock({});
  }

  void install(const Node& n) { installIn(dir, n); }
  std::string state(const Node& old, const Node& next) const { return stateOf(dir, old, next); }

  TempDir dir;
};

TEST_F(SetupCommitTest, KeepsThePreviousWalletBesideTheNewFiles) {
  Node old = makeNode(dir.str(), "old"), next = makeNode(dir.str(), "new");
  install(old);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(runSetup(dir.str(), next));
  std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(state(old, next), "new");
  std::string vaultBak = dir / (kVault + ".20260304T050607Z.bak");
  std::string keyBak = dir / (kKey + ".20260304T050607Z.bak");
  EXPECT_EQ(slurp(vaultBak), old.vault);
  EXPECT_EQ(slurp(keyBak), old.key);
  for (const auto& p : {vaultBak, keyBak}) {
    ASSERT_TRUE(fs::exists(p)) << p;
    if (testing::kPosixModes) {
      EXPECT_EQ(testing::fileMode(p), 0600u) << p;
    }
  }
  EXPECT_EQ(listing(dir),
            (std::set<std::string>{kConfig, kKey, kVault, kVault + ".20260304T050607Z.bak",
                                   kKey + ".20260304T050607Z.bak"}));
  EXPECT_NE(log.find("kept the previous wallet files as " + vaultBak + " and " + keyBak + "\n"),
            std::string::npos)
      << log;
}

TEST_F(SetupCommitTest, NeverOverwritesABackupOfTheSameSecond) {
  Node old = makeNode(dir.str(), "old");
  install(old);
  // Someone's earlier backup of this very second, for the key only.
  ASSERT_TRUE(writeFile(dir / (kKey + ".20260304T050607Z.bak"), "precious", 0600).ok());
  Node second = makeNode(dir.str(), "second"), third = makeNode(dir.str(), "third");
  ASSERT_TRUE(runSetup(dir.str(), second));
  ASSERT_TRUE(runSetup(dir.str(), third));

  EXPECT_EQ(slurp(dir / (kKey + ".20260304T050607Z.bak")), "precious");
  // The pair of one commit shares one name, numbered past the taken one.
  EXPECT_EQ(slurp(dir / (kKey + ".20260304T050607Z.1.bak")), old.key);
  EXPECT_EQ(slurp(dir / (kVault + ".20260304T050607Z.1.bak")), old.vault);
  EXPECT_EQ(slurp(dir / (kKey + ".20260304T050607Z.2.bak")), second.key);
  EXPECT_EQ(slurp(dir / (kVault + ".20260304T050607Z.2.bak")), second.vault);
  EXPECT_FALSE(fs::exists(dir / (kVault + ".20260304T050607Z.bak")));
  EXPECT_EQ(slurp(dir / kKey), third.key);
}

// Every way one setup can be cut short: a step that fails (and, on top, a
// failing step of its undo), or a process that dies at a step of the setup
// (and again at a step of the recovery at the next start). After the next
// clean start the node is wholly old or wholly new, loads, and nothing of the
// commit is left but the .bak files of a completed one.
TEST_F(SetupCommitTest, AnyCutLeavesTheOldOrTheNewNode) {
  struct Case {
    const char* name;
    bool previous;  // a node is configured before the setup
  };
  for (const Case& k : {Case{"re-setup", true}, Case{"first setup", false}}) {
    // Steps of an undisturbed run, to know how far to go.
    int total = 0;
    {
      ScratchDir probe;
      Node a = makeNode(probe.str(), "a"), b = makeNode(probe.str(), "b");
      if (k.previous) installIn(probe, a);
      setup_commit_testing::setFaultHook(Plan{{}, &total}.hook());
      ASSERT_TRUE(runSetup(probe.str(), b));
    }
    ASSERT_GE(total, k.previous ? 10 : 7) << k.name;

    struct Cut {
      std::map<int, Fault> inSetup;
      std::map<int, Fault> atRestart;
    };
    std::vector<Cut> cuts;
    for (int n = 1; n <= total; ++n) {
      cuts.push_back({{{n, Fault::Fail}}, {}});
      cuts.push_back({{{n, Fault::Crash}}, {}});
      // Up to the last step an undo or a recovery can take.
      for (int m = n + 1; m <= n + 16; ++m)
        cuts.push_back({{{n, Fault::Fail}, {m, Fault::Fail}}, {}});
      for (int m = 1; m <= 12; ++m) cuts.push_back({{{n, Fault::Crash}}, {{m, Fault::Crash}}});
    }

    for (const Cut& cut : cuts) {
      ScratchDir home;
      Node old = makeNode(home.str(), "old"), next = makeNode(home.str(), "new");
      if (k.previous) installIn(home, old);
      std::string label = std::string(k.name) + " cut at";
      for (auto [n, f] : cut.inSetup) {
        label.append(" ").append(std::to_string(n)).append(f == Fault::Fail ? "f" : "c");
      }
      for (auto [n, f] : cut.atRestart) {
        label.append(" restart ").append(std::to_string(n)).append("c");
      }

      int steps = 0;
      setup_commit_testing::setFaultHook(Plan{cut.inSetup, &steps}.hook());
      bool ok = runSetup(home.str(), next);
      bool crashed = false;
      for (auto [n, f] : cut.inSetup) crashed |= f == Fault::Crash && n <= steps;
      bool doubleFault = cut.inSetup.size() > 1 && steps >= cut.inSetup.rbegin()->first;

      if (!crashed && !doubleFault) {
        // One failing step: setup reports it or succeeds, and the home is
        // consistent right away, without a restart.
        EXPECT_EQ(stateOf(home, old, next), ok ? "new" : (k.previous ? "old" : "none")) << label;
        if (!ok) {
          for (const auto& name : listing(home)) {
            EXPECT_TRUE(name == kKey || name == kVault || name == kConfig) << label << ": " << name;
          }
        }
      }

      // The next start (possibly dying itself), then one more.
      int restartSteps = 0;
      setup_commit_testing::setFaultHook(Plan{cut.atRestart, &restartSteps}.hook());
      ::testing::internal::CaptureStderr();
      (void)loadCompanion(home.str());
      setup_commit_testing::setFaultHook({});
      auto loaded = loadCompanion(home.str());
      std::string log = ::testing::internal::GetCapturedStderr();

      std::string s = stateOf(home, old, next);
      EXPECT_TRUE(s == "new" || s == (k.previous ? "old" : "none")) << label << ": " << s;
      if (s == "new") {
        ASSERT_TRUE(loaded.ok()) << label << ": " << loaded.error().message();
        EXPECT_EQ((*loaded)->configSnapshot().nodeID, next.nodeID) << label;
        if (ok) {
          EXPECT_EQ(log.find("rolled back"), std::string::npos) << label;
        }
      } else {
        EXPECT_FALSE(ok) << label;
        if (k.previous) {
          ASSERT_TRUE(loaded.ok()) << label << ": " << loaded.error().message();
          EXPECT_EQ((*loaded)->configSnapshot().nodeID, old.nodeID) << label;
        }
        EXPECT_EQ(log.find("completed a setup"), std::string::npos) << label;
      }
      // What is left: the three files, and the previous key and vault only
      // when the new node replaced them.
      std::set<std::string> want;
      if (s != "none") want = {kKey, kVault, kConfig};
      if (s == "new" && k.previous) {
        auto names = listing(home);
        for (const auto& name : names) {
          if (name.ends_with(".bak")) want.insert(name);
        }
        int baks = 0;
        for (const auto& name : names) {
          if (!name.ends_with(".bak")) continue;
          ++baks;
          EXPECT_EQ(slurp(home / name), name.starts_with(kKey) ? old.key : old.vault) << label;
        }
        EXPECT_EQ(baks, 2) << label;
      }
      EXPECT_EQ(listing(home), want) << label;
    }
  }
}

TEST_F(SetupCommitTest, AnUnresolvedCommitBlocksTheNextSetupUntilRestart) {
  Node old = makeNode(dir.str(), "old"), next = makeNode(dir.str(), "new");
  install(old);
  // The key's rename fails, and so does putting the vault back. Steps: three
  // staged files, the record, three copies, then the renames: the vault's is
  // step 8, the key's step 9; the undo starts by moving the vault back (10).
  int steps = 0;
  setup_commit_testing::setFaultHook(Plan{{{9, Fault::Fail}, {10, Fault::Fail}}, &steps}.hook());
  EXPECT_FALSE(runSetup(dir.str(), next));
  setup_commit_testing::setFaultHook({});
  ASSERT_TRUE(setupCommitPending(dir.str()));
  EXPECT_EQ(state(old, next), "mixed");

  SetupCommit again(dir.str());
  auto r = again.stage(kVault, "another", true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "an earlier setup could not be completed or undone; restart the companion");

  auto loaded = loadCompanion(dir.str());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ((*loaded)->configSnapshot().nodeID, next.nodeID);
  EXPECT_EQ(state(old, next), "new");
}

TEST_F(SetupCommitTest, ARecordNamingOtherFilesIsNotActedOn) {
  Node old = makeNode(dir.str(), "old");
  install(old);
  ASSERT_TRUE(writeFile(dir / "victim", "keep me", 0600).ok());
  const char* records[] = {
      R"({"format":"NARV_SETUP_COMMIT_V1","files":[{"name":"../victim","backup":"","keep":true}]})",
      R"({"format":"NARV_SETUP_COMMIT_V1","files":[{"name":"config.json","backup":"victim","keep":false}]})",
      R"({"format":"NARV_SETUP_COMMIT_V1","files":[{"name":"node-private.pem","backup":"node-private.pem.x/../../victim.bak","keep":true}]})",
      R"({"format":"OTHER","files":[]})",
      R"({"format":)",
  };
  for (const char* rec : records) {
    ASSERT_TRUE(writeFile(dir / "setup-commit.json", rec, 0600).ok());
    auto loaded = loadCompanion(dir.str());
    ASSERT_FALSE(loaded.ok()) << rec;
    EXPECT_TRUE(loaded.error().message().starts_with(
        "cannot resolve the interrupted setup recorded in " + (dir / "setup-commit.json") + ": "))
        << loaded.error().message();
    EXPECT_EQ(slurp(dir / "victim"), "keep me");
    EXPECT_EQ(state(old, old), "old");
  }
}

// Through the companion: a re-setup whose commit fails at a step leaves the
// running node as it was, in memory and on disk, and its heartbeats (signed
// with the key in memory, checked by the server against the registered key)
// still go through; a restart loads the same node.
TEST(SetupCommitCompanion, AFailedCommitKeepsTheRunningNode) {
  testing::CoordinationServer server;
  NARV_SKIP_WITHOUT_NODE(server);
  ASSERT_FALSE(server.url().empty()) << server.problem();
  TempDir home;
  auto loaded = loadCompanion(home.str());
  ASSERT_TRUE(loaded.ok());
  Companion& c = **loaded;
  SetupRequest req;
  req.serverURL = server.url();
  req.email = "commit@example.org";
  req.password = "correct horse battery";
  req.registerAccount = true;
  auto first = c.setup(req);
  ASSERT_TRUE(first.ok()) << first.error().message();
  req.registerAccount = false;
  ASSERT_TRUE(c.heartbeat().ok());

  // Steps of a re-setup: 1-3 stage vault, key and config, 4 writes the
  // record, 5-7 copy the previous files, 8-10 rename vault, key and config.
  for (int failing : {3, 4, 6, 8, 9, 10}) {
    std::string nodeBefore = c.statusSnapshot().nodeID;
    std::string keyBefore = slurp(home / kKey), vaultBefore = slurp(home / kVault);
    int steps = 0;
    setup_commit_testing::setFaultHook(Plan{{{failing, Fault::Fail}}, &steps}.hook());
    auto r = c.setup(req);
    setup_commit_testing::setFaultHook({});
    ASSERT_FALSE(r.ok()) << "step " << failing;
    EXPECT_EQ(r.error().message(), "injected failure");
    EXPECT_EQ(c.statusSnapshot().nodeID, nodeBefore) << "step " << failing;
    EXPECT_TRUE(CompanionTestAccess::statusTextCurrent(c)) << "step " << failing;
    EXPECT_EQ(slurp(home / kKey), keyBefore) << "step " << failing;
    EXPECT_EQ(slurp(home / kVault), vaultBefore) << "step " << failing;
    auto beat = c.heartbeat();
    EXPECT_TRUE(beat.ok()) << "step " << failing << ": " << beat.error().message();
    EXPECT_TRUE(CompanionTestAccess::statusTextCurrent(c)) << "step " << failing;
    EXPECT_EQ(listing(home), (std::set<std::string>{kConfig, kKey, kVault, "data"}))
        << "step " << failing;
  }
  std::string node = c.statusSnapshot().nodeID;
  auto restarted = loadCompanion(home.str());
  ASSERT_TRUE(restarted.ok());
  EXPECT_EQ((*restarted)->statusSnapshot().nodeID, node);
  EXPECT_TRUE((*restarted)->heartbeat().ok());

  // Undisturbed, the same re-setup goes through and keeps the old wallet.
  auto again = (*restarted)->setup(req);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_NE((*restarted)->statusSnapshot().nodeID, node);
  EXPECT_TRUE((*restarted)->heartbeat().ok());
  EXPECT_EQ(listing(home).size(), 6u);
}

}  // namespace
}  // namespace narv
