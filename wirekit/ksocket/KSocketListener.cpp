#include "wirekit/ksocket/KSocketListener.h"

#include <chrono>

#include "wirekit/platform/kernel/Handles.h"
#include "wirekit/platform/kernel/Thread.h"
#include "wirekit/platform/kernel/detail/KernelObject.h"
#include "wirekit/platform/socket/WinSock.h"
#include "wirekit/platform/socket/detail/SocketLayer.h"
#include "wirekit/platform/socket/detail/StreamSocket.h"

namespace wirekit {

namespace {
constexpr int kBacklog = 5;
// The longest the watcher sleeps between two looks at a waiting connection.
constexpr DWORD kLookAgainMs = 1000;
}  // namespace

CKSocketListener::~CKSocketListener() { CKSocketListener::Destroy(); }

int CKSocketListener::Create(int nPort, HANDLE hEvent) {
  Destroy();
  // Made and bound in one step: every address of both families, unless
  // the application named one.
  const SOCKET s = detail::OpenStreamSocket(m_strBindAddress, static_cast<std::uint16_t>(nPort));
  if (s == INVALID_SOCKET) {
    return 0;
  }
  m_hSocket = s;
  m_hEvent = hEvent;
  if (m_pTls) {
    detail::SetSocketTls(s, m_pTls, nullptr);  // given to every accepted stream
  }

  // Set on the listening socket, the accepted connections inherit it.
  if ((m_liveness != LIVENESS{} && ::wirekit::setsockopt(s, SOL_SOCKET, SO_LIVENESS, reinterpret_cast<const char*>(&m_liveness),
                                       sizeof m_liveness) == SOCKET_ERROR) ||
      ::wirekit::listen(s, kBacklog) == SOCKET_ERROR || CreateThread() == 0) {
    // Keep the cause (an address in use, say) for the caller past the close.
    const int error = WSAGetLastError();
    if (error == WSAETLSFAILED) {
      m_strTlsError = GetLastTlsError();
    }
    Destroy();
    WSASetLastError(error);
    return 0;
  }
  return 1;
}

void CKSocketListener::Destroy() {
  m_bStopping = true;
  WakeWatcher();
  CKSocketBase::Destroy();
  m_hEvent = nullptr;
  m_bStopping = false;  // the watcher has ended: the listener may be created again
}

void CKSocketListener::WakeWatcher() {
  {
    std::lock_guard lock(m_changeMutex);
    ++m_nChanges;
  }
  m_changed.notify_all();
  if (m_hEvent != nullptr) {
    if (const detail::KernelRef event = detail::LookupHandle(m_hEvent)) {
      event->Poke();
    }
  }
}

int CKSocketListener::ThreadRun() {
  if (m_bStopping || _CheckAccept() == 0) {
    return 0;
  }
  WaitForChange();
  return m_bStopping ? 0 : 1;
}

// Signalling again at once, as long as the connection waits, would keep a
// processor busy for nothing: the signal that is there has not been taken.
// So the watcher sleeps until it is taken or the state changes. What the
// watcher cannot be told (an accept by other means than a CKSocketStream,
// a quit request posted by someone else) it sees when it looks again.
void CKSocketListener::WaitForChange() {
  // The reference keeps the event alive through the wait, even if the
  // application closes its handle meanwhile.
  if (const detail::KernelRef event = m_hEvent != nullptr ? detail::LookupHandle(m_hEvent) : nullptr) {
    const std::uint64_t pokes = event->Pokes();
    ::wirekit::SetEvent(m_hEvent);
    event->WaitWhileSignalled(pokes, kLookAgainMs);
    return;
  }
  // Nobody to tell: wait for the connection to go, or for the end.
  std::unique_lock lock(m_changeMutex);
  const std::uint64_t changes = m_nChanges;
  m_changed.wait_for(lock, std::chrono::milliseconds(kLookAgainMs),
                     [&] { return m_nChanges != changes || m_bStopping.load(); });
}

}  // namespace wirekit
