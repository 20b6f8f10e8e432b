// Internal: the objects behind event and thread handles.
//
// Each object has an eventfd that is readable while it is signalled, so a
// wait can poll it beside other descriptors (a thread's queue wake-up), and
// a mutex that makes the signal state and the data written before a signal
// visible to whoever consumes it.
//
// A HANDLE is a key into a process-wide table, not the object's address:
// each handle holds one reference, CloseHandle takes the key out of the
// table, and keys are never given out again. So a handle that was closed
// names nothing (a second CloseHandle, or a wait on it, fails) instead of
// freed memory or an object made later.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "wirekit/platform/kernel/Types.h"

namespace wirekit::detail {

class KernelObject {
 public:
  // Check Valid: the eventfd may not be had (no descriptor to spare).
  explicit KernelObject(bool manualReset, bool initiallySignalled);
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;
  virtual ~KernelObject();

  void AddRef() { m_refs.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference; deletes the object with the last one.
  void Release();

  void Signal();
  void Reset();
  // Takes the signal if it is there (an auto-reset object is reset by it).
  bool TryConsume();
  int Descriptor() const { return m_fd; }
  bool Valid() const { return m_fd >= 0; }

  // For a thread that keeps a state signalled for as long as it lasts and
  // must not signal again before the last signal was taken: waits while
  // the object stays signalled, at most `milliseconds`, ending early when
  // the signal is taken (a wait, Reset) or when Poke is called after
  // `pokes` was read from Pokes.
  std::uint64_t Pokes();
  void WaitWhileSignalled(std::uint64_t pokes, DWORD milliseconds);
  // Ends every WaitWhileSignalled in progress (the state it waits on has
  // changed some other way).
  void Poke();

 private:
  std::atomic<int> m_refs{1};
  const bool m_manualReset;
  int m_fd = -1;
  std::mutex m_mutex;
  std::condition_variable m_taken;  // the signal went, or a poke came
  std::uint64_t m_pokes = 0;
  bool m_signalled = false;
};

// A thread started by the layer; signalled once its thread has ended.
class ThreadObject final : public KernelObject {
 public:
  ThreadObject() : KernelObject(true, false) {}
  ~ThreadObject() override;

  std::thread m_thread;
  DWORD m_id = 0;
  std::atomic<DWORD> m_exitCode{STILL_ACTIVE};
  KernelObject m_resume{true, false};  // held closed while created suspended
};

struct ReleaseKernelObject {
  void operator()(KernelObject* object) const { object->Release(); }
};
// One reference to an object, released when the holder goes.
using KernelRef = std::unique_ptr<KernelObject, ReleaseKernelObject>;

// A new handle that holds one reference of `object` (the caller's, handed
// over); null when the table cannot grow (the reference is then released).
HANDLE NewHandle(KernelObject* object);
// The object of an open handle, with a reference of its own for the
// caller; null for a handle that is closed or was never given out.
KernelRef LookupHandle(HANDLE h);
// Takes the handle out of the table and drops its reference; false for a
// handle that is closed or was never given out.
bool CloseHandleEntry(HANDLE h);

// Threads whose last handle was released on the thread itself cannot be
// joined there; they are joined here, by the next thread start or at unload.
void ReapFinishedThreads();
// Gives threads in their last steps a bounded moment to park, then joins
// every parked one: for the end of a process, also one that leaves by _exit
// and so runs no static teardown.
void JoinEndingThreads();
// Brackets a layer thread's last steps (signal, release), so that the exit
// reaper can wait for threads that are about to park.
void BeginThreadEnd();
void EndThreadEnd();

// Waits for any of the objects; index, -1 on time-out. Runs no handler.
int WaitAny(KernelObject* const* objects, int count, DWORD milliseconds);
// The same, serving meanwhile the messages sent to the calling thread from
// other threads (see ServedWait.h).
int WaitAnyServing(KernelObject* const* objects, int count, DWORD milliseconds);

}  // namespace wirekit::detail
