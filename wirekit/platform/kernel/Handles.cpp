#include "wirekit/platform/kernel/Handles.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "wirekit/platform/kernel/detail/KernelObject.h"
#include "wirekit/platform/kernel/detail/LastError.h"
#include "wirekit/platform/kernel/detail/ThreadQueue.h"

namespace wirekit {
namespace detail {

namespace {

std::mutex g_reapMutex;
// Immortal on purpose: a thread may end while the process exits, after
// static destructors have run, and must still find somewhere to park.
std::vector<std::thread>& Graveyard() {
  static auto* threads = new std::vector<std::thread>();  // never freed: see above
  return *threads;
}

// Milliseconds left of a wait that began at `start`; -1 for no limit.
int Remaining(DWORD milliseconds, std::chrono::steady_clock::time_point start) {
  if (milliseconds == INFINITE) {
    return -1;
  }
  const auto spent =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  const long long left = static_cast<long long>(milliseconds) - spent;
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

KernelObject::KernelObject(bool manualReset, bool initiallySignalled) : m_manualReset(manualReset) {
  m_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // An object without its descriptor is never used (see Valid); errno is
  // left as the failure set it, for the caller to report.
  if (m_fd >= 0 && initiallySignalled) {
    Signal();
  }
}

KernelObject::~KernelObject() {
  if (m_fd >= 0) {
    ::close(m_fd);
  }
}

void KernelObject::Release() {
  if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete this;
  }
}

void KernelObject::Signal() {
  std::lock_guard lock(m_mutex);
  if (!m_signalled) {
    m_signalled = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_fd, &one, sizeof one);
  }
}

void KernelObject::Reset() {
  std::lock_guard lock(m_mutex);
  if (m_signalled) {
    m_signalled = false;
    std::uint64_t value = 0;
    [[maybe_unused]] ssize_t n = ::read(m_fd, &value, sizeof value);
    m_taken.notify_all();
  }
}

bool KernelObject::TryConsume() {
  std::lock_guard lock(m_mutex);
  if (!m_signalled) {
    return false;
  }
  if (!m_manualReset) {
    m_signalled = false;
    std::uint64_t value = 0;
    [[maybe_unused]] ssize_t n = ::read(m_fd, &value, sizeof value);
    m_taken.notify_all();
  }
  return true;
}

std::uint64_t KernelObject::Pokes() {
  std::lock_guard lock(m_mutex);
  return m_pokes;
}

void KernelObject::WaitWhileSignalled(std::uint64_t pokes, DWORD milliseconds) {
  std::unique_lock lock(m_mutex);
  const auto done = [&] { return !m_signalled || m_pokes != pokes; };
  if (milliseconds == INFINITE) {
    m_taken.wait(lock, done);
  } else {
    m_taken.wait_for(lock, std::chrono::milliseconds(milliseconds), done);
  }
}

void KernelObject::Poke() {
  std::lock_guard lock(m_mutex);
  ++m_pokes;
  m_taken.notify_all();
}

ThreadObject::~ThreadObject() {
  if (!m_thread.joinable()) {
    return;
  }
  if (m_thread.get_id() == std::this_thread::get_id()) {
    // The thread itself dropped the last reference on its way out.
    std::lock_guard lock(g_reapMutex);
    Graveyard().push_back(std::move(m_thread));
  } else {
    m_thread.join();
  }
}

std::atomic<int> g_finishing{0};

void BeginThreadEnd() { g_finishing.fetch_add(1); }
void EndThreadEnd() { g_finishing.fetch_sub(1); }

namespace {
// At exit, join what has parked in the graveyard, after giving threads that
// are in their last few instructions (signalled, not yet parked) a bounded
// moment to get there.
struct ReapAtExit {
  ~ReapAtExit() { JoinEndingThreads(); }
} g_reapAtExit;
}  // namespace

void JoinEndingThreads() {
  for (int i = 0; i < 1000 && g_finishing.load() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ReapFinishedThreads();
}

void ReapFinishedThreads() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(g_reapMutex);
    threads.swap(Graveyard());
  }
  for (std::thread& t : threads) {
    t.join();
  }
}

int WaitAny(KernelObject* const* objects, int count, DWORD milliseconds) {
  std::vector<pollfd> fds(static_cast<std::size_t>(count));
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    for (int i = 0; i < count; ++i) {
      if (objects[i]->TryConsume()) {
        return i;
      }
      fds[static_cast<std::size_t>(i)] = {objects[i]->Descriptor(), POLLIN, 0};
    }
    const int timeout = Remaining(milliseconds, start);
    if (timeout == 0 && milliseconds != INFINITE) {
      return -1;
    }
    if (ThreadQueue* queue = ThreadQueue::CurrentIfAny(); queue != nullptr) {
      queue->PushHeldOutput();  // a thread that waits holds nothing back meanwhile
    }
    const int r = ::poll(fds.data(), fds.size(), timeout);
    if (r < 0 && errno != EINTR) {
      return -1;
    }
    // Readiness is only a hint: another waiter may consume the signal first,
    // so the loop tries again and waits for what is left of the time.
  }
}

