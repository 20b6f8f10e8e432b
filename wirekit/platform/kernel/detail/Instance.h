// Internal: the library's module record (its instance handle and whether
// it is registered), set by the library's load and unload steps.
#pragma once

#include "wirekit/platform/kernel/Types.h"

namespace wirekit::detail {

// Records the library as loaded; false when it could not be registered.
bool AttachModule();
void DetachModule();

}  // namespace wirekit::detail
