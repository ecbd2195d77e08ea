// The system unit on POSIX systems.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include <csignal>
#include <cerrno>
#include <cstdlib>

#ifdef __linux__
#include <sys/prctl.h>
#endif

#include "platform/file.h"
#include "platform/system.h"

namespace narv::platform {

std::tm localTime(std::time_t t) {
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

Result<void> disableCoreDumps() {
  struct rlimit none {};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) {
    return Error("setrlimit RLIMIT_CORE: " + errorText(errno));
  }
#ifdef __linux__
  // Not dumpable also keeps other processes of the same user from reading
  // this one's memory through ptrace or /proc/<pid>/mem.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return Error("prctl PR_SET_DUMPABLE: " + errorText(errno));
  }
#endif
  return {};
}

void prepareProcess() {
  std::signal(SIGPIPE, SIG_IGN);
  // SIGINT and SIGTERM keep their default action, which ends the process at
  // once; one inherited as ignored (a shell's background job) is honoured.
}

bool stderrIsTerminal() { return ::isatty(2) != 0; }

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  if (argc <= 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

std::string environmentVariable(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string userHomeDirectory() { return environmentVariable("HOME"); }

std::int64_t processorCount() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
#endif
  return static_cast<std::int64_t>(std::thread::hardware_concurrency());
}

bool useNativeCertificateStore() { return false; }

}  // namespace narv::platform
