#include "platform/descriptors.h"

namespace narv::platform {

// Windows has no per-process limit on handles or sockets to raise.
std::uint64_t raiseDescriptorLimit(std::uint64_t) { return UINT64_MAX; }

}  // namespace narv::platform
