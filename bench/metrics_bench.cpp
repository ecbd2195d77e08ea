// Heartbeat metrics over a data directory holding 10,000 shard files.
// bench/runtime-bench.sh runs these and compares with the target.
//
//   BM_CountShardFiles10k   countShardFiles over <data>/shards: 10,000 files
//                           of 256 bytes named like 000123-0123456789abcdef.narvshard,
//                           in 4 checkpoint directories of 2,500 each
//   BM_CollectMetrics10k    collectMetrics of a Companion whose data directory
//                           is that one (it also asks nvidia-smi, which may be
//                           missing: that is part of what a heartbeat costs)
//
// The tree is written once, on first use, under the system's temporary
// directory and removed at exit. Both walk it with a warm page cache, as a
// heartbeat does every minute.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "companion/companion.h"
#include "companion/metrics.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 10000;
constexpr int kCheckpoints = 4;
constexpr std::size_t kFileBytes = 256;

// The data directory with its shards/ tree; empty path if it could not be made.
class ShardTree {
 public:
  ShardTree() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) return;
    std::string pattern = (base / "narv-metrics-bench.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    root_ = pattern;
    const std::string bytes(kFileBytes, 's');
    for (int i = 0; i < kFiles; ++i) {
      char checkpoint[32];
      std::snprintf(checkpoint, sizeof checkpoint, "checkpoint-%04d", i % kCheckpoints);
      fs::path dir = root_ / "shards" / checkpoint;
      if (i < kCheckpoints && !fs::create_directories(dir, ec)) {
        fail();
        return;
      }
      // Index and the first 16 hex digits of a digest, as the sync writes them.
      char name[64];
      std::snprintf(
          name, sizeof name, "%06d-%016llx.narvshard", i,
          static_cast<unsigned long long>(0x9e3779b97f4a7c15ull * static_cast<unsigned>(i + 1)));
      std::ofstream out(dir / name, std::ios::binary);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      if (!out) {
        fail();
        return;
      }
    }
  }
  ~ShardTree() {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  ShardTree(const ShardTree&) = delete;
  ShardTree& operator=(const ShardTree&) = delete;

  const fs::path& dataDir() const { return root_; }
  std::string shardsDir() const { return (root_ / "shards").string(); }

 private:
  void fail() {
    std::error_code ec;
    fs::remove_all(root_, ec);
    root_.clear();
  }
  fs::path root_;
};

const ShardTree& tree() {
  static const ShardTree t;
  return t;
}

constexpr std::int64_t kExpectedBytes = static_cast<std::int64_t>(kFiles) * kFileBytes;

void BM_CountShardFiles10k(benchmark::State& state) {
  const ShardTree& t = tree();
  if (t.dataDir().empty()) {
    state.SkipWithError("could not write the shard tree");
    return;
  }
  const std::string dir = t.shardsDir();
  narv::ShardUsage first = narv::countShardFiles(dir);
  if (first.files != kFiles || first.bytes != kExpectedBytes) {
    state.SkipWithError("countShardFiles did not find the 10,000 files");
    return;
  }
  for (auto _ : state) {
    narv::ShardUsage usage = narv::countShardFiles(dir);
    benchmark::DoNotOptimize(usage);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_CollectMetrics10k(benchmark::State& state) {
  const ShardTree& t = tree();
  if (t.dataDir().empty()) {
    state.SkipWithError("could not write the shard tree");
    return;
  }
  narv::Config config;
  config.dataDir = t.dataDir().string();
  config.desiredTier = "LIGHT";
  narv::NodeMetrics first = narv::collectMetrics(config, {});
  if (first.verifiedShards != kFiles || first.storageBytes != kExpectedBytes) {
    state.SkipWithError("collectMetrics did not count the 10,000 files");
    return;
  }
  for (auto _ : state) {
    narv::NodeMetrics m = narv::collectMetrics(config, {});
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

}  // namespace

BENCHMARK(BM_CountShardFiles10k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CollectMetrics10k)->Unit(benchmark::kMillisecond)->UseRealTime();
