// The operating-system pieces the unit tests need, one interface for every
// system: environment changes, child processes with a pipe from their
// standard output, special files. Only this header and test_platform.cpp
// look at which system the tests are built for.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace narv::testing {

#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif
// Whether files carry POSIX permission bits (owner/group/other, as 0640)
// that the program sets and the tests check.
inline constexpr bool kPosixModes = !kWindows;
// Whether the tests can plant symbolic links with std::filesystem (MinGW's
// standard library cannot make them, and Windows gives the right to make
// them to administrators and developer mode only).
inline constexpr bool kSymlinks = !kWindows;
// Whether the platform layer confines look-ups below a directory in the
// kernel (openat2 with RESOLVE_BENEATH); elsewhere the caller checks.
#ifdef __linux__
inline constexpr bool kConfinedLookups = true;
#else
inline constexpr bool kConfinedLookups = false;
#endif

// Why a test whose subject is POSIX modes, symbolic links or other POSIX file
// kinds does not run here; used as `GTEST_SKIP() << testing::kNoPosixFiles`.
inline constexpr const char* kNoPosixFiles =
    "POSIX file modes, symbolic links and FIFOs have no Windows counterpart "
    "that the tests can set up through std::filesystem";

// Runs `fn` on a new thread with a stack of `stackBytes` and waits for it;
// false when the thread could not be started.
bool runOnStack(std::size_t stackBytes, const std::function<void()>& fn);
// `path` with each "/" written as the system's separator ("\" on Windows),
// as the program writes the paths it joins.
inline std::string nativePath(std::string path) {
  if (kWindows) std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// Sets or removes an environment variable of this process (UTF-8).
void setEnv(const std::string& name, const std::string& value);
void unsetEnv(const std::string& name);

// Whether this Windows program runs under Wine (never on other systems).
bool underWine();
// Why a test that needs a file renamed over one held open does not run under
// Wine: Wine 8 refuses renames with POSIX semantics, and its plain rename
// (MoveFileExW) cannot replace a file another handle holds open.
inline constexpr const char* kNoRenameOverOpenFile =
    "Wine cannot replace a file that is held open: it has no rename with POSIX "
    "semantics (FileRenameInfoEx), and MoveFileExW refuses an open target";

// Whether the process has the superuser's rights to files (never on Windows).
bool isRoot();
// This process's id.
std::uint64_t processId();
// Makes a FIFO (named pipe in the file system) at `path`; false where the
// system has none.
bool makeFifo(const std::string& path);
// Opens `path` for reading as a C runtime descriptor (-1 on failure) and
// closes one.
int openReadOnly(const std::string& path);
void closeFile(int fd);
// Gives `path` to another user and group; false where the system cannot.
bool changeOwner(const std::string& path, unsigned uid, unsigned gid);
// The permission bits of `path` (as 0640), following links; 0 when it cannot
// be read. Only meaningful where kPosixModes holds.
unsigned fileMode(const std::string& path);

// A child process started with its standard output on a pipe to us and its
// standard error discarded; killed and waited for when the object goes away.
class ChildProcess {
 public:
  // Starts `program` (looked up on PATH) with `args`. started() tells whether
  // it ran; error() says why not.
  ChildProcess(const std::string& program, const std::vector<std::string>& args);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const;
  // True when the program could not be started because it was not found.
  bool notFound() const { return notFound_; }
  const std::string& error() const { return error_; }
  // The next line of the child's standard output without its "\n"; what
  // there is when the output ends first.
  std::string readLine();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool notFound_ = false;
  std::string error_;
};

}  // namespace narv::testing
