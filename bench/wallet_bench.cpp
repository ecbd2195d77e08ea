// The wallet's costly operations against the scrypt call each is built on.
// bench/wallet-ratio.sh runs these and compares.
//
//   BM_WalletDerive             Derive with the defaults (scrypt N=16384 and
//                               64 Lamport grids)
//   BM_WalletEncryptVault       EncryptVault of a derived wallet's payload
//                               (scrypt N=32768)
//   BM_WalletDecryptVault       DecryptVault of that vault
//   BM_WalletScryptKey/N        scryptlite::Key with r=8, p=1, 32 bytes
//
// Times are wall-clock, as Derive spreads its Lamport grids over the cores;
// the counter process_cpu_ms is the CPU time of all the process's threads per
// iteration.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orluwallet/derive.h"
#include "orluwallet/vault.h"
#include "scryptlite/scryptlite.h"

namespace {

namespace ow = narv::orluwallet;

constexpr std::string_view kPhrase =
    "orbit orange primorn able sphere ledger quantum harbor lotus nebula cipher ember "
    "falcon kernel lambda matrix oxygen pixel raven signal solar source beacon castle";
constexpr std::string_view kPassword = "benchmark vault password";

double processCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

// Sets process_cpu_ms from the start value when the benchmark's loop is over.
class CpuCounter {
 public:
  explicit CpuCounter(benchmark::State& state) : state_(state), start_(processCpuMs()) {}
  ~CpuCounter() {
    state_.counters["process_cpu_ms"] =
        benchmark::Counter(processCpuMs() - start_, benchmark::Counter::kAvgIterations);
  }
  CpuCounter(const CpuCounter&) = delete;
  CpuCounter& operator=(const CpuCounter&) = delete;

 private:
  benchmark::State& state_;
  double start_;
};

const ow::Wallet* wallet() {
  static const std::optional<ow::Wallet> w = [] {
    auto r = ow::Derive(kPhrase, "", "", 0);
    return r ? std::optional<ow::Wallet>(std::move(*r)) : std::nullopt;
  }();
  return w ? &*w : nullptr;
}

void BM_WalletDerive(benchmark::State& state) {
  const CpuCounter cpu(state);
  for (auto _ : state) {
    auto w = ow::Derive(kPhrase, "", "", 0);
    if (!w) {
      state.SkipWithError(w.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(w);
  }
}

void BM_WalletEncryptVault(benchmark::State& state) {
  const ow::Wallet* w = wallet();
  if (w == nullptr) {
    state.SkipWithError("derive failed");
    return;
  }
  const CpuCounter cpu(state);
  for (auto _ : state) {
    auto v = ow::EncryptVault(kPassword, "acct-1", "node@example.com", w->privatePayload);
    if (!v) {
      state.SkipWithError(v.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(v);
  }
}

void BM_WalletDecryptVault(benchmark::State& state) {
  const ow::Wallet* w = wallet();
  auto vault = w != nullptr
                   ? ow::EncryptVault(kPassword, "acct-1", "node@example.com", w->privatePayload)
                   : narv::Result<ow::EncryptedVault>(narv::Error("derive failed"));
  if (!vault) {
    state.SkipWithError(vault.error().message().c_str());
    return;
  }
  const CpuCounter cpu(state);
  for (auto _ : state) {
    auto p = ow::DecryptVault(kPassword, *vault);
    if (!p) {
      state.SkipWithError(p.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(p);
  }
}

void BM_WalletScryptKey(benchmark::State& state) {
  const std::string password(44, 'p');
  const CpuCounter cpu(state);
  for (auto _ : state) {
    auto key = narv::scryptlite::Key(password, "orlu-mainnet", state.range(0), 8, 1, 32);
    if (!key) {
      state.SkipWithError(key.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(key);
  }
}

}  // namespace

BENCHMARK(BM_WalletDerive)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WalletEncryptVault)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WalletDecryptVault)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WalletScryptKey)->Arg(16384)->Arg(32768)->Unit(benchmark::kMillisecond)->UseRealTime();
