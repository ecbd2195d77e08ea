// The number of files and sockets the process may hold open at once.
#pragma once

#include <cstdint>

namespace narv::platform {

// Raises the process's limit on open descriptors to at least `wanted` where
// the system allows it (on POSIX: the soft limit, up to the hard one). Never
// lowers it. Returns the limit in force afterwards (UINT64_MAX for none).
std::uint64_t raiseDescriptorLimit(std::uint64_t wanted);

}  // namespace narv::platform
