// scrypt: scryptlite::Key against OpenSSL's EVP_PBE_scrypt with r=8, p=1 and
// a 32-byte key, N given as the argument. bench/scrypt-ratio.sh runs these
// and compares.
//
//   BM_ScryptOurs/N            Key, on the engine it picks for this CPU
//   BM_ScryptOursBaseline/N    Key on the x86-64 baseline (SSE2) engine, or
//                              the portable one elsewhere
//   BM_ScryptOursPortable/N    Key on the portable engine
//   BM_ScryptOpenSSL/N         EVP_PBE_scrypt
//   BM_ScryptPeakMemory/N      one Key call; counters: the growth of the peak
//                              resident set during the call, and the budget
//                              128*r*N + 1 MiB
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "scryptlite/scrypt_internal.h"
#include "scryptlite/scryptlite.h"

namespace {

using narv::scryptlite::internal::Engine;

constexpr std::string_view kPassword = "pleaseletmein";
constexpr std::string_view kSalt = "SodiumChloride";
constexpr std::int64_t kR = 8;
constexpr std::int64_t kP = 1;
constexpr std::size_t kKeyLen = 32;

bool openssl(std::int64_t N, unsigned char* out) {
  return EVP_PBE_scrypt(kPassword.data(), kPassword.size(),
                        reinterpret_cast<const unsigned char*>(kSalt.data()), kSalt.size(),
                        static_cast<std::uint64_t>(N), kR, kP, std::uint64_t{1} << 30, out,
                        kKeyLen) == 1;
}

void runOurs(benchmark::State& state, Engine engine) {
  const std::int64_t N = state.range(0);
  // A benchmark of a wrong answer is worthless: check once against OpenSSL.
  auto first = narv::scryptlite::internal::key(kPassword, kSalt, N, kR, kP, kKeyLen, engine);
  unsigned char want[kKeyLen];
  if (!first.ok() || !openssl(N, want) ||
      !std::equal(first->begin(), first->end(), want, want + kKeyLen)) {
    state.SkipWithError("result differs from OpenSSL's");
    return;
  }
  for (auto _ : state) {
    auto key = engine == Engine::Auto
                   ? narv::scryptlite::Key(kPassword, kSalt, N, kR, kP, kKeyLen)
                   : narv::scryptlite::internal::key(kPassword, kSalt, N, kR, kP, kKeyLen, engine);
    benchmark::DoNotOptimize(key);
  }
  state.SetLabel(narv::scryptlite::internal::engineName(
      engine == Engine::Auto ? narv::scryptlite::internal::bestEngine() : engine));
}

void BM_ScryptOurs(benchmark::State& state) { runOurs(state, Engine::Auto); }

void BM_ScryptOursBaseline(benchmark::State& state) {
  const auto engines = narv::scryptlite::internal::availableEngines();
  const bool sse2 = std::find(engines.begin(), engines.end(), Engine::Sse2) != engines.end();
  runOurs(state, sse2 ? Engine::Sse2 : Engine::Portable);
}

void BM_ScryptOursPortable(benchmark::State& state) { runOurs(state, Engine::Portable); }

void BM_ScryptOpenSSL(benchmark::State& state) {
  unsigned char out[kKeyLen];
  for (auto _ : state) {
    if (!openssl(state.range(0), out)) {
      state.SkipWithError("EVP_PBE_scrypt failed");
      return;
    }
    benchmark::DoNotOptimize(out);
  }
}

// A field of /proc/self/status in bytes, or -1.
double statusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}

void BM_ScryptPeakMemory(benchmark::State& state) {
  const std::int64_t N = state.range(0);
  // Once beforehand, so that code and library state are in place.
  if (!narv::scryptlite::Key(kPassword, kSalt, N, kR, kP, kKeyLen).ok()) {
    state.SkipWithError("Key failed");
    return;
  }
  double growth = 0;
  for (auto _ : state) {
    const double before = statusBytes("VmRSS");
    // Writing 5 here resets the peak (VmHWM) to the current resident set.
    std::ofstream("/proc/self/clear_refs") << "5";
    if (statusBytes("VmHWM") > before + 65536) {
      state.SkipWithError("cannot reset the peak resident set size");
      return;
    }
    auto key = narv::scryptlite::Key(kPassword, kSalt, N, kR, kP, kKeyLen);
    benchmark::DoNotOptimize(key);
    growth = statusBytes("VmHWM") - before;
  }
  state.counters["peak_growth_bytes"] = growth;
  state.counters["budget_bytes"] = static_cast<double>(128 * kR * N + (1 << 20));
}

BENCHMARK(BM_ScryptOurs)->Arg(16384)->Arg(32768)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScryptOursBaseline)->Arg(16384)->Arg(32768)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScryptOursPortable)->Arg(16384)->Arg(32768)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScryptOpenSSL)->Arg(16384)->Arg(32768)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScryptPeakMemory)
    ->Arg(16384)
    ->Arg(32768)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
