/*
 * Implements the waits, port probe, socket write and process measurements that tests share. Both
 * waits poll a condition against a steady-clock deadline, which changes to the system time do not
 * move; one merely sleeps between checks, while the other also dispatches the calling thread's
 * messages. The remaining helpers are independent of each other and keep no state between calls.
 */
#include "support/Support.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "wirekit/platform/kernel/Thread.h"
#include "wirekit/platform/kernel/detail/ThreadQueue.h"

namespace wirekit::test {

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // zero limit, and it is tested once more after the last sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  detail::ThreadQueue& queue = detail::ThreadQueue::Current();
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return false;
    }
    MSG msg{};
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
      // Messages without a window are removed too but go nowhere, since there is no window
      // procedure to receive them.
      if (msg.hwnd != nullptr) {
        DispatchMessage(&msg);
      }
    }
    // A handler dispatched just now may have met the condition; checking here avoids a needless
    // wait on the queue.
    if (done()) {
      break;
    }
    // Short waits keep the check of `done` (which may depend on other
    // threads) timely without spinning.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // With 500 ms left this waits at most 20 ms, with 7 ms left at most 7. The time left is taken
    // from the start of the pass, before the dispatching.
    queue.Wait(static_cast<int>(std::min<long long>(left, 20)));
  }
  return true;
}

int FreePort() {
  // Probed on every address of both families, as the listeners that get
  // the port listen: a port free on 127.0.0.1 alone may be held by an IPv6
  // socket, and a dual-stack listener could not have it.
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd >= 0) {
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    socklen_t len = sizeof any;
    // The bind to port 0 makes the system choose; getsockname then overwrites the address with the
    // chosen port, in network byte order.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&any), &len) == 0;
    ::close(fd);
    if (bound) {
      return ntohs(any.sin6_port);
    }
  }
  // No IPv6 here: IPv4 alone.
  const int fd4 = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd4, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd4, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd4);
  return ntohs(addr.sin_port);
}

bool SendAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // Zero is treated like an error, because a loop that made no progress would not end.
    if (n <= 0) {
      return false;
    }
    // A send may take only part of the data: if 4 of 10 bytes go out, the next pass starts at the
    // fifth with 6 left.
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

int OpenDescriptorCount() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) {
      ++count;
    }
    ::closedir(dir);
  }
  // With only descriptors 0, 1 and 2 open before the call, the loop counts 6 entries and the
  // result is 3.
  return count - 3;  // ".", ".." and the directory's own descriptor
}

namespace {
std::chrono::microseconds Clock(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  // Nanoseconds below a full microsecond are dropped: 2 s and 1500999 ns give 2001500
  // microseconds.
  return std::chrono::seconds(ts.tv_sec) + std::chrono::microseconds(ts.tv_nsec / 1000);
}
}  // namespace

std::chrono::microseconds ThreadCpuTime() { return Clock(CLOCK_THREAD_CPUTIME_ID); }

std::chrono::microseconds ProcessCpuTime() { return Clock(CLOCK_PROCESS_CPUTIME_ID); }

}  // namespace wirekit::test
