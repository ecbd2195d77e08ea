/*
 * Lifts the soft descriptor limit only when it is below the wanted count, and reports 0 if the
 * limit cannot be read.
 */
#include "platform/descriptors.h"

#ifndef _WIN32

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>

namespace narv::platform {

std::uint64_t raiseDescriptorLimit(std::uint64_t wanted) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  auto value = [](rlim_t v) {
    return v == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(v);
  };
  if (value(lim.rlim_cur) >= wanted) return value(lim.rlim_cur);
  rlimit raised = lim;
  // With a hard limit of 4096, wanting 65536 gives 4096 and wanting 2048 gives 2048.
  raised.rlim_cur = value(lim.rlim_max) >= wanted ? static_cast<rlim_t>(wanted) : lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0) return value(lim.rlim_cur);
  return value(raised.rlim_cur);
}

}  // namespace narv::platform

#endif
