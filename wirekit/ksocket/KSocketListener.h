// CKSocketListener: a blocking TCP listening socket whose watcher signals
// an application's event while a connection is waiting. It listens on
// every local address, IPv6 and IPv4 on one socket (IPv4 alone where the
// system has no IPv6), unless SetBindAddress names one.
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

#include <utility>

#include "wirekit/Export.h"
#include "wirekit/ksocket/KSocketBase.h"
#include "wirekit/platform/kernel/String.h"
#include "wirekit/platform/kernel/Types.h"
#include "wirekit/platform/socket/WinSock.h"

namespace wirekit {

class WIREKIT_API CKSocketListener : public CKSocketBase {
 public:
  CKSocketListener() = default;
  ~CKSocketListener() override;

  // Listens on every local address (or the bind address) at the low 16
  // bits of nPort (0: a port of the system's choice) with a backlog of 5,
  // then starts the watcher. Begins with Destroy, so it may be repeated. 1
  // listening, 0 failed (the listener is then idle; the last socket error
  // says why).
  int Create(int nPort, HANDLE hEvent);

  // The one local address to listen on, for the next Create: "127.0.0.1"
  // or "::1" to serve this host only, an interface's address to serve one
  // network (an IPv4 or IPv6 address, or a name for its first address).
  // Empty (the default): every address. The wire carries no
  // authentication, so a listener that only local peers need is best
  // bound to the loopback.
  void SetBindAddress(CString strAddress) { m_strBindAddress = std::move(strAddress); }
  // Opt in: how soon a silent peer of an accepted connection is given up
  // (see LIVENESS); the streams accepted from the next Create hold it
  // unless they set their own. Off unless set.
  void SetLiveness(const LIVENESS& liveness) { m_liveness = liveness; }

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

  CString m_strBindAddress;
  LIVENESS m_liveness{};
  std::atomic<bool> m_bStopping{false};
  std::mutex m_changeMutex;
  std::condition_variable m_changed;
  std::uint64_t m_nChanges = 0;  // under m_changeMutex
};

}  // namespace wirekit
