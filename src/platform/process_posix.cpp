// The process unit on POSIX systems.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/process.h"

extern char** environ;

namespace narv::platform {

void openInBrowser(const std::string& url) {
#ifdef __APPLE__
  const char* launcher = "open";
#else
  const char* launcher = "xdg-open";
#endif
  std::string prog = launcher;
  char* argv[] = {prog.data(), const_cast<char*>(url.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The launcher's chatter does not belong in the companion's log.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // Returns an error number instead of setting errno; nonzero means there is no child to reap.
  int rc = posix_spawnp(&pid, launcher, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return;
  // Reap the child in the background so that it leaves no zombie behind.
  std::thread([pid] {
    // The thread outlives this function, so it holds its own copy of pid.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

std::optional<std::string> runAndCapture(const std::string& program,
                                         const std::vector<std::string>& args,
                                         const std::vector<std::string>& extraDirs,
                                         std::chrono::milliseconds limit) {
  // On PATH first, then the extra directories.
  std::string prog = program;
  // A name containing a slash is used as given, with no search.
  if (prog.find('/') == std::string::npos) {
    std::string path;
    if (const char* p = std::getenv("PATH")) path = p;
    bool onPath = false;
    // For "/bin:/usr/bin" (13 characters) start takes the values 0 and 5, then 14, which ends the
    // loop. Empty entries are skipped.
    for (std::size_t start = 0; start <= path.size();) {
      std::size_t end = path.find(':', start);
      if (end == std::string::npos) end = path.size();
      std::string dir = path.substr(start, end - start);
      if (!dir.empty() && ::access(dir.append("/").append(program).c_str(), X_OK) == 0) {
        onPath = true;
      }
      start = end + 1;
    }
    // When PATH has the program, prog stays a bare name and posix_spawnp repeats the search; a hit
    // in extraDirs replaces it with a path containing a slash, which turns that search off.
    if (!onPath) {
      for (const auto& dir : extraDirs) {
        std::string candidate = dir;
        candidate.append("/").append(program);
        if (::access(candidate.c_str(), X_OK) == 0) {
          prog = std::move(candidate);
          break;
        }
      }
    }
  }
  int fds[2];
  // O_CLOEXEC closes both pipe ends in the child at exec, while the copy that dup2 puts on
  // standard output stays open. It also keeps the write end out of programs started by other
  // threads, which would delay end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> store;
  store.reserve(args.size() + 1);
  store.push_back(prog);
  for (const auto& a : args) store.push_back(a);
  // Pointers are taken only once store is complete, because growing it could move the strings they
  // point into.
  std::vector<char*> argv;
  argv.reserve(store.size() + 1);
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, prog.c_str(), &actions, nullptr, argv.data(), environ);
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
    // Recomputed on every pass, so neither a trickle of output nor an interrupted poll extends the
    // deadline.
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
    // 0 is end of file, which comes only when every write end is closed; that is why the parent
    // closed its own after the spawn.
    if (got <= 0) break;
    // Past the cap the output is still read but dropped, or the child would block on a full pipe.
    if (out.size() < (1u << 20)) out.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  // The kill must come before waitpid, which would otherwise wait for a child that is still
  // running.
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Partial output is discarded on a timeout, a death by signal or a nonzero exit code.
  if (timedOut || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace narv::platform
