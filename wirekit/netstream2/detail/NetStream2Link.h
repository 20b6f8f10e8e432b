// Internal: the state that an event-stream worker shares with its owner.
//
// The worker object deletes itself on its own thread, so whatever the owner
// may still touch while the worker ends lives here, held by shared_ptr on
// both sides:
//   - the callback gate: the owner's pointer and a count of the callbacks
//     that run, so that once Detach has returned no callback starts and
//     none is still running;
//   - the run-loop book: Run requests, Stop requests and ended loops are
//     counted, so that a Stop ends the loop it was meant for (never on a
//     stale signal), returns at once when no loop is pending, and is not lost
//     when it comes before the loop has begun;
//   - the end of the worker: pauses are cut short and loops end once the
//     owner tears the worker down.
// Every wait here serves the messages sent to the waiting thread (see
// ServedWait.h): a callback that sends to the owner while the owner waits
// for it in Detach or Stop finishes, and so does the wait.
//
// Distinct objects: safe. Shared objects: safe (every member may be called
// from the owner's and the worker's thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "wirekit/netstream2/NetStream2.h"
#include "wirekit/platform/kernel/Types.h"
#include "wirekit/platform/kernel/detail/Callback.h"
#include "wirekit/platform/kernel/detail/ServedWait.h"

namespace wirekit::detail {

class NetStream2Link {
 public:
  NetStream2Link() = default;
  NetStream2Link(const NetStream2Link&) = delete;
  NetStream2Link& operator=(const NetStream2Link&) = delete;

  // --- callback gate ------------------------------------------------------
  void Attach(CNetStream2* pStream);
  // After Detach returns no callback runs, and none is running (unless
  // Detach was called from inside a callback, on the worker thread). A
  // callback that runs long holds Detach for as long as it runs.
  void Detach();
  // Runs `call(stream)` through the gate; false when detached or ending.
  template <class Call>
  bool Deliver(Call&& call) {
    CNetStream2* stream = Enter();
    if (stream == nullptr) {
      return false;
    }
    struct Leaving {
      NetStream2Link* link;
      ~Leaving() { link->Leave(); }
    } leaving{this};
    RunCallback([&] { call(*stream); });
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
  // Waits `milliseconds` of loop `loop` (a pause of 0 yields), less when
  // the worker ends; a pause of INFINITE lasts until the loop is stopped.
  void Pause(std::uint64_t loop, DWORD milliseconds);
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
  // The owner's pointer, or null; counts one more callback that runs.
  CNetStream2* Enter();
  void Leave();

  std::mutex m_gateMutex;
  ServedCondition m_gateFree;
  CNetStream2* m_pStream = nullptr;  // guarded by m_gateMutex, and the two below
  int m_running = 0;                 // callbacks that run, nested ones included
  std::thread::id m_callbackThread;  // where they run (the worker)
  // Set before the worker's blocking calls are made to fail, so that the
  // worker, freed from one, cannot begin the next callback before Detach.
  std::atomic<bool> m_closing{false};

  std::mutex m_stateMutex;
  ServedCondition m_stateChanged;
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
