// CNetStream: the handle of a record stream. One TCP connection moves
// records of one fixed size in one direction, from the end made with
// bSender nonzero to the end made with bSender zero; every record is
// answered by a 4-byte zero token before the next one leaves. Which end
// listens (CreateServer) and which end sends are separate choices.
//
// Ownership: a handle holds at most one worker (CNetStreamThread), which
// owns the connection and both record queues and deletes itself on its own
// thread when it is stopped; the handle only forgets its pointer. Every
// Create... stops the worker the handle holds first. Handles are not
// copyable.
//
// CreateServer and Destroy wait for the worker on the calling thread and
// serve meanwhile what other threads send to that thread's windows.
//
// Distinct objects: safe. Shared objects: Send, Receive, GetState,
// GetUnansweredCount, GetStartError and GetLocalPort are safe from any
// number of threads at once;
// CreateClient, CreateServer, Destroy and the destructor must not run at
// the same time as any other call on the same handle.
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

class CNetStreamThread;

// What the worker of a handle is doing. Nothing on the wire marks the end
// of a transfer; PeerClosed says that the peer closed or reset the
// connection (or its host is gone): no record moves any more. Records
// received before that stay queued for Receive.
enum class NetStreamState {
  kEmpty,       // the handle has no worker
  kStarting,    // the worker has its settings and has not acted on them yet
  kListening,   // a server waits for its one peer
  kConnecting,  // a client is inside its connect
  kConnected,   // the connection exists; records move as the roles say
  kIdle,        // nothing was opened, or opening failed; nothing more happens
  kPeerClosed,  // the connection existed and the peer has ended it
};

class WIREKIT_API CNetStream {
 public:
  CNetStream();
  CNetStream(const CNetStream&) = delete;
  CNetStream& operator=(const CNetStream&) = delete;
  virtual ~CNetStream();

  // Starts a worker that connects to strHost:nPort (an IPv4 or IPv6
  // address, or a name whose addresses are tried in the resolver's order;
  // a negative port opens nothing). 1 once the worker is told to connect; the connection's
  // outcome is not reported here. 0 when no worker could be started (the
  // last socket error says why; WSAEMFILE: out of descriptors) or for
  // nRecordSize below 1 or nPort above 65535 (the handle is then empty).
  int CreateClient(CString strHost, int nPort, int nRecordSize, int bSender);
  // Starts a worker that listens on nPort and accepts one peer. Waits up to
  // nTimeout milliseconds (unsigned: -1 no limit, 0 no wait) for that peer:
  // 1 when it was accepted in time. On 0 the worker goes on listening and a
  // late peer is still served, except when the listening socket could not
  // be opened (negative port, port in use), which ends the wait at once.
  // Also 0, with no worker, for nRecordSize below 1 or nPort above 65535.
  int CreateServer(int nPort, int nRecordSize, int nTimeout, int bSender);
  // Queues one record: the first nLength bytes of pData, zero-padded to the
  // record size. Never waits for the network. 0 on the receiving end, with
  // no worker, or for nLength negative or above the record size.
  int Send(const void* pData, int nLength);
  // Copies the oldest received record whole into pBuffer and returns the
  // record size; 0 when none is waiting, with no worker, or when nSize is
  // below the record size (the record stays queued). Never blocks.
  int Receive(void* pBuffer, int nSize);
  // Stops the worker, which closes its sockets and discards every queued
  // record. Returns promptly whatever the worker was doing.
  void Destroy();

  // Records accepted by Send that no token has answered yet: those queued
  // and the one on its way. 0 for a handle with no worker. A record whose
  // send failed stays counted, as it is never answered.
  int GetUnansweredCount() const;
  NetStreamState GetState() const;
  // Once the state is Idle: the socket error that ended the start
  // (WSAECONNREFUSED, WSAETIMEDOUT, WSAEADDRINUSE, WSAEINVAL for a name that
  // does not resolve or a negative port, ...); 0 before that, after a
  // start that succeeded, and for a handle with no worker.
  int GetStartError() const;
  // The local port that the server listens (or listened) on, once it has
  // begun listening; useful after CreateServer with port 0. 0 before that,
  // for a client, and for a handle with no worker.
  int GetLocalPort() const;

  // The bound of a client's connect, in milliseconds (INFINITE: the
  // system's, about two minutes); kDefaultConnectTimeout until set. Taken by
  // every later CreateClient. A connect that runs out leaves the state Idle
  // with the start error WSAETIMEDOUT.
  void SetConnectTimeout(DWORD dwMilliseconds) { m_dwConnectTimeout = dwMilliseconds; }

  // The one local address a server listens on, for every later
  // CreateServer: "127.0.0.1" or "::1" to serve this host only, an
  // interface's address to serve one network (an IPv4 or IPv6 address, or a
  // name for its first address). Empty (the default): every address, IPv6
  // and IPv4. The wire carries no authentication, so a stream that only a
  // local peer needs is best bound to the loopback.
  void SetBindAddress(CString strAddress) { m_strBindAddress = std::move(strAddress); }
  // Opt in, for every later Create...: how soon a peer that has gone silent
  // is given up (see LIVENESS and LivenessWithin). The state then becomes
  // PeerClosed, as after the peer's reset, so that a sender waiting for an
  // answer to its records learns that none will come. Off unless set.
  void SetLiveness(const LIVENESS& liveness) { m_liveness = liveness; }

  // TLS for every later CreateClient and CreateServer (TlsSettings.h); the
  // files are read here. FALSE when they cannot be used (WSAETLSFAILED,
  // GetTlsError says why) or the build has no TLS (WSAEPROTONOSUPPORT).
  // A client whose handshake fails ends Idle with the start error
  // WSAETLSFAILED; a server drops a connection whose handshake fails and
  // goes on listening for its one peer, which counts as accepted only once
  // its handshake has ended. ClearTls makes later streams plain again.
  BOOL SetTls(const TlsSettings& settings);
  void ClearTls();
  // Why the last TLS failure of this handle (or its worker) happened, in
  // words; empty while none did.
  CString GetTlsError() const;

 private:
  // Stops the worker held; starts a new one when the settings are in range.
  bool Restart(int nPort, int nRecordSize);
  CNetStreamThread* m_pThread = nullptr;  // not owned: the worker deletes itself
  DWORD m_dwConnectTimeout = kDefaultConnectTimeout;
  CString m_strBindAddress;
  LIVENESS m_liveness{};
  std::shared_ptr<const detail::TlsConfig> m_pTls;  // null: plain
  CString m_strTlsError;  // a failure of SetTls
};

}  // namespace wirekit
