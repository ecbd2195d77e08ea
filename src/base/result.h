// Error and Result for the modules above the platform layer: the types live
// in result/result.h, the bottom of the module graph, so that the platform
// layer can return them too without including base.
#pragma once

#include "result/result.h"  // IWYU pragma: export
