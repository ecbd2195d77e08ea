#include "companion/metrics.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "base/files.h"
#include "companion/companion.h"
#include "test_platform.h"
#include "test_util.h"

namespace narv {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// The ASSERT leaves only this helper when a write fails. The calling test goes on, and its counts
// then come out wrong too.
void put(const std::string& path, std::size_t size) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_TRUE(writeFile(path, std::string(size, 'x'), 0640));
}

TEST(Metrics, CountsShardFilesByName) {
  TempDir tmp;
  std::string shards = tmp / "shards";
  put(shards + "/ckpt/000000-aa.narvshard", 10);
  put(shards + "/ckpt/000001-bb.NARVSHARD", 20);          // any letter case
  put(shards + "/old-ckpt/000000-cc.narvshard", 30);      // other checkpoints count
  put(shards + "/ckpt/.narvshard", 1);                    // exactly the suffix counts
  put(shards + "/ckpt/000002-dd.narvshard.partial", 40);  // downloads in progress do not
  put(shards + "/ckpt/notes.txt", 50);
  fs::create_directories(shards + "/ckpt/dir.narvshard");  // directories do not
  if (testing::kSymlinks) {
    fs::create_symlink(shards + "/ckpt/notes.txt", shards + "/ckpt/link.narvshard");
    fs::create_directory_symlink(shards + "/ckpt", shards + "/again");  // not walked
  }

  ShardUsage u = countShardFiles(shards);
  EXPECT_EQ(u.files, testing::kSymlinks ? 5 : 4);  // four files and the link, which adds no bytes
  // 10 + 20 + 30 + 1 = 61. The partial download's 40 bytes and the 50 of notes.txt, reached by
  // name or through the link, must not appear in the sum.
  EXPECT_EQ(u.bytes, 61);
  EXPECT_EQ(countShardFiles(tmp / "missing").files, 0);
}

TEST(Metrics, ParsesTheFirstGpuLine) {
  struct Case {
    const char* out;
    const char* name;
    std::int64_t vram;
  } cases[] = {
      {"NVIDIA GeForce RTX 4090, 24564\n", "NVIDIA GeForce RTX 4090", 25757220864},
      {"  Tesla T4 , 15360 \r\nA100, 81920\n", "Tesla T4", 15360ll << 20},
      {"Some Card\n", "Some Card", 0},
      {"Card, lots\n", "Card", 0},
      {"", "", 0},
  };
  // The memory figure is in MiB, so 24564 becomes 24564 * 1048576 = 25757220864 bytes. A figure
  // that is absent or not a number gives 0 but keeps the name.
  for (const auto& c : cases) {
    GpuInfo g = parseGpuLine(c.out);
    EXPECT_EQ(g.name, c.name) << c.out;
    EXPECT_EQ(g.vramBytes, c.vram) << c.out;
  }
}

// Puts a fake nvidia-smi first on the search path for the test's duration.
class FakeNvidiaSmi {
 public:
  explicit FakeNvidiaSmi(const std::string& body) {
    std::string script = dir_ / "nvidia-smi";
    EXPECT_TRUE(writeFile(script, "#!/bin/sh\n" + body + "\n", 0755));
    const char* path = std::getenv("PATH");
    // PATH is copied before setEnv changes it, as the pointer from getenv may not outlive the
    // change. A null pointer must not reach std::string.
    saved_ = path ? path : "";
    testing::setEnv("PATH", dir_.str() + (testing::kWindows ? ";" : ":") + saved_);
  }
  // Runs before dir_ is destroyed, so PATH stops naming the directory first.
  ~FakeNvidiaSmi() { testing::setEnv("PATH", saved_); }

 private:
  TempDir dir_;
  std::string saved_;
};

TEST(Metrics, DetectsGpuThroughNvidiaSmi) {
  if (testing::kWindows) GTEST_SKIP() << "the fake nvidia-smi is a shell script";
  {
    FakeNvidiaSmi fake("echo 'NVIDIA RTX A6000, 49140'; echo 'second, 1'");
    GpuInfo g = detectGPU();
    EXPECT_EQ(g.name, "NVIDIA RTX A6000");
    EXPECT_EQ(g.vramBytes, 49140ll << 20);
  }
  {
    // The line is well formed, but the failing exit status makes the result empty.
    FakeNvidiaSmi fake("echo 'NVIDIA X, 1'; exit 3");
    EXPECT_EQ(detectGPU().name, "");
  }
  {
    // exec puts sleep in the shell's own process, so no separate child is left running when that
    // process is ended.
    FakeNvidiaSmi fake("echo 'NVIDIA X, 1'; exec sleep 30");
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(detectGPU(std::chrono::milliseconds(300)).name, "");
    // The 10 seconds leave a slow machine ample room over the 300 ms limit, yet stay well below
    // the 30 second sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  }
}

TEST(Metrics, CollectCombinesStatusAndDisk) {
  TempDir home;
  std::string data = home / "data";
  for (int i = 0; i < 3; ++i)
    put(data + "/shards/ck/00000" + std::to_string(i) + "-x.narvshard", 5);

  struct Case {
    std::string dataDir, tier, checkpoint;
    std::int64_t total;
    std::int64_t wantTotal;
    double wantPercent;
    bool wantFull;
    std::string wantCheckpoint;
  } cases[] = {
      {data, "FULL_WEIGHT", "", 0, 3, 100, true, "narv-primorn-grok1-314b"},
      {data, "full_weight", "ck", 0, 3, 100, false, "ck"},
      {data, "LIGHT", "ck", 10, 10, 30, false, "ck"},
      {"", "FULL_WEIGHT", "", 0, 0, 0, false, "narv-primorn-grok1-314b"},
  };
  // With no earlier total, the 3 files found become the total: 3 of 3 is 100 percent. An earlier
  // total of 10 is kept, giving 30. Without a data directory the percentage is 0, not a division
  // by zero.
  for (const auto& k : cases) {
    Config config;
    config.dataDir = k.dataDir;
    config.desiredTier = k.tier;
    NodeMetrics previous;
    previous.totalShards = k.total;
    previous.checkpointID = k.checkpoint;
    previous.gpuName = "stale card";
    NodeMetrics m = collectMetrics(config, previous);
    EXPECT_EQ(m.totalShards, k.wantTotal);
    EXPECT_DOUBLE_EQ(m.syncPercent, k.wantPercent);
    EXPECT_EQ(m.fullWeight, k.wantFull);
    EXPECT_EQ(m.checkpointID, k.wantCheckpoint);
    EXPECT_EQ(m.verifiedShards, k.dataDir.empty() ? 0 : 3);
    EXPECT_EQ(m.cpuCores, processorCount());
    EXPECT_GT(m.cpuCores, 0);
  }
}

}  // namespace
}  // namespace narv
