// Plain-socket pieces that the benchmark programs share: a free loopback
// port, a connected pair of raw sockets with a chosen Nagle setting, the
// Nagle setting of a library connection (so that a baseline copies it),
// exact sends and receives in pieces, and the port of a blocking listener.
//
// Distinct objects: safe. Shared objects: a RawConnection's two ends may be
// used by two threads, one each; Shutdown from any thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "wirekit/ksocket/KSocketListener.h"
#include "wirekit/platform/socket/WinSock.h"

namespace wirekit::bench {

inline sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A port on 127.0.0.1 that was free a moment ago, for the services that
// take a port number and cannot be given 0; -1 when none could be had.
inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(0);
  socklen_t length = sizeof addr;
  int port = -1;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) {
    ::close(fd);
  }
  return port;
}

// A raw listening socket on an OS-picked loopback port; -1 on failure.
inline int RawListen(int backlog, int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(0);
  socklen_t length = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    if (fd >= 0) {
      ::close(fd);
    }
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// A raw socket connected to 127.0.0.1:port with the given Nagle setting;
// -1 on failure.
inline int RawConnect(int port, int noDelay) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = Loopback(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int error = errno;  // the cause, for the caller, past the close
    if (fd >= 0) {
      ::close(fd);
    }
    errno = error;
    return -1;
  }
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  return fd;
}

inline void SetNoDelay(int fd, int noDelay) { ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay); }

// A connected loopback pair of plain sockets, both with the given Nagle
// setting; closes whatever it still holds.
struct RawConnection {
  int nearFd = -1;
  int farFd = -1;

  RawConnection() = default;
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Open(int noDelay) {
    int port = 0;
    const int listener = RawListen(1, &port);
    if (listener < 0) {
      return false;
    }
    nearFd = RawConnect(port, noDelay);
    if (nearFd >= 0) {
      farFd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    ::close(listener);
    if (farFd >= 0) {
      SetNoDelay(farFd, noDelay);
    }
    return nearFd >= 0 && farFd >= 0;
  }
  // Ends a peer thread blocked in a call on either end.
  void Shutdown() const {
    if (nearFd >= 0) {
      ::shutdown(nearFd, SHUT_RDWR);
    }
    if (farFd >= 0) {
      ::shutdown(farFd, SHUT_RDWR);
    }
  }
  ~RawConnection() {
    if (nearFd >= 0) {
      ::close(nearFd);
    }
    if (farFd >= 0) {
      ::close(farFd);
    }
  }
};

// The port of a peer address of either family (the library's sockets are
// dual-stack: their IPv4 peers show as IPv4-mapped IPv6 addresses); -1 for
// any other family.
inline int PeerPort(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port);
  }
  if (peer.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port);
  }
  return -1;
}

// The TCP_NODELAY setting (0 or 1) of this process's socket connected to
// 127.0.0.1:port, -1 when there is none. The library does not hand out the
// descriptors of its streams, so they are found by their peer.
inline int NoDelayOfConnectionTo(int port) {
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || PeerPort(peer) != port) {
      continue;
    }
    int value = 0;
    socklen_t size = sizeof value;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &size) == 0) {
      return value != 0 ? 1 : 0;
    }
  }
  return -1;
}

// How a raw end moves one block: calls of at most `piece` bytes; with
// `moreFollows`, every send but the one that ends the block says that more
// follows (MSG_MORE), as a stream that sends a block in pieces does.
struct Pieces {
  std::size_t piece;
  bool moreFollows = false;
};

inline bool SendBlock(int fd, const char* data, std::size_t size, Pieces how) {
  while (size > 0) {
    const std::size_t want = std::min(size, how.piece);
    const int flags = MSG_NOSIGNAL | (how.moreFollows && want < size ? MSG_MORE : 0);
    const ssize_t n = ::send(fd, data, want, flags);
    if (n <= 0) {
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

inline bool ReceiveBlock(int fd, char* data, std::size_t size, std::size_t piece) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, data, std::min(size, piece), 0);
    if (n <= 0) {
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The port a blocking listener was given by the system.
inline int ListenerPort(const CKSocketListener& listener) {
  SOCKADDR_IN local{};
  int length = sizeof local;
  getsockname(listener.GetSocket(), reinterpret_cast<SOCKADDR*>(&local), &length);
  return ntohs(local.sin_port);
}

}  // namespace wirekit::bench
