// Internal: the objects behind event and thread handles.
//
// Each object has an eventfd that is readable while it is signalled, so a
// wait can poll it beside other descriptors (a thread's queue wake-up), and
// a mutex that makes the signal state and the data written before a signal
// visible to whoever consumes it.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "wirekit/platform/Types.h"

namespace wirekit::detail {

class KernelObject {
 public:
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

  static KernelObject* FromHandle(HANDLE h) { return static_cast<KernelObject*>(h); }
  HANDLE AsHandle() { return static_cast<HANDLE>(this); }

 private:
  std::atomic<int> m_refs{1};
  const bool m_manualReset;
  int m_fd = -1;
  std::mutex m_mutex;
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

// Threads whose last handle was released on the thread itself cannot be
// joined there; they are joined here, by the next thread start or at unload.
void ReapFinishedThreads();
// Brackets a layer thread's last steps (signal, release), so that the exit
// reaper can wait for threads that are about to park.
void BeginThreadEnd();
void EndThreadEnd();

// Waits for any of the objects; index, -1 on time-out. Runs no handler.
int WaitAny(KernelObject* const* objects, int count, DWORD milliseconds);

}  // namespace wirekit::detail
