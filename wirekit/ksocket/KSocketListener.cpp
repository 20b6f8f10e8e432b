#include "wirekit/ksocket/KSocketListener.h"

#include "wirekit/platform/Handles.h"
#include "wirekit/platform/Thread.h"
#include "wirekit/platform/WinSock.h"

namespace wirekit {

namespace {
constexpr int kBacklog = 5;
}  // namespace

CKSocketListener::~CKSocketListener() { CKSocketListener::Destroy(); }

int CKSocketListener::Create(int nPort, HANDLE hEvent) {
  Destroy();
  const SOCKET s = ::wirekit::socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) {
    return 0;
  }
  m_hSocket = s;
  m_hEvent = hEvent;

  SOCKADDR_IN addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = ::wirekit::htons(static_cast<std::uint16_t>(nPort));
  addr.sin_addr.s_addr = INADDR_ANY;
  if (::wirekit::bind(s, reinterpret_cast<const SOCKADDR*>(&addr), sizeof addr) == SOCKET_ERROR ||
      ::wirekit::listen(s, kBacklog) == SOCKET_ERROR || CreateThread() == 0) {
    // Keep the cause (an address in use, say) for the caller past the close.
    const int error = WSAGetLastError();
    Destroy();
    WSASetLastError(error);
    return 0;
  }
  return 1;
}

void CKSocketListener::Destroy() {
  CKSocketBase::Destroy();
  m_hEvent = nullptr;
}

int CKSocketListener::ThreadRun() {
  if (_CheckAccept() == 0) {
    return 0;
  }
  if (m_hEvent != nullptr) {
    ::wirekit::SetEvent(m_hEvent);
  }
  ::wirekit::Sleep(0);
  return 1;
}

}  // namespace wirekit
