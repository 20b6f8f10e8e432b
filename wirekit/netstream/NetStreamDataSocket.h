// CNetStreamDataSocket: the connection of a record stream to its peer. It
// hands every read notice and the close notice to the worker that made it;
// write notices are not needed, as every send blocks until it is done.
//
// Ownership: owned by its CNetStreamThread, which makes, uses and releases
// it on the worker thread; m_pOwner is not owned.
//
// Distinct objects: safe. Shared objects: unsafe (worker thread only).
#pragma once

#include "wirekit/platform/socket/AsyncSocket.h"

namespace wirekit {

class CNetStreamThread;

class CNetStreamDataSocket : public CSocket {
 public:
  explicit CNetStreamDataSocket(CNetStreamThread* pOwner) : m_pOwner(pOwner) {}

  // The error code is ignored: a broken connection comes as the close notice.
  void OnReceive(int nErrorCode) override;
  void OnSend(int nErrorCode) override;
  // The peer has closed or reset the connection, and every whole unit it
  // sent has been taken.
  void OnClose(int nErrorCode) override;
  // An accepted TLS connection's handshake has ended (0) or failed.
  void OnConnect(int nErrorCode) override;

  CNetStreamThread* m_pOwner;
};

}  // namespace wirekit
