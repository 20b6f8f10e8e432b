/*
 * Turns a wait on a socket into one WaitEnd by looping over the thread queue's wait, with the last
 * error set for each end but readiness.
 */
#include "wirekit/platform/socket/detail/BlockingWait.h"

#include <poll.h>

#include "wirekit/platform/kernel/detail/ThreadQueue.h"
#include "wirekit/platform/socket/WinSock.h"

namespace wirekit::detail {

namespace {
// How often a blocking wait without a wake descriptor (none could be
// made) looks at the closed mark.
constexpr int kFallbackPollMs = 50;
}  // namespace

WaitEnd BlockOnSocket(SocketEntry& entry, short pollEvents, DWORD limitMs) {
  ThreadQueue& queue = ThreadQueue::Current();
  const WaitLimit limit(limitMs);
  const int wake = entry.WakeFd();
  const int fds[2] = {entry.Fd(), wake};
  const short events[2] = {pollEvents, POLLIN};
  const int count = wake >= 0 ? 2 : 1;
  for (;;) {
    // Tested before the limit, so a handle closed as time runs out gives kClosed, not kTimedOut.
    if (entry.Closed()) {
      WSASetLastError(WSAEINTR);
      return WaitEnd::kClosed;
    }
    if (limit.Passed()) {
      WSASetLastError(WSAETIMEDOUT);
      return WaitEnd::kTimedOut;
    }
    // Without a wake descriptor, the 50 ms cap brings the loop back to the closed mark.
    const int timeout = limit.LeftMs(wake >= 0 ? -1 : kFallbackPollMs);
    const int r = queue.BlockOnManyEvents(fds, events, count, timeout, EndOn::kAbort, false);
    if (r == 0 && !entry.Closed()) {
      return WaitEnd::kReady;
    }
    // Result 0 is the socket, ready but closed meanwhile; 1 is the wake descriptor.
    if (r == 0 || r == 1) {
      WSASetLastError(WSAEINTR);
      return WaitEnd::kClosed;
    }
    if (r == -2) {
      WSASetLastError(WSAEINTR);
      return WaitEnd::kQuit;
    }
    // On -1 the loop goes round, and the tests at its top decide.
    if (r != -1) {
      WSASetLastError(WSAEINVAL);
      return WaitEnd::kFailed;
    }
  }
}

DWORD LimitLeft(const WaitLimit& limit) {
  const int left = limit.LeftMs();
  // Negative means no limit; 0 stays 0, a limit used up.
  return left < 0 ? INFINITE : static_cast<DWORD>(left);
}

}  // namespace wirekit::detail
