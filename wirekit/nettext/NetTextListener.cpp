#include "wirekit/nettext/NetTextListener.h"

#include "wirekit/platform/kernel/detail/Callback.h"

namespace wirekit {

namespace {
constexpr int kBacklog = 5;

bool IsPort(int nPort) { return nPort >= 0 && nPort <= 65535; }
}  // namespace

CNetTextListener::~CNetTextListener() = default;

int CNetTextListener::Create(int nPort, AcceptCallback pfnAccept, void* pUserData) {
  Close();
  // Stored before anything can fail, so that a failed Create still leaves
  // the caller's callback in place for a later OnAccept.
  m_pfnAccept = pfnAccept;
  m_pUserData = pUserData;
  if (!IsPort(nPort)) {
    WSASetLastError(WSAEINVAL);
    return 0;  // never cut down to some other port that happens to fit
  }
  if (!CSocket::Create(static_cast<UINT>(nPort), SOCK_STREAM, FD_ALL_EVENTS, m_strBindAddress)) {
    return 0;
  }
  if (listen(m_hSocket, kBacklog) == SOCKET_ERROR) {
    Close();
    return 0;
  }
  return 1;
}

void CNetTextListener::Destroy() { Close(); }

void CNetTextListener::OnAccept(int /*nErrorCode*/) {
  if (m_pfnAccept != nullptr) {
    // The result says nothing the listener acts on: a connection that the
    // callback leaves unaccepted simply stays waiting.
    (void)detail::RunCallback([&] { return m_pfnAccept(this, m_pUserData); });
  }
}

}  // namespace wirekit
