// CNetStreamListenSocket: the listening socket of a record-stream server.
// It hands every incoming connection to the worker that made it.
//
// Ownership: owned by its CNetStreamThread, which makes, uses and releases
// it on the worker thread; m_pOwner is not owned.
//
// Distinct objects: safe. Shared objects: unsafe (worker thread only).
#pragma once

#include "wirekit/platform/socket/AsyncSocket.h"

namespace wirekit {

class CNetStreamThread;

class CNetStreamListenSocket : public CSocket {
 public:
  explicit CNetStreamListenSocket(CNetStreamThread* pOwner) : m_pOwner(pOwner) {}

  // The error code is ignored: the worker's accept finds out for itself.
  void OnAccept(int nErrorCode) override;

  CNetStreamThread* m_pOwner;
};

}  // namespace wirekit
