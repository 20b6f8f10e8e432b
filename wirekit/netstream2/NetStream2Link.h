// Internal: the state that an event-stream worker shares with its owner.
//
// The worker object deletes itself on its own thread, so whatever the owner
// may still touch while the worker ends lives here, held by shared_ptr on
// both sides:
//   - the callback gate: the owner's pointer and the lock under which every
//     callback runs, so that once Detach has returned no callback starts and
//     none is still running;
//   - the run-loop book: Run requests, Stop requests and ended loops are
//     counted, so that a Stop ends the loop it was meant for (never on a
//     stale signal), returns at once when no loop is pending, and is not lost
//     when it comes before the loop has begun;
//   - the end of the worker: pauses are cut short and loops end once the
//     owner tears the worker down.
//
// Distinct objects: safe. Shared objects: safe (every member may be called
// from the owner's and the worker's thread).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "wirekit/platform/Types.h"

namespace wirekit {
class CNetStream2;
}

namespace wirekit::detail {

class NetStream2Link {
 public:
  NetStream2Link() = default;
  NetStream2Link(const NetStream2Link&) = delete;
  NetStream2Link& operator=(const NetStream2Link&) = delete;

  // --- callback gate ------------------------------------------------------
  void Attach(CNetStream2* pStream);
  // After Detach returns no callback runs, and none is running (unless
  // Detach was called from inside a callback, on the worker thread).
  void Detach();
  // Runs `call(stream)` under the gate; false when detached or ending.
  template <class Call>
  bool Deliver(Call&& call) {
    std::lock_guard lock(m_callbackMutex);
    if (m_pStream == nullptr || m_closing.load(std::memory_order_acquire)) {
      return false;
    }
    call(*m_pStream);
    return true;
  }

  // --- run loop, owner side -------------------------------------------------
  // Counts one run request and posts it to the worker; false when the
  // worker's thread has ended.
  bool PostRun(DWORD dwThreadID, UINT message, int nInterval);
  // Asks the oldest unstopped loop to end. With `wait`, returns once that
  // loop has ended (or the worker has). Returns at once when every run
  // request has been stopped already.
  void Stop(bool wait);

  // --- run loop, worker side ------------------------------------------------
  // The number of the loop that starts now (1 for the first request).
  std::uint64_t BeginLoop();
  bool KeepLooping(std::uint64_t loop);
  // Waits `milliseconds` (a pause of 0 yields), less when the worker ends.
  void Pause(DWORD milliseconds);
  void EndLoop(std::uint64_t loop);

  // --- worker life ----------------------------------------------------------
  // The owner is ending the worker: every loop ends after its current pass,
  // and no callback starts any more (one that runs is waited for by Detach).
  void BeginEnding();
  void SetStarted(bool started) { m_started = started; }
  bool Started() const { return m_started; }
  // The worker's teardown: Stop waiters return.
  void WorkerEnded();

 private:
  std::recursive_mutex m_callbackMutex;  // recursive: Destroy may come from inside a callback
  CNetStream2* m_pStream = nullptr;      // guarded by m_callbackMutex
  // Set before the worker's blocking calls are made to fail, so that the
  // worker, freed from one, cannot begin the next callback before Detach.
  std::atomic<bool> m_closing{false};

  std::mutex m_stateMutex;
  std::condition_variable m_stateChanged;
  std::uint64_t m_runsPosted = 0;    // guarded by m_stateMutex, and the rest below
  std::uint64_t m_runsStarted = 0;
  std::uint64_t m_stopsAsked = 0;
  std::uint64_t m_loopsEnded = 0;
  bool m_ending = false;
  bool m_workerEnded = false;

  // Written by the worker before it signals start-up, read after the wait.
  std::atomic<bool> m_started{false};
};

}  // namespace wirekit::detail
