// The system unit on POSIX systems.
#include <sys/resource.h>

#include <cerrno>

#ifdef __linux__
#include <sys/prctl.h>
#endif

#include "platform/file.h"
#include "platform/system.h"

namespace narv::platform {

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

}  // namespace narv::platform
