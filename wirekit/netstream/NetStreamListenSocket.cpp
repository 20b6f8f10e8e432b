/*
 * Relays accept notices to the owning worker.
 */
#include "wirekit/netstream/NetStreamListenSocket.h"

#include "wirekit/netstream/NetStreamThread.h"

namespace wirekit {

// Last statement: a successful plain accept destroys this socket inside the call.
void CNetStreamListenSocket::OnAccept(int) { m_pOwner->OnSocketAccept(); }

}  // namespace wirekit
