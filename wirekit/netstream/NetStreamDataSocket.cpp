#include "wirekit/netstream/NetStreamDataSocket.h"

#include "wirekit/netstream/NetStreamThread.h"

namespace wirekit {

void CNetStreamDataSocket::OnReceive(int) { m_pOwner->OnSocketReceive(); }

void CNetStreamDataSocket::OnSend(int) {}

void CNetStreamDataSocket::OnClose(int) { m_pOwner->OnSocketClose(); }

// Last statement: the worker may release this socket.
void CNetStreamDataSocket::OnConnect(int nErrorCode) { m_pOwner->OnSocketConnect(this, nErrorCode); }

}  // namespace wirekit
