#include "companion/metrics.h"

#include <filesystem>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "companion/companion.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace narv {

namespace {

std::int64_t countProcessors() {
#if defined(_WIN32)
  return static_cast<std::int64_t>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
#elif defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<std::int64_t>(std::thread::hardware_concurrency());
#else
  return static_cast<std::int64_t>(std::thread::hardware_concurrency());
#endif
}

// Taken when the program starts.
const std::int64_t kProcessors = countProcessors();

bool isShardFileName(std::string name) {
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::string_view kSuffix = ".narvshard";
  return name.size() >= kSuffix.size() &&
         name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

#ifndef _WIN32
// Runs nvidia-smi and returns its standard output, or nothing when it cannot
// start, fails or runs past `limit`.
std::optional<std::string> runNvidiaSmi(std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string prog = "nvidia-smi", a1 = "--query-gpu=name,memory.total",
              a2 = "--format=csv,noheader,nounits";
  char* argv[] = {prog.data(), a1.data(), a2.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, prog.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool timedOut = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      timedOut = n == 0;
      break;
    }
    char buf[4096];
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (out.size() < (1u << 20)) out.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}
#else
std::optional<std::string> runNvidiaSmi(std::chrono::milliseconds) {
  FILE* p = _popen("nvidia-smi --query-gpu=name,memory.total --format=csv,noheader,nounits", "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (_pclose(p) != 0) return std::nullopt;
  return out;
}
#endif

}  // namespace

std::int64_t processorCount() { return kProcessors; }

ShardUsage countShardFiles(const std::string& shardsDir) {
  namespace fs = std::filesystem;
  ShardUsage usage;
  std::vector<fs::path> pending{fs::path(shardsDir)};
  while (!pending.empty()) {
    fs::path dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code statError;
      fs::file_status st = it->symlink_status(statError);
      if (statError) continue;
      if (st.type() == fs::file_type::directory) {
        pending.push_back(it->path());
        continue;
      }
      if (!isShardFileName(it->path().filename().string())) continue;
      // Links are not followed, so a link counts with no bytes of its own.
      std::uintmax_t size = 0;
      if (st.type() == fs::file_type::regular) {
        size = it->file_size(statError);
        if (statError) continue;
      }
      usage.bytes += static_cast<std::int64_t>(size);
      usage.files += 1;
    }
  }
  return usage;
}

GpuInfo parseGpuLine(std::string_view output) {
  std::string_view line = trimSpace(output.substr(0, output.find('\n')));
  std::size_t comma = line.find(',');
  if (comma == std::string_view::npos) return GpuInfo{std::string(line), 0};
  GpuInfo info{std::string(trimSpace(line.substr(0, comma))), 0};
  std::string_view rest = line.substr(comma + 1);
  std::string_view mem = trimSpace(rest.substr(0, rest.find(',')));
  std::int64_t mib = 0;
  bool ok = !mem.empty();
  std::size_t i = (ok && (mem[0] == '-' || mem[0] == '+')) ? 1 : 0;
  if (i == mem.size()) ok = false;
  for (std::size_t k = i; ok && k < mem.size(); ++k) {
    if (mem[k] < '0' || mem[k] > '9' || mib > (INT64_MAX - 9) / 10) {
      ok = false;
      break;
    }
    mib = mib * 10 + (mem[k] - '0');
  }
  if (ok && mem[0] == '-') mib = -mib;
  // Mebibytes to bytes; values whose byte count would overflow count as 0.
  if (ok && mib <= (INT64_MAX >> 20) && mib >= (INT64_MIN >> 20)) {
    info.vramBytes = static_cast<std::int64_t>(static_cast<std::uint64_t>(mib) << 20);
  }
  return info;
}

GpuInfo detectGPU(std::chrono::milliseconds limit) {
  auto out = runNvidiaSmi(limit);
  if (!out) return {};
  return parseGpuLine(*out);
}

NodeMetrics collectMetrics(const Companion& companion) {
  Config config;
  NodeMetrics previous;
  {
    std::shared_lock lock(companion.mu);
    config = companion.config;
    previous = companion.status.metrics;
  }
  NodeMetrics m;
  m.cpuCores = processorCount();
  m.checkpointID = previous.checkpointID.empty() ? std::string(kDefaultCheckpointID)
                                                 : previous.checkpointID;
  m.totalShards = previous.totalShards;
  m.bytesServed = previous.bytesServed;
  m.relayBytes = previous.relayBytes;
  m.inferenceTokens = previous.inferenceTokens;
  m.trainingTokens = previous.trainingTokens;
  m.acceptedTrainingSteps = previous.acceptedTrainingSteps;
  m.validationJobs = previous.validationJobs;

  if (!config.dataDir.empty()) {
    ShardUsage usage = countShardFiles(joinPath(config.dataDir, "shards"));
    m.storageBytes = usage.bytes;
    m.verifiedShards = usage.files;
  }
  if (m.totalShards < m.verifiedShards) m.totalShards = m.verifiedShards;
  if (m.totalShards > 0) {
    m.syncPercent = static_cast<double>(m.verifiedShards) * 100.0 /
                    static_cast<double>(m.totalShards);
  }
  m.fullWeight = config.desiredTier == "FULL_WEIGHT" && m.totalShards > 0 &&
                 m.verifiedShards >= m.totalShards;
  GpuInfo gpu = detectGPU();
  if (!gpu.name.empty()) {
    m.gpuName = gpu.name;
    m.vramBytes = gpu.vramBytes;
  }
  return m;
}

}  // namespace narv
