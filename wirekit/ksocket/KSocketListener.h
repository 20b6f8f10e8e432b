// CKSocketListener: a blocking IPv4 TCP listening socket whose watcher
// signals an application's event while a connection is waiting.
//
// A waiting connection stays readable until it is accepted (by
// CKSocketStream::Create with this listener), so while nobody accepts it the
// watcher signals the event again each time the last signal has been taken.
// In between it sleeps until the signal is taken, the connection is
// accepted (by a CKSocketStream), or the listener is destroyed, looking at
// the socket again at least once a second: a waiting connection costs no
// processor time, and neither does an idle listener.
//
// Ownership: the listener owns its socket and watcher (see CKSocketBase).
// The event is the application's: the listener never resets or closes it,
// and the application keeps it alive until Destroy has returned.
//
// Distinct objects: safe. Shared objects: Create and Destroy belong to the
// owning thread; GetSocket may be read by any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "wirekit/Export.h"
#include "wirekit/ksocket/KSocketBase.h"
#include "wirekit/platform/kernel/Types.h"

namespace wirekit {

class WIREKIT_API CKSocketListener : public CKSocketBase {
 public:
  CKSocketListener() = default;
  ~CKSocketListener() override;

  // Listens on every local address at the low 16 bits of nPort (0: a port
  // of the system's choice) with a backlog of 5, then starts the watcher.
  // Begins with Destroy, so it may be repeated. 1 listening, 0 failed (the
  // listener is then idle).
  int Create(int nPort, HANDLE hEvent);

  // The base Destroy, then forgets the event.
  void Destroy() override;

 protected:
  // Waits for a connection, signals the event, then waits until the signal
  // was taken or the state changed. 0 (the watcher ends) when the socket is
  // gone, the wait failed or the listener is being destroyed.
  int ThreadRun() override;

  HANDLE m_hEvent = nullptr;

 private:
  friend class CKSocketStream;

  // Ends the watcher's wait between two signals: a connection was taken,
  // or the listener is going.
  void WakeWatcher();
  // The watcher's wait after a signal (or, without an event, while a
  // connection waits).
  void WaitForChange();

  std::atomic<bool> m_bStopping{false};
  std::mutex m_changeMutex;
  std::condition_variable m_changed;
  std::uint64_t m_nChanges = 0;  // under m_changeMutex
};

}  // namespace wirekit
