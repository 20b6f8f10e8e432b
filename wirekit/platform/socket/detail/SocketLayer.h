// Internal: the socket layer's per-thread start and the descriptor behind a
// handle.
//
// Distinct objects: safe. Shared objects: safe (every call is).
#pragma once

#include "wirekit/Export.h"
#include "wirekit/platform/socket/WinSock.h"

namespace wirekit::detail {

// The descriptor behind a handle, for tests and tools that set socket
// options; -1 for an unknown or closed handle.
WIREKIT_API int NativeDescriptor(SOCKET s);
// Per-thread start of the socket layer (clears the thread's last error);
// run at library load and by every thread that the layer starts.
void StartSocketLayerForThread();

}  // namespace wirekit::detail
