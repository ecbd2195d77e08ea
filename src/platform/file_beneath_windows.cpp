// openForServingBeneath on Windows: there is no look-up confined to a
// directory here, so callers always open by name and check the opened file.
#include "platform/file.h"

namespace narv::platform {

std::optional<ServedFile> openForServingBeneath(const std::string&, const std::string&) {
  return std::nullopt;
}

}  // namespace narv::platform
