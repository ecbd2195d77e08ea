// The shard sync cycle. Until shard storage exists, a cycle has nothing to do.
#include "companion/companion.h"

namespace narv {

Result<void> Companion::syncCurrent() {
  std::lock_guard cycle(syncMu);
  return {};
}

}  // namespace narv
