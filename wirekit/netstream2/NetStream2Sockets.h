// The two sockets of an event-stream worker (CNetStreamThread2).
//
// CNetStream2ListenSocket: the server's listening socket; each accept
// notice becomes a WM_NETSTREAM2_ACCEPT request on the worker's queue, so the
// accept itself runs as an ordinary message, in order with the others.
// CNetStream2DataSocket: one connection. A read notice receives at most one
// record size with one receive call and hands exactly what came (a count of
// 0 or -1 included) to the worker; after a 0 or -1 it delivers nothing more,
// and the worker releases it. Its record buffer is made at the first read
// notice, so a connection that never sends costs no record of memory.
// The socket layer tells the end of a connection (the peer's close or reset,
// once every byte has been read) by a close notice instead of a read notice,
// so the close notice takes the same step: its receive returns the 0 or -1.
// SendRecord puts one whole record on the connection.
//
// Ownership: the worker makes, owns and releases both, on its own thread.
// Distinct objects: safe. Shared objects: unsafe, except SendRecord, which
// may run on another thread while the worker uses or closes the socket (a
// close makes it fail); the worker does not delete a socket while a send on
// it is in progress.
#pragma once

#include <memory>

#include "wirekit/platform/kernel/Types.h"
#include "wirekit/platform/socket/AsyncSocket.h"

namespace wirekit {

class CNetStreamThread2;

class CNetStream2ListenSocket : public CSocket {
 public:
  explicit CNetStream2ListenSocket(DWORD dwThreadID);

  void OnAccept(int nErrorCode) override;
  // True when a connection waits in the backlog, so an accept will not block.
  bool ConnectionWaiting() const;

  DWORD m_dwThreadID;
};

class CNetStream2DataSocket : public CSocket {
 public:
  CNetStream2DataSocket(CNetStreamThread2* pOwner, DWORD dwRecordSize);

  void OnReceive(int nErrorCode) override;
  void OnClose(int nErrorCode) override;
  // An accepted TLS connection's handshake has ended (0) or failed.
  void OnConnect(int nErrorCode) override;
  // 1 when the whole record of m_nRecordSize bytes was handed over, else 0.
  int SendRecord(const void* pData);

  DWORD m_nRecordSize;
  CNetStreamThread2* m_pOwner;
  // Sends in progress on other threads; guarded by the owner's send lock.
  int m_nSenders = 0;

 private:
  // One record's room, reused by every read notice: no notice can come while
  // the owner's callback still holds the bytes of the previous one.
  std::unique_ptr<BYTE[]> m_buffer;
  bool m_bFinished = false;  // a 0 or -1 has been delivered
};

}  // namespace wirekit
