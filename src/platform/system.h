// Process-wide settings of the operating system.
#pragma once

#include "base/result.h"

namespace narv::platform {

// Keeps the process's memory (keys, passwords, the recovery phrase) out of
// crash dumps: no core file is written and, where the system has the notion,
// the process is marked not dumpable.
Result<void> disableCoreDumps();

}  // namespace narv::platform
