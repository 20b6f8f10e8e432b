/*
 * Ties a socket handle to a notifier that serves it on the loop of the thread that attached it,
 * and forwards the object's calls to that notifier or to the socket layer. Create and Accept both
 * end in AttachHandle, which publishes the notifier, the owner's queue and the handle together
 * under m_notifierMutex; Close takes them back under the same lock before it tears them down.
 * Sends may come from other threads, which hold a shared reference to the notifier during the
 * call. Failures come back as FALSE or SOCKET_ERROR with the last socket error set, and the text
 * of a failed TLS session is kept in the object.
 */
#include "wirekit/platform/socket/AsyncSocket.h"

#include <utility>
#include <vector>

#include "wirekit/platform/kernel/detail/ThreadQueue.h"
#include "wirekit/platform/socket/detail/HostResolver.h"
#include "wirekit/platform/socket/detail/SocketLayer.h"
#include "wirekit/platform/socket/detail/SocketNotifier.h"
#include "wirekit/platform/socket/detail/SocketTable.h"
#include "wirekit/platform/socket/detail/StreamSocket.h"

namespace wirekit {

namespace {

using detail::SocketNotifier;

BOOL FailWith(int wsaError) {
  WSASetLastError(wsaError);
  return FALSE;
}

// The object's liveness, when it has one, on its new socket `s`. False,
// with the last error set, when the system refused it.
bool ApplyLiveness(SOCKET s, const LIVENESS& liveness) {
  // Default settings make no system call and count as success.
  return liveness == LIVENESS{} || setsockopt(s, SOL_SOCKET, SO_LIVENESS, reinterpret_cast<const char*>(&liveness),
                                        sizeof liveness) == 0;
}

}  // namespace

CAsyncSocket::CAsyncSocket() = default;

// The qualified name picks this class's own Close, since the derived part of the object is already
// destroyed here.
CAsyncSocket::~CAsyncSocket() { CAsyncSocket::Close(); }

// The copy is made under the lock, so a Close on another thread cannot free the notifier while the
// caller holds it. Null once closed.
std::shared_ptr<SocketNotifier> CAsyncSocket::SharedNotifier() const {
  std::lock_guard lock(m_notifierMutex);
  return m_pNotifier;
}

void CAsyncSocket::AttachHandle(SOCKET hSocket, long lEvent, bool bConnected) {
  detail::SocketRef entry = detail::FindSocket(hSocket);
  if (!entry) {
    return;  // closed by another thread the moment it was made
  }
  auto notifier = SocketNotifier::Make(this, IsBlockingSocket(), hSocket, std::move(entry), lEvent,
                                       bConnected ? SocketNotifier::Phase::kConnected : SocketNotifier::Phase::kOpen);
  std::lock_guard lock(m_notifierMutex);
  // The raw pointer must be read before the move below, which leaves the local empty.
  m_pOwnNotifier.store(notifier.get(), std::memory_order_release);
  m_pOwnerQueue.store(detail::ThreadQueue::CurrentIfAny(), std::memory_order_release);
  m_pNotifier = std::move(notifier);
  m_hSocket = hSocket;
}

BOOL CAsyncSocket::Create(UINT nSocketPort, int nSocketType, long lEvent, LPCTSTR lpszSocketAddress) {
  // One object holds one handle at a time: a second Create without Close fails and leaves the
  // first handle alone.
  if (m_hSocket != INVALID_SOCKET || nSocketType != SOCK_STREAM) {
    return FailWith(WSAEINVAL);
  }
  if (!detail::ThreadQueue::Current().Ready()) {
    return FailWith(WSAEMFILE);  // this thread's loop could never notify it
  }
  const SOCKET s = detail::OpenStreamSocket(lpszSocketAddress, static_cast<std::uint16_t>(nSocketPort));
  if (s == INVALID_SOCKET) {
    return FALSE;
  }
  if (m_pTls) {
    detail::SetSocketTls(s, m_pTls, nullptr);
  }
  if (!ApplyLiveness(s, m_liveness)) {
    // Saved first because closesocket may change the last error that the caller is to read.
    const int error = WSAGetLastError();
    closesocket(s);
    return FailWith(error);
  }
  AttachHandle(s, lEvent, false);
  return TRUE;
}

BOOL CAsyncSocket::Listen(int nConnectionBacklog) {
  // The notifier learns of the change through the table's observer.
  if (listen(m_hSocket, nConnectionBacklog) == 0) {
    return TRUE;
  }
  NoteTlsFailure();
  return FALSE;
}

// The target must be another object without a handle. It is attached to the calling thread's queue
// and starts with the listener's event mask.
BOOL CAsyncSocket::Accept(CAsyncSocket& rConnectedSocket, SOCKADDR* lpSockAddr, int* lpSockAddrLen) {
  SocketNotifier* notifier = OwnNotifier();
  if (notifier == nullptr) {
    return FailWith(WSAENOTSOCK);
  }
  if (&rConnectedSocket == this || rConnectedSocket.m_hSocket != INVALID_SOCKET) {
    return FailWith(WSAEINVAL);
  }
  if (!detail::ThreadQueue::Current().Ready()) {
    return FailWith(WSAEMFILE);
  }
  const SOCKET s = notifier->Accept(lpSockAddr, lpSockAddrLen);
  if (s == INVALID_SOCKET) {
    // The text goes to the object meant for the new connection; the listener's own m_strTlsError
    // stays as it was.
    rConnectedSocket.NoteTlsFailure();
    return FALSE;
  }
  if (!ApplyLiveness(s, rConnectedSocket.m_liveness)) {
    const int error = WSAGetLastError();
    closesocket(s);  // the peer sees a reset: better than a connection that cannot keep its promise
    return FailWith(error);
  }
  rConnectedSocket.AttachHandle(s, notifier->Events(), true);
  return TRUE;
}

BOOL CAsyncSocket::Connect(LPCTSTR lpszHostAddress, UINT nHostPort) {
  SocketNotifier* notifier = OwnNotifier();
  if (notifier == nullptr) {
    return FailWith(WSAENOTSOCK);
  }
  std::vector<detail::SocketAddress> targets;
  // A null host and a failed lookup both end as WSAEINVAL, whatever code the resolver returned.
  if (lpszHostAddress == nullptr ||
      detail::ResolveHost(lpszHostAddress, static_cast<std::uint16_t>(nHostPort), targets) != 0) {
    return FailWith(WSAEINVAL);
  }
  if (notifier->Connect(std::move(targets), m_dwConnectTimeout, lpszHostAddress)) {
    return TRUE;
  }
  NoteTlsFailure();
  return FALSE;
}

void CAsyncSocket::NoteTlsFailure() {
  if (WSAGetLastError() == WSAETLSFAILED) {
    // Fetching and copying the text may disturb the last error, so it is put back and the caller
    // still sees WSAETLSFAILED.
    const int error = WSAGetLastError();
    m_strTlsError = GetLastTlsError();
    WSASetLastError(error);
  }
}

// Create is what puts these settings on a handle, so call this before it.
BOOL CAsyncSocket::SetTls(const TlsSettings& settings) {
  return detail::ReadTlsSettings(settings, &m_pTls, &m_strTlsError);
}

void CAsyncSocket::ClearTls() { m_pTls.reset(); }

// Tells whether settings are held, not whether the current handle has a session.
BOOL CAsyncSocket::IsTls() const { return m_pTls ? TRUE : FALSE; }

namespace {

// Null covers three cases: no handle, a handle that is no longer in the table, and an entry
// without a channel.
detail::TlsChannel* ChannelOf(SOCKET s) {
  const detail::SocketRef entry = s != INVALID_SOCKET ? detail::FindSocket(s) : nullptr;
  return entry ? entry->Channel() : nullptr;
}

}  // namespace

CString CAsyncSocket::GetTlsError() const {
  // A failure on the live channel wins over the stored text. After Close there is no handle, so
  // the stored text is returned.
  if (const detail::TlsChannel* channel = ChannelOf(m_hSocket); channel != nullptr && channel->Failed()) {
    return CString(channel->Error().c_str());
  }
  return m_strTlsError;
}

CString CAsyncSocket::GetTlsDescription() const {
  const detail::TlsChannel* channel = ChannelOf(m_hSocket);
  return channel != nullptr ? CString(channel->Description().c_str()) : CString();
}

// May be called repeatedly: a second call finds neither notifier nor handle and does nothing.
void CAsyncSocket::Close() {
  std::shared_ptr<SocketNotifier> notifier;
  SOCKET s = INVALID_SOCKET;
  {
    std::lock_guard lock(m_notifierMutex);
    // Everything is moved out under the lock and torn down after it, so other threads find no
    // notifier from here on and Detach runs without the mutex held.
    notifier = std::move(m_pNotifier);
    m_pOwnNotifier.store(nullptr, std::memory_order_release);
    m_pOwnerQueue.store(nullptr, std::memory_order_release);
    s = m_hSocket;
    m_hSocket = INVALID_SOCKET;
  }
  if (s != INVALID_SOCKET) {
    // The reason of a failed session outlives the handle.
    if (const detail::TlsChannel* channel = ChannelOf(s); channel != nullptr && channel->Failed()) {
      m_strTlsError = channel->Error().c_str();
    }
  }
  if (notifier) {
    // The reset drops only this reference. A send on another thread may still hold one, so
    // detaching cannot be left to the notifier's destruction.
    notifier->Detach();
    notifier.reset();
  }
  if (s != INVALID_SOCKET) {
    // Wakes any call still waiting on the handle, here or on another thread.
    closesocket(s);
  }
}

int CAsyncSocket::Receive(void* lpBuf, int nBufLen, int nFlags) {
  SocketNotifier* notifier = OwnNotifier();
  if (notifier == nullptr) {
    WSASetLastError(WSAENOTSOCK);
    return SOCKET_ERROR;
  }
  return notifier->Receive(lpBuf, nBufLen, nFlags);
}

int CAsyncSocket::Send(const void* lpBuf, int nBufLen, int nFlags) {
  return SendWithin(lpBuf, nBufLen, INFINITE, nFlags);
}

int CAsyncSocket::SendWithin(const void* lpBuf, int nBufLen, DWORD dwMilliseconds, int nFlags) {
  // The owner thread's own notifier cannot go during its call (only the
  // owner closes, and a wait in the call keeps it), as for Receive; other
  // threads share it for theirs. Which one calls is told without touching
  // the notifier: the owner's Close may free it during another thread's call.
  const void* here = detail::ThreadQueue::CurrentIfAny();
  // The null test matters: for a thread without a queue and an object already closed, both sides
  // would be null and compare equal. The queue's address is only compared, not followed.
  if (here != nullptr && here == m_pOwnerQueue.load(std::memory_order_acquire)) {
    if (SocketNotifier* own = OwnNotifier(); own != nullptr) {
      return own->Send(lpBuf, nBufLen, nFlags, dwMilliseconds);
    }
  }
  const std::shared_ptr<SocketNotifier> notifier = SharedNotifier();
  if (!notifier) {
    WSASetLastError(WSAENOTSOCK);
    return SOCKET_ERROR;
  }
  return notifier->Send(lpBuf, nBufLen, nFlags, dwMilliseconds);
}

BOOL CAsyncSocket::ShutDown(int nHow) { return shutdown(m_hSocket, nHow) == 0 ? TRUE : FALSE; }

namespace {

// Takes the address by reference, so it reads what the call in the caller's argument list has just
// filled in. The outputs are untouched on failure.
BOOL AddressText(int result, const SOCKADDR_IN& address, CString& rAddress, UINT& rPort) {
  if (result == SOCKET_ERROR) {
    return FALSE;
  }
  rAddress = inet_ntoa(address.sin_addr);
  // The parentheses keep a macro named ntohs from expanding. Port 8080 (0x1F90) would read as
  // 36895 (0x901F) on a little-endian machine without the swap.
  rPort = (ntohs)(address.sin_port);
  return TRUE;
}

}  // namespace

BOOL CAsyncSocket::GetPeerName(CString& rPeerAddress, UINT& rPeerPort) {
  SOCKADDR_IN address{};
  int length = sizeof address;
  return AddressText(getpeername(m_hSocket, reinterpret_cast<SOCKADDR*>(&address), &length), address, rPeerAddress,
                     rPeerPort);
}

BOOL CAsyncSocket::GetSockName(CString& rSocketAddress, UINT& rSocketPort) {
  SOCKADDR_IN address{};
  int length = sizeof address;
  return AddressText(getsockname(m_hSocket, reinterpret_cast<SOCKADDR*>(&address), &length), address,
                     rSocketAddress, rSocketPort);
}

namespace {

// Works from text instead of SOCKADDR_IN, which has room only for an IPv4 address. Outputs are
// written only on success.
BOOL NameText(SOCKET s, bool peer, CString& rAddress, UINT& rPort) {
  std::string text;
  std::uint16_t port = 0;
  if (!detail::NameText(s, peer, &text, &port)) {
    return FALSE;
  }
  rAddress = text.c_str();
  rPort = port;
  return TRUE;
}

}  // namespace

BOOL CAsyncSocket::GetPeerNameEx(CString& rPeerAddress, UINT& rPeerPort) {
  return NameText(m_hSocket, true, rPeerAddress, rPeerPort);
}

BOOL CAsyncSocket::GetSockNameEx(CString& rSocketAddress, UINT& rSocketPort) {
  return NameText(m_hSocket, false, rSocketAddress, rSocketPort);
}

BOOL CAsyncSocket::AsyncSelect(long lEvent) {
  SocketNotifier* notifier = OwnNotifier();
  if (notifier == nullptr) {
    return FailWith(WSAENOTSOCK);
  }
  notifier->SelectEvents(lEvent);
  return TRUE;
}

int CAsyncSocket::GetLastError() { return WSAGetLastError(); }

// The defaults ignore their event and its error code. Even OnClose does not call Close, so the
// handle stays with the object until Close runs, at the latest from the destructor.
void CAsyncSocket::OnReceive(int) {}
void CAsyncSocket::OnSend(int) {}
void CAsyncSocket::OnOutOfBandData(int) {}
void CAsyncSocket::OnAccept(int) {}
void CAsyncSocket::OnConnect(int) {}
void CAsyncSocket::OnClose(int) {}

CSocket::~CSocket() = default;

}  // namespace wirekit
