#include "wirekit/netstream2/detail/NetStream2Link.h"

#include <thread>

#include "wirekit/platform/kernel/Thread.h"

namespace wirekit::detail {

void NetStream2Link::Attach(CNetStream2* pStream) {
  std::lock_guard lock(m_gateMutex);
  m_pStream = pStream;
}

void NetStream2Link::Detach() {
  std::unique_lock lock(m_gateMutex);
  m_pStream = nullptr;
  // A callback that runs on the worker is waited for; one that called this
  // (Destroy from inside a callback) is not, since it is this very thread.
  const std::thread::id self = std::this_thread::get_id();
  m_gateFree.Wait(lock, [&] { return m_running == 0 || m_callbackThread == self; });
}

CNetStream2* NetStream2Link::Enter() {
  std::lock_guard lock(m_gateMutex);
  if (m_pStream == nullptr || m_closing.load(std::memory_order_acquire)) {
    return nullptr;
  }
  if (m_running++ == 0) {
    m_callbackThread = std::this_thread::get_id();
  }
  return m_pStream;
}

void NetStream2Link::Leave() {
  std::lock_guard lock(m_gateMutex);
  if (--m_running == 0) {
    m_callbackThread = std::thread::id();
    m_gateFree.NotifyAll();
  }
}

bool NetStream2Link::PostRun(DWORD dwThreadID, UINT message, int nInterval) {
  // Counted and posted under the lock, so the worker never begins a loop
  // that the count does not know of yet.
  std::lock_guard lock(m_stateMutex);
  ++m_runsPosted;
  if (!PostThreadMessage(dwThreadID, message, static_cast<WPARAM>(nInterval), 0)) {
    --m_runsPosted;
    return false;
  }
  return true;
}

void NetStream2Link::Stop(bool wait) {
  std::unique_lock lock(m_stateMutex);
  if (m_stopsAsked >= m_runsPosted) {
    return;  // no loop runs or waits to run
  }
  const std::uint64_t target = ++m_stopsAsked;
  m_stateChanged.NotifyAll();  // a pause without limit ends on it
  if (!wait) {
    return;
  }
  m_stateChanged.Wait(lock, [&] { return m_loopsEnded >= target || m_workerEnded; });
}

std::uint64_t NetStream2Link::BeginLoop() {
  std::lock_guard lock(m_stateMutex);
  ++m_runsStarted;
  // An application may post the run message itself; count it as requested.
  if (m_runsStarted > m_runsPosted) {
    m_runsPosted = m_runsStarted;
  }
  return m_runsStarted;
}

bool NetStream2Link::KeepLooping(std::uint64_t loop) {
  std::lock_guard lock(m_stateMutex);
  return !m_ending && m_stopsAsked < loop;
}

void NetStream2Link::Pause(std::uint64_t loop, DWORD milliseconds) {
  if (milliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  // A pause of INFINITE could never end by itself: the Stop meant for its
  // loop ends it. A finite pause runs out before the stop is seen.
  const bool untilStopped = milliseconds == INFINITE;
  std::unique_lock lock(m_stateMutex);
  m_stateChanged.WaitFor(lock, milliseconds,
                         [&] { return m_ending || (untilStopped && m_stopsAsked >= loop); });
}

void NetStream2Link::EndLoop(std::uint64_t loop) {
  {
    std::lock_guard lock(m_stateMutex);
    if (loop > m_loopsEnded) {
      m_loopsEnded = loop;
    }
    m_stateChanged.NotifyAll();
  }
}

void NetStream2Link::BeginEnding() {
  m_closing.store(true, std::memory_order_release);
  {
    std::lock_guard lock(m_stateMutex);
    m_ending = true;
    m_stateChanged.NotifyAll();
  }
}

void NetStream2Link::WorkerEnded() {
  {
    std::lock_guard lock(m_stateMutex);
    m_workerEnded = true;
    m_ending = true;
    m_stateChanged.NotifyAll();
  }
}

}  // namespace wirekit::detail
