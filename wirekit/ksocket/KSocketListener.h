// CKSocketListener: a blocking IPv4 TCP listening socket whose watcher
// signals an application's event while a connection is waiting.
//
// A waiting connection stays readable until it is accepted (by
// CKSocketStream::Create with this listener), so while nobody accepts it the
// watcher signals the event pass after pass, yielding once per pass; once it
// has been taken the watcher waits again and costs nothing.
//
// Ownership: the listener owns its socket and watcher (see CKSocketBase).
// The event is the application's: the listener never resets or closes it,
// and the application keeps it alive until Destroy has returned.
//
// Distinct objects: safe. Shared objects: Create and Destroy belong to the
// owning thread; GetSocket may be read by any thread.
#pragma once

#include "wirekit/Export.h"
#include "wirekit/ksocket/KSocketBase.h"
#include "wirekit/platform/Types.h"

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
  // Waits for a connection, signals the event, yields once. 0 (the watcher
  // ends) when the socket is gone or the wait failed.
  int ThreadRun() override;

  HANDLE m_hEvent = nullptr;
};

}  // namespace wirekit