int WaitAnyServing(KernelObject* const* objects, int count, DWORD milliseconds) {
  ThreadQueue* queue = ThreadQueue::CurrentIfAny();
  if (queue == nullptr) {
    return WaitAny(objects, count, milliseconds);  // nothing can be sent to this thread
  }
  std::vector<int> fds(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    fds[static_cast<std::size_t>(i)] = objects[i]->Descriptor();
  }
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    for (int i = 0; i < count; ++i) {
      if (objects[i]->TryConsume()) {
        return i;
      }
    }
    const int timeout = Remaining(milliseconds, start);
    if (timeout == 0 && milliseconds != INFINITE) {
      return -1;
    }
    // Readiness is only a hint, as in WaitAny; the loop looks again.
    queue->BlockOnMany(fds.data(), count, timeout, EndOn::kNothing, false);
  }
}

}  // namespace detail

namespace {

// The objects of `count` open handles, each with a reference for the wait;
// false when one of them is not an open handle.
bool LookupAll(const HANDLE* handles, DWORD count, std::vector<detail::KernelRef>* refs,
               std::vector<detail::KernelObject*>* objects) {
  for (DWORD i = 0; i < count; ++i) {
    detail::KernelRef ref = detail::LookupHandle(handles[i]);
    if (!ref) {
      return false;
    }
    objects->push_back(ref.get());
    refs->push_back(std::move(ref));
  }
  return true;
}

}  // namespace

HANDLE CreateEvent(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCSTR) {
  auto* object = new detail::KernelObject(bManualReset != FALSE, bInitialState != FALSE);  // owned by the handle
  if (!object->Valid()) {
    // Without its descriptor no wait could ever end on it.
    const int error = errno;
    object->Release();
    detail::SetSocketError(detail::WsaErrorFromErrno(error));
    return nullptr;
  }
  return detail::NewHandle(object);
}

BOOL SetEvent(HANDLE hEvent) {
  detail::KernelRef object = detail::LookupHandle(hEvent);
  if (!object) {
    return FALSE;
  }
  object->Signal();
  return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
  detail::KernelRef object = detail::LookupHandle(hEvent);
  if (!object) {
    return FALSE;
  }
  object->Reset();
  return TRUE;
}

BOOL CloseHandle(HANDLE hObject) { return detail::CloseHandleEntry(hObject) ? TRUE : FALSE; }

HANDLE RetainHandle(HANDLE hObject) {
  detail::KernelRef object = detail::LookupHandle(hObject);
  if (!object) {
    return nullptr;
  }
  return detail::NewHandle(object.release());  // the look-up's reference becomes the new handle's
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
  if (nCount == 0 || lpHandles == nullptr || bWaitAll != FALSE) {
    return WAIT_FAILED;
  }
  std::vector<detail::KernelRef> refs;
  std::vector<detail::KernelObject*> objects;
  if (!LookupAll(lpHandles, nCount, &refs, &objects)) {
    return WAIT_FAILED;
  }
  const int r = detail::WaitAny(objects.data(), static_cast<int>(nCount), dwMilliseconds);
  return r < 0 ? WAIT_TIMEOUT : WAIT_OBJECT_0 + static_cast<DWORD>(r);
}

DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL bWaitAll, DWORD dwMilliseconds,
                                DWORD) {
  if (bWaitAll != FALSE || (nCount > 0 && pHandles == nullptr)) {
    return WAIT_FAILED;
  }
  std::vector<detail::KernelRef> refs;
  std::vector<detail::KernelObject*> objects;
  if (!LookupAll(pHandles, nCount, &refs, &objects)) {
    return WAIT_FAILED;
  }
  std::vector<int> fds;
  for (detail::KernelObject* object : objects) {
    fds.push_back(object->Descriptor());
  }
  detail::ThreadQueue& queue = detail::ThreadQueue::Current();
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    for (DWORD i = 0; i < nCount; ++i) {
      if (objects[i]->TryConsume()) {
        return WAIT_OBJECT_0 + i;
      }
    }
    const int timeout = detail::Remaining(dwMilliseconds, start);
    const int r = queue.BlockOnMany(fds.data(), static_cast<int>(fds.size()), timeout, detail::EndOn::kQuitOrAbort, true);
    if (r == -2 || r == -3) {
      return WAIT_OBJECT_0 + nCount;
    }
    if (r == -1) {
      return WAIT_TIMEOUT;
    }
  }
}

BOOL GetExitCodeThread(HANDLE hThread, DWORD* lpExitCode) {
  detail::KernelRef ref = detail::LookupHandle(hThread);
  auto* object = dynamic_cast<detail::ThreadObject*>(ref.get());
  if (object == nullptr || lpExitCode == nullptr) {
    return FALSE;
  }
  *lpExitCode = object->m_exitCode.load();
  return TRUE;
}

}  // namespace wirekit
