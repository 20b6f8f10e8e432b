// CNetStream2: an event-driven record stream, the abstract base of an
// application's own stream class.
//
// One TCP connection, as a server (listen and accept; every later accept
// becomes the current connection) or as a client (connect). Records are raw
// blocks of the size given to Create, with nothing else on the wire. A
// worker thread of the object's own (CNetStreamThread2) owns the connection
// and calls the derived class back on that thread, one call at a time:
// OnReceive with whatever one receive returned (at most one record size; 0
// when the peer has closed, -1 when the receive failed, each told once,
// after which that connection is released and a server goes on listening),
// OnRun on every pass of the periodic loop between Run and Stop, OnCommand
// for routed commands 1..100, and OnMsgUser1/OnMsgUser2 for the thread
// messages WM_NETSTREAM2_USER1/USER2 that the application posts itself with
// GetThreadID and PostThreadMessage.
//
// Ownership: the object holds at most one worker, which releases itself on
// its own thread; Create replaces it, Destroy and the destructor end it.
// Once Destroy has returned no callback runs any more, also when the worker
// was looping, connecting or sending. Destroy, the destructor and Stop wait
// for the worker on the calling thread, and serve meanwhile what other
// threads send to that thread's windows: a callback that writes a debug line
// to a control of this thread, or sends to one of its windows, finishes, and
// so does the wait. Destroy returns within about 2000 ms of a callback's
// end; a callback that simply runs long holds Destroy for as long as it runs,
// since returning while it still runs on the object would be worse. A
// derived class calls Destroy in its own destructor: by the time this base's
// destructor runs, a callback would find the derived part gone. Not
// copyable.
//
// Exceptions: no callback (OnReceive, OnCommand, OnRun, OnMsgUser1,
// OnMsgUser2) may throw. One that does ends the process at once
// (std::terminate, after a line on stderr that names the exception): the
// library neither carries it through its own loops nor swallows it.
//
// Distinct objects: safe. Shared objects: Create, Destroy and the
// destructor must not overlap any other call on the object; Send may be
// called from any thread (it is memory-safe while the worker replaces or
// releases the connection); Run, Stop and GetThreadID from any thread but
// not at the same time as Create or Destroy.
#pragma once

#include <memory>
#include <utility>

#include "wirekit/Export.h"
#include "wirekit/platform/kernel/String.h"
#include "wirekit/platform/kernel/Types.h"
#include "wirekit/platform/socket/TlsSettings.h"
#include "wirekit/platform/socket/WinSock.h"
#include "wirekit/platform/socket/detail/SocketNotifierFwd.h"

namespace wirekit {

class CNetStreamThread2;

// Thread messages an application may post to the worker (GetThreadID).
inline constexpr UINT WM_NETSTREAM2_CLOSE = WM_USER + 203;  // 0x4CB: close sockets, detach
inline constexpr UINT WM_NETSTREAM2_USER1 = WM_USER + 210;  // 0x4D2: OnMsgUser1(wParam, lParam)
inline constexpr UINT WM_NETSTREAM2_USER2 = WM_USER + 211;  // 0x4D3: OnMsgUser2(wParam, lParam)
inline constexpr UINT WM_NETSTREAM2_RUN = WM_USER + 250;    // 0x4FA: run loop, wParam = pause in ms

class WIREKIT_API CNetStream2 {
 public:
  CNetStream2();
  CNetStream2(const CNetStream2&) = delete;
  CNetStream2& operator=(const CNetStream2&) = delete;
  // Ends the worker as Destroy does (an override of Destroy is not run).
  virtual ~CNetStream2();

  // Callbacks, on the worker thread. pData is valid during the call only.
  virtual void OnReceive(BYTE* pData, int nLength) = 0;
  virtual void OnCommand(UINT nID) = 0;
  virtual void OnRun() = 0;

  // Posts a run request: OnRun, a pause of nInterval milliseconds (taken as
  // an unsigned count), repeated until a Stop is seen after a pause. A pause
  // of INFINITE (-1) lasts until the Stop, which ends it at once. While it
  // runs the worker delivers nothing else. Refused after the close request.
  virtual void Run(int nInterval);

  virtual void OnMsgUser1(UINT wParam, long lParam);
  virtual void OnMsgUser2(UINT wParam, long lParam);

  // Ends the worker (see the header comment); does nothing without one.
  virtual void Destroy();

