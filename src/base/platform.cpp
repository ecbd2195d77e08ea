#include "base/platform.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
extern char** environ;
#endif

namespace narv {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

std::string defaultHome() {
  std::string local = env("LOCALAPPDATA");
  if (!local.empty()) return joinPath(local, "NARV");
#ifdef _WIN32
  std::string userHome = env("USERPROFILE");
#else
  std::string userHome = env("HOME");
#endif
  return joinPath(userHome, ".narv");
}

#ifdef _WIN32
void openBrowser(const std::string& url) {
  std::wstring wurl(url.begin(), url.end());  // the URL is plain ASCII
  std::wstring cmd = L"rundll32 url.dll,FileProtocolHandler " + wurl;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                     &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
}
#else
void openBrowser(const std::string& url) {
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
  int rc = posix_spawnp(&pid, launcher, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return;
  // Reap the child in the background so that it leaves no zombie behind.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}
#endif

}  // namespace narv
