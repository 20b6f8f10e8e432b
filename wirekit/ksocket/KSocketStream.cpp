#include "wirekit/ksocket/KSocketStream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "wirekit/ksocket/KSocketListener.h"
#include "wirekit/platform/kernel/Handles.h"
#include "wirekit/platform/socket/WinSock.h"
#include "wirekit/platform/socket/detail/BlockingWait.h"
#include "wirekit/platform/socket/detail/HostResolver.h"
#include "wirekit/platform/socket/detail/SocketAddress.h"
#include "wirekit/platform/socket/detail/SocketLayer.h"
#include "wirekit/platform/socket/detail/SocketTable.h"

namespace wirekit {

namespace {

constexpr int kMaxPiece = 4096;

// Blocks go out in pieces of at most 4096 bytes. With Nagle's algorithm the
// last piece of a block waits for the peer's acknowledgement (its delayed
// acknowledgement, about 40 ms) whenever the peer waits for the whole block
// before it answers. So the stream sends without delay, and marks every
// piece but the last as followed by more (SendData), which lets the system
// fill whole segments for the bulk and push the block's end at once. The
// bytes on the wire are the same either way.
void SendPiecesAtOnce(SOCKET s) {
  const int on = 1;
  ::wirekit::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

// The transfers count a block as a signed 32-bit number: a larger size
// would make them move nothing and report success. False, with WSAEINVAL,
// for such a size.
bool Countable(DWORD dwBlockSize) {
  if (dwBlockSize > static_cast<DWORD>(INT32_MAX)) {
    WSASetLastError(WSAEINVAL);
    return false;
  }
  return true;
}

}  // namespace

CKSocketStream::~CKSocketStream() { CKSocketStream::Destroy(); }

int CKSocketStream::Create(CKSocketListener* pListener, DWORD dwBlockSize) {
  if (!Countable(dwBlockSize)) {
    return 0;  // refused before the accept: the connection waits for a Create that can serve it
  }
  Destroy();  // a connection held from before would otherwise be lost, open
  m_dwBlockSize = dwBlockSize;
  const SOCKET listening = pListener != nullptr ? pListener->GetSocket() : INVALID_SOCKET;
  // Room for a peer of either family, though it is not kept.
  SOCKADDR_STORAGE peer{};
  int peerLength = sizeof peer;
  // A TLS listener's accept returns once the connection's handshake has
  // ended (or fails with WSAETLSFAILED).
  const SOCKET s = ::wirekit::accept(listening, reinterpret_cast<SOCKADDR*>(&peer), &peerLength);
  if (s == INVALID_SOCKET) {
    const int error = WSAGetLastError();
    KeepTlsError(error);
    Destroy();
    WSASetLastError(error);
    return 0;
  }
  // The listener's watcher may be waiting for this connection to go.
  pListener->WakeWatcher();
  m_hSocket = s;
  SendPiecesAtOnce(s);
  if (!KeepWatch(s)) {
    const int error = WSAGetLastError();
    Destroy();
    WSASetLastError(error);
    return 0;
  }
  // When no watcher starts the accepted socket stays until Destroy.
  return CreateThread();
}

int CKSocketStream::Create(CString strHost, int nPort, DWORD dwBlockSize) {
  std::vector<detail::SocketAddress> targets;
  if (detail::ResolveHost(strHost, static_cast<std::uint16_t>(nPort), targets) != 0) {
    WSASetLastError(WSAEINVAL);
    return 0;
  }
  if (!Countable(dwBlockSize)) {
    return 0;
  }
  Destroy();  // a connection held from before would otherwise be lost, open
  m_dwBlockSize = dwBlockSize;
  // One bound for every address: each attempt may take its share of what
  // is left, and a refused one passes the rest on at once.
  const detail::WaitLimit limit(m_dwConnectTimeout);
  int error = WSAETIMEDOUT;
  for (std::size_t i = 0; i < targets.size() && !limit.Passed(); ++i) {
    error = ConnectTo(&targets[i], limit.Share(targets.size() - i));
    if (error == 0) {
      break;
    }
  }
  if (error == 0 && m_pTls) {
    // The handshake over the address that answered, within what is left of
    // the one bound; the server's certificate must carry the host as given.
    error = detail::StartTlsClient(m_hSocket, m_pTls, strHost.GetString(), detail::LimitLeft(limit)) == 0
                ? 0
                : WSAGetLastError();
  }
  if (error != 0 || CreateThread() == 0) {
    // Keep the cause (a refused connection, say) for the caller past the close.
    error = error != 0 ? error : WSAGetLastError();
    KeepTlsError(error);
    Destroy();
    WSASetLastError(error);
    return 0;
  }
  return 1;
}

int CKSocketStream::ConnectTo(const void* address, DWORD limitMs) {
  const auto& target = *static_cast<const detail::SocketAddress*>(address);
  SOCKADDR_STORAGE record{};
  int length = sizeof record;
  detail::WriteRecord(target, detail::kWindowsInet6, reinterpret_cast<SOCKADDR*>(&record), &length);
  const SOCKET s = ::wirekit::socket(target.Family() == AF_INET6 ? detail::kWindowsInet6 : AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) {
    return WSAGetLastError();  // an IPv6 address where the system has no IPv6, say
  }
  m_hSocket = s;
  SendPiecesAtOnce(s);
  ::wirekit::setsockopt(s, SOL_SOCKET, SO_CONNECT_TIMEOUT, reinterpret_cast<const char*>(&limitMs), sizeof limitMs);
  if (!KeepWatch(s) || ::wirekit::connect(s, reinterpret_cast<const SOCKADDR*>(&record), length) == SOCKET_ERROR) {
    const int error = WSAGetLastError();
    m_hSocket = INVALID_SOCKET;
    ::wirekit::closesocket(s);
    return error;
  }
  return 0;
}

bool CKSocketStream::KeepWatch(SOCKET s) const {
  return m_liveness == LIVENESS{} || ::wirekit::setsockopt(s, SOL_SOCKET, SO_LIVENESS,
                                                           reinterpret_cast<const char*>(&m_liveness),
                                                           sizeof m_liveness) != SOCKET_ERROR;
}

int CKSocketStream::SendData(const void* pData) {
  const SOCKET s = m_hSocket;
  if (s == INVALID_SOCKET || !Countable(m_dwBlockSize)) {
    return 0;
  }
  const char* data = static_cast<const char*>(pData);
  const auto size = static_cast<std::int32_t>(m_dwBlockSize);
  std::int32_t left = size;
  while (left > 0) {
    // A send that takes fewer bytes makes the next piece start right after them.
    const int piece = std::min(left, kMaxPiece);
    const int sent = ::wirekit::send(s, data + (size - left), piece, left > piece ? MSG_MORE_FOLLOWS : 0);
    if (sent == SOCKET_ERROR) {
      return 0;
    }
    left -= sent;
  }
  return 1;
}

int CKSocketStream::ReceiveData(void* pBuffer) {
  const SOCKET s = m_hSocket;
  if (s == INVALID_SOCKET || !Countable(m_dwBlockSize)) {
    return 0;
  }
  char* buffer = static_cast<char*>(pBuffer);
  const auto size = static_cast<std::int32_t>(m_dwBlockSize);
  std::int32_t left = size;
  while (left > 0) {
    const int got = ::wirekit::recv(s, buffer + (size - left), std::min(left, kMaxPiece), 0);
    if (got == SOCKET_ERROR || got == 0) {  // 0: the peer closed before the block was complete
      return 0;
    }
    left -= got;
  }
  return 1;
}

int CKSocketStream::GetPeerName(CString& strAddress, unsigned int* pnPort) {
  const SOCKET s = m_hSocket;
  if (s == INVALID_SOCKET) {
    return 0;
  }
  SOCKADDR_IN peer{};
  int length = sizeof peer;
  if (::wirekit::getpeername(s, reinterpret_cast<SOCKADDR*>(&peer), &length) == SOCKET_ERROR) {
    return 0;
  }
  strAddress = ::wirekit::inet_ntoa(peer.sin_addr);
  if (pnPort != nullptr) {
    *pnPort = (::wirekit::ntohs)(peer.sin_port);
  }
  return 1;
}

int CKSocketStream::GetPeerNameEx(CString& strAddress, unsigned int* pnPort) {
  const SOCKET s = m_hSocket;
  std::string text;
  std::uint16_t port = 0;
  if (s == INVALID_SOCKET || !detail::NameText(s, true, &text, &port)) {
    return 0;
  }
  strAddress = text.c_str();
  if (pnPort != nullptr) {
    *pnPort = port;
  }
  return 1;
}

void CKSocketStream::Destroy() { CKSocketBase::Destroy(); }

void CKSocketStream::KeepTlsError(int error) {
  if (error == WSAETLSFAILED) {
    m_strTlsError = GetLastTlsError();
  }
}

int CKSocketStream::ThreadRun() {
  // Returning at once would keep a processor busy for the stream's whole
  // life; the loop's effects are the same when the pass waits for a message.
  ::wirekit::MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_ALLPOSTMESSAGE);
  return 1;
}

}  // namespace wirekit
