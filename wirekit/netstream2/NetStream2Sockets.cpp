#include "wirekit/netstream2/NetStream2Sockets.h"

#include <new>

#include "wirekit/netstream2/NetStreamThread2.h"
#include "wirekit/platform/kernel/Thread.h"
#include "wirekit/platform/socket/WinSock.h"

namespace wirekit {

CNetStream2ListenSocket::CNetStream2ListenSocket(DWORD dwThreadID) : m_dwThreadID(dwThreadID) {}

void CNetStream2ListenSocket::OnAccept(int nErrorCode) {
  PostThreadMessage(m_dwThreadID, WM_NETSTREAM2_ACCEPT, 0, 0);
  CSocket::OnAccept(nErrorCode);
}

bool CNetStream2ListenSocket::ConnectionWaiting() const {
  // A zero-time select: an accept request that finds the backlog empty (a
  // notice repeated before the request for it ran) must not block the worker.
  fd_set readable;
  FdSetZero(&readable);
  FdSetAdd(m_hSocket, &readable);
  const TIMEVAL now{0, 0};
  return select(0, &readable, nullptr, nullptr, &now) > 0 && FdSetHas(m_hSocket, &readable);
}

CNetStream2DataSocket::CNetStream2DataSocket(CNetStreamThread2* pOwner, DWORD dwRecordSize)
    : m_nRecordSize(dwRecordSize), m_pOwner(pOwner) {}

void CNetStream2DataSocket::OnReceive(int) {
  if (m_bFinished) {
    return;
  }
  if (!m_buffer) {
    // Not zero-filled: a receive writes what it reports, and only that is
    // handed on (so the pages of a large record are touched only as bytes come).
    m_buffer.reset(new (std::nothrow) BYTE[m_nRecordSize]);
    if (!m_buffer) {
      // No room for a record: the connection cannot be served, and ends as
      // a failed receive does.
      m_bFinished = true;
      BYTE none = 0;
      m_pOwner->OnSocketReceive(this, &none, SOCKET_ERROR);
      return;
    }
  }
  const int count = Receive(m_buffer.get(), static_cast<int>(m_nRecordSize));
  if (count <= 0) {
    // The end of the connection is told once; what follows is silence.
    m_bFinished = true;
  }
  // Last: after an end the worker releases this socket.
  m_pOwner->OnSocketReceive(this, m_buffer.get(), count);
}

void CNetStream2DataSocket::OnClose(int nErrorCode) { OnReceive(nErrorCode); }

// Last statement: a failed one is released by the worker.
void CNetStream2DataSocket::OnConnect(int nErrorCode) { m_pOwner->OnSocketConnect(this, nErrorCode); }

int CNetStream2DataSocket::SendRecord(const void* pData) {
  const int length = static_cast<int>(m_nRecordSize);
  return Send(pData, length, 0) == length ? 1 : 0;
}

}  // namespace wirekit
