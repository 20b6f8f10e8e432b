// The wait of a blocking call of an event socket (CSocket): until the
// descriptor is ready, the handle is closed, the calling thread's worker is
// stopped, or a limit passes. Serves the messages sent to the thread's
// windows and runs no other handler. Internal to the platform layer.
//
// Distinct objects: safe. Shared objects: safe (any thread may wait).
#pragma once

#include "wirekit/platform/kernel/Types.h"
#include "wirekit/platform/socket/detail/SocketTable.h"

namespace wirekit::detail {

enum class WaitEnd { kReady, kClosed, kQuit, kFailed, kTimedOut };

// Waits until `entry`'s descriptor shows `pollEvents` or one of the ends
// above (INFINITE: no limit). Sets the last error unless kReady.
WaitEnd BlockOnSocket(SocketEntry& entry, short pollEvents, DWORD limitMs = INFINITE);

// What is left of `limit` as a limit of its own (INFINITE: none).
DWORD LimitLeft(const WaitLimit& limit);

}  // namespace wirekit::detail