  // Server: listens on nPort (every local address, IPv6 and IPv4, or the
  // bind address); 1 when a client was
  // accepted within dwTimeout ms (INFINITE: no limit, 0: no wait). After 0
  // the worker goes on listening unless the listen itself failed; a failed
  // accept (0 at once) fails only that accept. When the worker or its
  // sockets could not be made, 0 with the last socket error saying why
  // (WSAEMFILE: out of descriptors).
  int Create(int nPort, DWORD dwTimeout, DWORD dwRecordSize);
  // Client: connects to strHost (an IPv4 or IPv6 address, or a name whose
  // addresses are tried in the resolver's order); 1 when connected
  // within dwTimeout ms. After a time-out the attempt goes on, until the
  // connect time-out ends it (see SetConnectTimeout).
  // On 0 from either Create the calling thread's last socket error says
  // why: WSAETIMEDOUT when dwTimeout ran out, otherwise the error of the
  // failed listen or connect (WSAEADDRINUSE, WSAECONNREFUSED, WSAETIMEDOUT,
  // WSAEINVAL for a name that does not resolve, ...).
  int Create(CString strHost, int nPort, DWORD dwTimeout, DWORD dwRecordSize);

  // The bound of the connect attempt of every later client Create, in
  // milliseconds (INFINITE: the system's, about two minutes). Until it is
  // set, an attempt may last as long as the larger of Create's dwTimeout and
  // kDefaultConnectTimeout (kDefaultConnectTimeout when dwTimeout is
  // INFINITE), so that a late connection still serves a caller that
  // stopped waiting early.
  void SetConnectTimeout(DWORD dwMilliseconds);

  // The one local address a server listens on, for every later server
  // Create: "127.0.0.1" or "::1" to serve this host only, an interface's
  // address to serve one network (an IPv4 or IPv6 address, or a name for
  // its first address). Empty (the default): every address, IPv6 and IPv4.
  // The wire carries no authentication, so a stream that only local peers
  // need is best bound to the loopback.
  void SetBindAddress(CString strAddress) { m_strBindAddress = std::move(strAddress); }
  // Opt in, for every later Create: how soon a peer that has gone silent is
  // given up (see LIVENESS and LivenessWithin). OnReceive then gets -1, as
  // after the peer's reset. Off unless set.
  void SetLiveness(const LIVENESS& liveness) { m_liveness = liveness; }

  // The local port that the server listens on, once it has begun
  // listening (useful after Create with port 0 and dwTimeout 0); 0 before
  // that, for a client, and without a worker.
  int GetLocalPort() const;
  // The socket error of the worker's failed listen or connect
  // (WSAEADDRINUSE, WSAECONNREFUSED, WSAETIMEDOUT, ...), once it has
  // failed; 0 before that, after a success, and without a worker.
  int GetStartError() const;

  // TLS for every later Create (TlsSettings.h); the files are read here.
  // FALSE when they cannot be used (WSAETLSFAILED, GetTlsError says why)
  // or the build has no TLS (WSAEPROTONOSUPPORT). A server's connection
  // counts as accepted only once its handshake has ended; one that fails
  // it fails that accept (Create: 0 with WSAETLSFAILED) and the server goes
  // on listening. A client's failed handshake fails its Create the same way.
  BOOL SetTls(const TlsSettings& settings);
  void ClearTls();
  // Why the last TLS failure of this object (or its worker) happened, in
  // words; empty while none did.
  CString GetTlsError() const;

  // Ends the oldest running or requested loop and returns once it has ended;
  // returns at once when none is. Called from a callback it does not wait.
  void Stop();
  // The worker's thread id, 0 without a worker.
  DWORD GetThreadID() const;

 protected:
  // One record of the size given to Create on the current connection; 1
  // when all of it was handed over, else 0 (also without a connection).
  int Send(const void* pData);

  CNetStreamThread2* m_pThread = nullptr;

 private:
  // What a client's connect attempt may take, for a wait of dwTimeout.
  DWORD ConnectLimit(DWORD dwTimeout) const;

  void EndThread();
  // Ends the worker held (through the virtual Destroy); starts a new one
  // when the settings are in range.
  bool Restart(int nPort, DWORD dwRecordSize);

  DWORD m_dwConnectTimeout = 0;
  bool m_bConnectTimeoutSet = false;
  CString m_strBindAddress;
  LIVENESS m_liveness{};
  std::shared_ptr<const detail::TlsConfig> m_pTls;  // null: plain
  CString m_strTlsError;  // a failure of SetTls
};

}  // namespace wirekit
