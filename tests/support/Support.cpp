#include "support/Support.h"

#include <dirent.h>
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
      if (msg.hwnd != nullptr) {
        DispatchMessage(&msg);
      }
    }
    if (done()) {
      break;
    }
    // Short waits keep the check of `done` (which may depend on other
    // threads) timely without spinning.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    queue.Wait(static_cast<int>(std::min<long long>(left, 20)));
  }
  return true;
}

bool SendAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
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
  return count - 3;  // ".", ".." and the directory's own descriptor
}

namespace {
std::chrono::microseconds Clock(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::microseconds(ts.tv_nsec / 1000);
}
}  // namespace

std::chrono::microseconds ThreadCpuTime() { return Clock(CLOCK_THREAD_CPUTIME_ID); }

std::chrono::microseconds ProcessCpuTime() { return Clock(CLOCK_PROCESS_CPUTIME_ID); }

}  // namespace wirekit::test
