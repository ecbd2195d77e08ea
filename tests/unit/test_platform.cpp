// The system-specific half of test_platform.h.
#include "test_platform.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdlib>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// POSIX leaves this declaration to the program. It is handed to posix_spawnp, so a child sees the
// variables set through setEnv.
extern char** environ;
#endif

#include <pthread.h>

#include <filesystem>

namespace narv::testing {

// POSIX threads on both systems (MinGW's winpthreads on Windows): the one
// portable way to choose a thread's stack size.
bool runOnStack(std::size_t stackBytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  // A size the system rejects, such as one below its minimum, makes the result false and fn is
  // never run.
  bool ok = pthread_attr_setstacksize(&attr, stackBytes) == 0;
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer pthread_create takes, so fn
  // travels through the void pointer. The const_cast below serves only that trip, as the cast here
  // restores the const.
  auto entry = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ok = ok && pthread_create(&thread, &attr, entry, const_cast<std::function<void()>*>(&fn)) == 0;
  // fn is borrowed, not copied, so the thread must finish before this returns. True means that fn
  // ran to its end.
  if (ok) pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  return ok;
}

// Follows symbolic links and returns the permission bits, including setuid, setgid and sticky. An
// error gives 0, which a caller cannot tell from a file with no permissions.
unsigned fileMode(const std::string& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (ec) return 0;
  return static_cast<unsigned>(st.permissions() & std::filesystem::perms::mask);
}

#ifdef _WIN32

namespace {

std::wstring wide(const std::string& s) {
  // MultiByteToWideChar treats a length of zero as an error, so empty text is answered here.
  // Otherwise the first call measures and the second fills; with explicit lengths no terminator is
  // counted.
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// One argument quoted the way CommandLineToArgvW and the C runtime split a
// command line: backslashes count only before a quote.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  // An empty argument has to be quoted, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  // Each round takes a run of backslashes plus the character after it; the only way out is the
  // break at the end of the argument.
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    // These backslashes will stand before the closing quote, so they are doubled to keep it from
    // being read as escaped.
    if (it == arg.end()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      // One backslash before a quote becomes three: two stand for the backslash and the third
      // escapes the quote.
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += *it;
  }
  line += L'"';
}

}  // namespace

void setEnv(const std::string& name, const std::string& value) {
  // The C runtime's copy first (an empty value removes the variable there),
  // then the process's own, where an empty value stays as setenv keeps it.
  ::_wputenv_s(wide(name).c_str(), wide(value).c_str());
  ::SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
}

void unsetEnv(const std::string& name) {
  ::_wputenv_s(wide(name).c_str(), L"");
  ::SetEnvironmentVariableW(wide(name).c_str(), nullptr);
}

bool isRoot() { return false; }

bool underWine() {
  // Wine's ntdll exports its version; Windows' does not.
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::uint64_t processId() { return ::GetCurrentProcessId(); }

bool makeFifo(const std::string&) { return false; }

bool changeOwner(const std::string&, unsigned, unsigned) { return false; }

// Binary mode stops the C runtime from translating line ends, and the no-inherit flag keeps the
// descriptor out of child processes. Returns -1 on failure; otherwise the caller closes it with
// closeFile.
int openReadOnly(const std::string& path) {
  return ::_wopen(wide(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

void closeFile(int fd) { ::_close(fd); }

// Both handles stay null unless the process started, which is what started(), readLine() and the
// destructor test.
struct ChildProcess::Impl {
  HANDLE process = nullptr;
  HANDLE out = nullptr;
};

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args)
    : impl_(std::make_unique<Impl>()) {
  // Makes both pipe ends inheritable; the flag is then cleared on the read end, which belongs to
  // the parent alone.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
    error_ = "CreatePipe failed: " + std::to_string(::GetLastError());
    return;
  }
  ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul =
      ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  // The parent closes its own copy of the write end after the launch, whether it worked or not.
  // While that copy was open, readLine() would wait forever instead of seeing the end of the
  // output.
  si.hStdOutput = writeEnd;
  si.hStdError = nul;
  std::wstring line;
  appendQuoted(line, wide(program));
  for (const auto& a : args) {
    line += L' ';
    appendQuoted(line, wide(a));
  }
  PROCESS_INFORMATION pi{};
  // With no application name given, Windows takes the program from the first token of the line and
  // searches for it. The call may write to the line, hence the mutable buffer.
  if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                       nullptr, &si, &pi)) {
    ::CloseHandle(pi.hThread);
    impl_->process = pi.hProcess;
    impl_->out = readEnd;
  } else {
    // Read before the CloseHandle calls, which could replace the error code.
    DWORD code = ::GetLastError();
    notFound_ = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    error_ = "cannot start " + program + ": Windows error " + std::to_string(code);
    ::CloseHandle(readEnd);
  }
  ::CloseHandle(writeEnd);
  if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
}

ChildProcess::~ChildProcess() {
  // Termination is asynchronous, so the wait makes sure the child is gone when the destructor
  // returns.
  if (impl_->process != nullptr) {
    ::TerminateProcess(impl_->process, 1);
    ::WaitForSingleObject(impl_->process, INFINITE);
    ::CloseHandle(impl_->process);
  }
  if (impl_->out != nullptr) ::CloseHandle(impl_->out);
}

bool ChildProcess::started() const { return impl_->process != nullptr; }

// Reads byte by byte so that nothing beyond the newline is consumed and the next call starts on
// the next line. It blocks until a line or the end of the output arrives; an empty result can mean
// either a blank line or the end.
std::string ChildProcess::readLine() {
  std::string line;
  char c;
  DWORD n = 0;
  while (impl_->out != nullptr && ::ReadFile(impl_->out, &c, 1, &n, nullptr) && n == 1 &&
         c != '\n') {
    line += c;
  }
  // Text-mode output ends lines with "\r\n", so "ready\r\n" yields "ready".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

#else  // POSIX

void setEnv(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void unsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

bool isRoot() { return ::geteuid() == 0; }

bool underWine() { return false; }

std::uint64_t processId() { return static_cast<std::uint64_t>(::getpid()); }

bool makeFifo(const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

int openReadOnly(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

void closeFile(int fd) { ::close(fd); }

bool changeOwner(const std::string& path, unsigned uid, unsigned gid) {
  return ::chown(path.c_str(), uid, gid) == 0;
}

struct ChildProcess::Impl {
  pid_t pid = -1;
  int out = -1;
};

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args)
    : impl_(std::make_unique<Impl>()) {
  int fds[2];
  if (::pipe(fds) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // These actions run in the child, in order: stdout goes to the pipe, stderr is discarded and the
  // read end is closed. Unlike on Windows, stdin is inherited.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  // argv needs writable strings, so it points into this copy, which must stay unchanged until the
  // spawn returns. The program name comes first and a null pointer ends the list.
  std::vector<std::string> all = args;
  all.insert(all.begin(), program);
  std::vector<char*> argv;
  argv.reserve(all.size() + 1);
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawnp(&impl_->pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // posix_spawnp returns the error number itself instead of setting errno.
  if (rc != 0) {
    // The pid is unspecified after a failed spawn; resetting it keeps started() false and the
    // destructor from signalling a stranger.
    impl_->pid = -1;
    notFound_ = rc == ENOENT;
    error_ = "cannot start " + program + ": " + std::strerror(rc);
    ::close(fds[0]);
    return;
  }
  impl_->out = fds[0];
}

ChildProcess::~ChildProcess() {
  // The test matters because kill with -1 would signal every process the user may reach. Waiting
  // afterwards reaps the child, so no zombie remains.
  if (impl_->pid > 0) {
    ::kill(impl_->pid, SIGKILL);
    int status = 0;
    ::waitpid(impl_->pid, &status, 0);
  }
  if (impl_->out >= 0) ::close(impl_->out);
}

bool ChildProcess::started() const { return impl_->pid > 0; }

// Same contract as the Windows version, except that a carriage return before the newline is kept.
std::string ChildProcess::readLine() {
  std::string line;
  char c;
  while (impl_->out >= 0 && ::read(impl_->out, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

#endif

}  // namespace narv::testing
