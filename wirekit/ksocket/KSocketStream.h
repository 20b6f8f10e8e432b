// CKSocketStream: one connected blocking IPv4 TCP socket that moves blocks
// of one fixed size.
//
// The wire carries the caller's blocks back to back, unchanged, with no
// header: both ends must be created with the same block size. SendData and
// ReceiveData each move exactly one block, in pieces of at most 4096 bytes,
// straight between the caller's buffer and the socket. A block size of 0
// moves nothing and succeeds at once.
//
// The watcher of a stream never touches the socket; it sleeps on its own
// queue until Destroy posts the quit request, so an idle stream costs no
// processor time.
//
// Ownership: the stream owns its socket and watcher (see CKSocketBase).
// SendData to a peer that has gone fails with 0 (no SIGPIPE). Over TLS
// (SetTls), a Create returns once the handshake has ended: Create from a
// listener takes the listener's settings and runs the handshake within
// their handshake time-out, Create to a host runs it within the connect
// time-out and checks the server's certificate against the host as given;
// a failed one gives 0 with WSAETLSFAILED (GetTlsError says why). A ReceiveData
// or SendData blocked in another thread returns 0 once the stream is
// destroyed.
//
// Distinct objects: safe. Shared objects: Create and Destroy belong to the
// owning thread; one thread may send while another receives.
#pragma once

#include "wirekit/Export.h"
#include "wirekit/ksocket/KSocketBase.h"
#include "wirekit/platform/kernel/String.h"
#include "wirekit/platform/kernel/Types.h"
#include "wirekit/platform/socket/WinSock.h"

namespace wirekit {

class CKSocketListener;

class WIREKIT_API CKSocketStream : public CKSocketBase {
 public:
  CKSocketStream() = default;
  ~CKSocketStream() override;

  // A block size above 2147483647 (the most a transfer can count) is
  // refused by both Create members with 0 and WSAEINVAL, before anything
  // is made. A Create on a stream that still holds a connection closes it
  // (and ends its watcher) first.

  // Accepts one connection from the listener's socket, waiting until one
  // comes. 1 connected with a watcher, 0 failed.
  int Create(CKSocketListener* pListener, DWORD dwBlockSize);
  // Connects to a dotted IPv4 address or a host name (the first IPv4
  // address it resolves to). An unresolvable host gives 0 with the last
  // socket error WSAEINVAL and makes nothing; a failed connect gives 0 with
  // the connect's error kept as the last socket error (WSAETIMEDOUT when
  // the connect time-out ran out first).
  int Create(CString strHost, int nPort, DWORD dwBlockSize);
  // The bound of the connect made by Create(strHost, ...), in milliseconds
  // (INFINITE: the system's, about two minutes); kDefaultConnectTimeout
  // until set. Set before Create.
  void SetConnectTimeout(DWORD dwMilliseconds) { m_dwConnectTimeout = dwMilliseconds; }

  // One whole block of the block size. 1 done, 0 failed (no socket, a
  // block size above 2147483647, a failed call or, for ReceiveData, the
  // peer closing before the block was complete; the bytes that came are
  // then in pBuffer).
  int SendData(const void* pData);
  int ReceiveData(void* pBuffer);

  // The peer's dotted IPv4 address and, when pnPort is not null, its port
  // in host order. 0 (nothing written) when not connected.
  int GetPeerName(CString& strAddress, unsigned int* pnPort);

  void Destroy() override;

 protected:
  // Waits for the watcher's own queue, then returns 1: the loop then takes
  // the quit request, or drops whatever else was posted.
  int ThreadRun() override;

  DWORD m_dwBlockSize = 0;
  DWORD m_dwConnectTimeout = kDefaultConnectTimeout;

 private:
  // Keeps the thread's TLS failure reason when `error` is WSAETLSFAILED.
  void KeepTlsError(int error);
};

}  // namespace wirekit
