// Internal: the library's own waits on a caller's thread (for a worker's
// start-up, its answer, the end of its loop or of its thread).
//
// Each of them serves, meanwhile, the messages that other threads send to
// the calling thread's windows. A worker's callback that talks to the
// waiting thread (a debug line to a control of that thread, a SendMessage
// to one of its windows) then finishes, and the wait for the worker can
// end; a plain wait would hold both threads for good. On a thread that never
// used its queue nothing can be sent to it, and these are plain waits.
//
// Distinct objects: safe. Shared objects: ServedCondition is safe from any
// thread, with the state it guards changed under the caller's own mutex.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "wirekit/platform/kernel/Types.h"

namespace wirekit::detail {

class KernelObject;

// As WaitForSingleObject, serving sent messages meanwhile.
DWORD WaitServing(HANDLE hHandle, DWORD dwMilliseconds);

// A condition variable whose waits serve sent messages. Whoever changes the
// state that a waiter looks at changes it under the waiter's mutex and then
// calls NotifyAll.
class ServedCondition {
 public:
  ServedCondition() = default;
  ServedCondition(const ServedCondition&) = delete;
  ServedCondition& operator=(const ServedCondition&) = delete;

  // With `lock` held: releases it while waiting, until `ready()` holds
  // (true) or `milliseconds` have passed (false; INFINITE: no limit).
  bool WaitFor(std::unique_lock<std::mutex>& lock, DWORD milliseconds, const std::function<bool()>& ready);
  bool Wait(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready) {
    return WaitFor(lock, INFINITE, ready);
  }
  void NotifyAll();

 private:
  std::mutex m_mutex;                    // guards m_waiters
  std::vector<KernelObject*> m_waiters;  // one signal per wait in progress
};

}  // namespace wirekit::detail
