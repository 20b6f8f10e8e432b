/*
 * Opens loopback TCP sockets and drives them with poll-based waits, so a test can play the far end
 * of a connection. The file-local helpers turn a numeric address into a socket address and bind to
 * a port the system picks. The factory functions wrap the resulting descriptor in a RawPeer, which
 * owns it and closes it; failure shows as an invalid peer. Accept, Read, Established and
 * StaysQuiet all wait through WaitFor. FullBacklog builds on Listen, ConnectLater and Established
 * to fill an accept queue.
 */
#include "support/Support.h"
#include "faults/RawPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

namespace wirekit::test {

namespace {

using Clock = std::chrono::steady_clock;

// The address record of a numeric `host` (IPv4 or IPv6) at `port`; its
// length is 0 when the text is neither.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int Family() const { return storage.ss_family; }
  const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Tries IPv4 text first, then IPv6, both written into the same storage. Port 0 leaves the choice
// of port to a later bind.
Address Loopback(int port, const char* host) {
  Address address;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
  if (::inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    address.length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    address.length = sizeof *v6;
  }
  return address;
}

int PortOf(const sockaddr_storage& storage) {
  return ntohs(storage.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port
                                             : reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
}

// Returns a descriptor the caller must own, or -1; on failure `*port` is left untouched.
int BoundSocket(int* port, const char* host) {
  Address addr = Loopback(0, host);
  if (addr.length == 0) {
    return -1;
  }
  const int fd = ::socket(addr.Family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Offers the whole storage rather than the IPv4 or IPv6 size, since getsockname takes this as
  // the room available and overwrites it.
  socklen_t length = sizeof addr.storage;
  if (fd < 0 || ::bind(fd, addr.Get(), addr.length) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr.storage), &length) != 0) {
    if (fd >= 0) {
      ::close(fd);
    }
    return -1;
  }
  *port = PortOf(addr.storage);
  return fd;
}

// Clamped at 0 because poll takes a negative timeout as no limit. Fractions are cut off: 0.9 ms
// left gives 0, which still checks the socket once.
int Remaining(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

RawPeer& RawPeer::operator=(RawPeer&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed first, or it would leak; the self-check above keeps
    // this from closing the one being moved.
    Close();
    m_fd = other.m_fd;
    other.m_fd = -1;
  }
  return *this;
}

RawPeer RawPeer::Listen(int backlog, int* port, const char* host) {
  RawPeer peer(BoundSocket(port, host));
  if (peer.Valid() && ::listen(peer.m_fd, backlog) != 0) {
    peer.Close();
  }
  return peer;
}

RawPeer RawPeer::BindOnly(int* port, const char* host) { return RawPeer(BoundSocket(port, host)); }

std::string RawPeer::WhyNotOn(const char* host) {
  int port = 0;
  const RawPeer probe = Listen(1, &port, host);
  return probe.Valid() ? std::string() : std::string("cannot listen on ") + host + ": " + std::strerror(errno);
}

RawPeer RawPeer::Connect(int port, std::chrono::milliseconds limit, const char* host) {
  const Clock::time_point deadline = Clock::now() + limit;
  const Address addr = Loopback(port, host);
  for (;;) {
    // Each attempt gets a fresh socket, and the refused one closes as `peer` leaves scope.
    RawPeer peer(::socket(addr.Family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(peer.m_fd, addr.Get(), addr.length) == 0) {
      return peer;
    }
    // Only a refusal is retried. The deadline is looked at after an attempt, so a limit of 0 still
    // makes one.
    if (errno != ECONNREFUSED || Clock::now() >= deadline) {
      return RawPeer();
    }
    // The service opens its listener on a thread of its own, a moment
    // after it was asked to.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

RawPeer RawPeer::ConnectLater(int port, const char* host) {
  const Address addr = Loopback(port, host);
  RawPeer peer(::socket(addr.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  // EINPROGRESS is the normal answer of a non-blocking connect; the outcome is collected by
  // Established.
  if (::connect(peer.m_fd, addr.Get(), addr.length) != 0 && errno != EINPROGRESS) {
    peer.Close();
  }
  return peer;
}

bool RawPeer::Established(std::chrono::milliseconds limit) const {
  if (!WaitFor(POLLOUT, limit)) {
    return false;
  }
  int error = 0;
  socklen_t length = sizeof error;
  // A failed connect also wakes poll, so writability alone proves nothing; SO_ERROR tells success
  // from failure.
  if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    return false;
  }
  // Blocking again from here on, as the other peers are.
  const int flags = ::fcntl(m_fd, F_GETFL);
  return ::fcntl(m_fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

RawPeer RawPeer::Accept(std::chrono::milliseconds limit) const {
  if (!WaitFor(POLLIN, limit)) {
    return RawPeer();
  }
  return RawPeer(::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC));
}

bool RawPeer::SendAll(std::string_view bytes) const { return test::SendAll(m_fd, bytes.data(), bytes.size()); }

std::string RawPeer::Read(std::size_t count, std::chrono::milliseconds limit) const {
  const Clock::time_point deadline = Clock::now() + limit;
  std::string got;
  char buffer[16384];
  // One deadline covers the whole read, however many pieces arrive. For a count of 20000, the
  // first recv asks for at most 16384 bytes and, if it gets them, the next for 3616, so later
  // bytes stay in the kernel.
  while (got.size() < count && WaitFor(POLLIN, std::chrono::milliseconds(Remaining(deadline)))) {
    const ssize_t n = ::recv(m_fd, buffer, std::min(sizeof buffer, count - got.size()), 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

std::string RawPeer::Drain() const {
  std::string got;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
    // End of stream, an empty buffer and an error all stop here, and the result does not tell them
    // apart.
    if (n <= 0) {
      return got;
    }
    got.append(buffer, static_cast<std::size_t>(n));
  }
}

// An orderly close by the other end also makes the socket readable, so it counts as not quiet.
bool RawPeer::StaysQuiet(std::chrono::milliseconds limit) const { return !WaitFor(POLLIN, limit); }

int RawPeer::Unread() const {
  int count = 0;
  return ::ioctl(m_fd, FIONREAD, &count) == 0 ? count : -1;
}

void RawPeer::Close() {
  if (m_fd >= 0) {
    ::close(m_fd);
    // Marks the peer invalid, so a repeated Close or the destructor does not close a descriptor
    // number that may have been reused.
    m_fd = -1;
  }
}

void RawPeer::Reset() {
  if (m_fd >= 0) {
    const linger hard{1, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    Close();
  }
}

bool RawPeer::WaitFor(short events, std::chrono::milliseconds limit) const {
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    pollfd pfd{m_fd, events, 0};
    // The time left is worked out afresh on each pass, so interruptions by signals do not stretch
    // the wait.
    const int n = ::poll(&pfd, 1, Remaining(deadline));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    return n == 1;
  }
}

bool FullBacklog::Fill(const char* host) {
  // A backlog of 0 holds one connection; with nobody accepting, the next
  // handshake goes unanswered. A few more are tried in case the system
  // rounds the backlog up.
  m_listener = RawPeer::Listen(0, &m_port, host);
  if (!m_listener.Valid()) {
    return false;
  }
  for (int i = 0; i < 8; ++i) {
    RawPeer peer = RawPeer::ConnectLater(m_port, host);
    if (!peer.Valid()) {
      return false;
    }
    const bool established = peer.Established(std::chrono::milliseconds(200));
    // Kept even when not established: destroying the peer would close its socket and give up its
    // place or its pending handshake.
    m_queued.push_back(std::move(peer));
    // With room for one, the first connect completes and the second runs out its 200 ms, which
    // ends the loop at i = 1.
    if (!established) {
      return true;
    }
  }
  return false;
}

}  // namespace wirekit::test
