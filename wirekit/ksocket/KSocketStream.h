// CKSocketStream: one connected blocking TCP socket (IPv4 or IPv6) that
// moves blocks of one fixed size.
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
  // Connects to an IPv4 or IPv6 address ("::1", "[::1]", "fe80::1%eth0")
  // or a host name, whose IPv6 and IPv4 addresses are tried in the
  // resolver's order until one answers. An unresolvable host gives 0 with
  // the last socket error WSAEINVAL and makes nothing; a failed connect
  // gives 0 with the (last) connect's error kept as the last socket error
  // (WSAETIMEDOUT when the connect time-out ran out first).
  int Create(CString strHost, int nPort, DWORD dwBlockSize);
  // The bound of the connect made by Create(strHost, ...), in milliseconds,
  // over all the addresses tried (INFINITE: the system's, about two minutes
  // each); kDefaultConnectTimeout until set. Set before Create.
  void SetConnectTimeout(DWORD dwMilliseconds) { m_dwConnectTimeout = dwMilliseconds; }
  // Opt in: how soon a peer that has gone silent is given up (see
  // LIVENESS); a SendData or ReceiveData then fails as after the peer's
  // reset (last error WSAETIMEDOUT). Set before Create; a stream accepted
  // without one holds its listener's. Off unless set.
  void SetLiveness(const LIVENESS& liveness) { m_liveness = liveness; }

  // One whole block of the block size. 1 done, 0 failed (no socket, a
  // block size above 2147483647, a failed call or, for ReceiveData, the
  // peer closing before the block was complete; the bytes that came are
  // then in pBuffer).
  int SendData(const void* pData);
  int ReceiveData(void* pBuffer);

  // The peer's dotted IPv4 address and, when pnPort is not null, its port
  // in host order. 0 (nothing written) when not connected, and for an IPv6
  // peer (GetPeerNameEx tells it); an IPv4 peer of a listener that serves
  // both families reads as plain IPv4.
  int GetPeerName(CString& strAddress, unsigned int* pnPort);
  // The same for either family: IPv4 as dotted text, IPv6 as its text
  // ("::1", "fe80::1%eth0").
  int GetPeerNameEx(CString& strAddress, unsigned int* pnPort);

  void Destroy() override;

 protected:
  // Waits for the watcher's own queue, then returns 1: the loop then takes
  // the quit request, or drops whatever else was posted.
  int ThreadRun() override;

  DWORD m_dwBlockSize = 0;
  DWORD m_dwConnectTimeout = kDefaultConnectTimeout;
  LIVENESS m_liveness{};

 private:
  // One connect attempt to `address` within `limitMs`; the socket stays in
  // m_hSocket when it succeeds. 0 or the attempt's socket error.
  int ConnectTo(const void* address, DWORD limitMs);
  // The liveness, when set, on the connected socket.
  bool KeepWatch(SOCKET s) const;
  // Keeps the thread's TLS failure reason when `error` is WSAETLSFAILED.
  void KeepTlsError(int error);
};

}  // namespace wirekit
