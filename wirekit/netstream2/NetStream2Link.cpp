#include "wirekit/netstream2/NetStream2Link.h"

#include <chrono>
#include <thread>

#include "wirekit/platform/Thread.h"

namespace wirekit::detail {

void NetStream2Link::Attach(CNetStream2* pStream) {
  std::lock_guard lock(m_callbackMutex);
  m_pStream = pStream;
}

void NetStream2Link::Detach() {
  // Taking the gate waits for a callback that is running on the worker.
  std::lock_guard lock(m_callbackMutex);
  m_pStream = nullptr;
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
  if (!wait) {
    return;
  }
  m_stateChanged.wait(lock, [&] { return m_loopsEnded >= target || m_workerEnded; });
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

void NetStream2Link::Pause(DWORD milliseconds) {
  if (milliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  std::unique_lock lock(m_stateMutex);
  m_stateChanged.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return m_ending; });
}

void NetStream2Link::EndLoop(std::uint64_t loop) {
  {
    std::lock_guard lock(m_stateMutex);
    if (loop > m_loopsEnded) {
      m_loopsEnded = loop;
    }
  }
  m_stateChanged.notify_all();
}

void NetStream2Link::BeginEnding() {
  m_closing.store(true, std::memory_order_release);
  {
    std::lock_guard lock(m_stateMutex);
    m_ending = true;
  }
  m_stateChanged.notify_all();
}

void NetStream2Link::WorkerEnded() {
  {
    std::lock_guard lock(m_stateMutex);
    m_workerEnded = true;
    m_ending = true;
  }
  m_stateChanged.notify_all();
}

}  // namespace wirekit::detail
