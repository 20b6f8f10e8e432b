#include "wirekit/platform/kernel/detail/ServedWait.h"

#include <algorithm>
#include <chrono>

#include "wirekit/platform/kernel/detail/KernelObject.h"

namespace wirekit::detail {

namespace {

// How long one round of a wait lasts when its signal has no descriptor (the
// system gave none): the signal's flag is looked at that often.
constexpr DWORD kNoDescriptorRoundMs = 10;

DWORD Left(DWORD milliseconds, std::chrono::steady_clock::time_point start) {
  if (milliseconds == INFINITE) {
    return INFINITE;
  }
  const auto spent =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return spent >= static_cast<long long>(milliseconds) ? 0 : milliseconds - static_cast<DWORD>(spent);
}

}  // namespace

DWORD WaitServing(HANDLE hHandle, DWORD dwMilliseconds) {
  KernelRef object = LookupHandle(hHandle);
  if (!object) {
    return WAIT_FAILED;
  }
  KernelObject* objects[1] = {object.get()};
  return WaitAnyServing(objects, 1, dwMilliseconds) == 0 ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

bool ServedCondition::WaitFor(std::unique_lock<std::mutex>& lock, DWORD milliseconds,
                              const std::function<bool()>& ready) {
  const auto start = std::chrono::steady_clock::now();
  while (!ready()) {
    DWORD left = Left(milliseconds, start);
    if (left == 0) {
      return false;
    }
    // A signal of this wait's own: a wait nested in a handler that this one
    // serves must not take the signal meant for it.
    KernelObject signal(false, false);
    if (signal.Descriptor() < 0) {
      left = std::min(left, kNoDescriptorRoundMs);
    }
    {
      std::lock_guard guard(m_mutex);
      m_waiters.push_back(&signal);
    }
    lock.unlock();
    KernelObject* objects[1] = {&signal};
    WaitAnyServing(objects, 1, left);
    lock.lock();
    std::lock_guard guard(m_mutex);
    m_waiters.erase(std::find(m_waiters.begin(), m_waiters.end(), &signal));
  }
  return true;
}

void ServedCondition::NotifyAll() {
  // Under the lock: a waiter takes its signal out under it too, before the
  // signal goes.
  std::lock_guard guard(m_mutex);
  for (KernelObject* signal : m_waiters) {
    signal->Signal();
  }
}

}  // namespace wirekit::detail
