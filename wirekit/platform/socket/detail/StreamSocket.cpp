#include "wirekit/platform/socket/detail/StreamSocket.h"

#include <vector>

#include "wirekit/platform/socket/WinSock.h"
#include "wirekit/platform/socket/detail/HostResolver.h"

namespace wirekit::detail {

SOCKET OpenStreamSocket(const SocketAddress& local) {
  const bool inet6 = local.Family() == AF_INET6;
  const SOCKET s = ::wirekit::socket(inet6 ? kWindowsInet6 : AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) {
    return INVALID_SOCKET;
  }
  SOCKADDR_STORAGE record{};
  int length = sizeof record;
  const int off = 0;
  // Off so that an IPv6 socket bound to every address serves IPv4 peers
  // too, and so that a connection's socket can reach IPv4 addresses.
  if ((inet6 && ::wirekit::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off),
                                      sizeof off) == SOCKET_ERROR) ||
      !WriteRecord(local, kWindowsInet6, reinterpret_cast<SOCKADDR*>(&record), &length) ||
      ::wirekit::bind(s, reinterpret_cast<const SOCKADDR*>(&record), length) == SOCKET_ERROR) {
    const int error = WSAGetLastError();
    ::wirekit::closesocket(s);
    WSASetLastError(error);
    return INVALID_SOCKET;
  }
  return s;
}

SOCKET OpenStreamSocket(const char* address, std::uint16_t port) {
  if (address != nullptr && *address != '\0') {
    std::vector<SocketAddress> found;
    if (ResolveHost(address, port, found) != 0) {
      WSASetLastError(WSAEINVAL);
      return INVALID_SOCKET;
    }
    return OpenStreamSocket(found.front());
  }
  const SOCKET s = OpenStreamSocket(SocketAddress::Any(AF_INET6, port));
  if (s != INVALID_SOCKET) {
    return s;
  }
  // No IPv6 on this system (or none that can be bound): IPv4 alone.
  const int error = WSAGetLastError();
  if (error != WSAEAFNOSUPPORT && error != WSAEADDRNOTAVAIL && error != WSAEPROTONOSUPPORT) {
    return INVALID_SOCKET;
  }
  return OpenStreamSocket(SocketAddress::Any(AF_INET, port));
}

}  // namespace wirekit::detail
