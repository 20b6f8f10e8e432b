/*
 * Wraps non-blocking IPv4 loopback sockets so that a stalled peer costs a bounded wait. Where a
 * socket is not ready, poll does the waiting and the call is then tried again. Connect, Read and
 * Accept fix one deadline on entry, so signals and partial progress use up the same allowance.
 * Failures show only in return values.
 */
#include "limits/RawClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace wirekit::test {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

// Never negative, because poll takes a negative time-out as endless. A remainder of 0.7 ms becomes
// 0, which merely checks readiness.
int Remaining(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Also true for an error or hang-up, which poll reports unasked; the caller's next socket call
// finds out which it was.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, Remaining(deadline));
    if (r < 0 && errno == EINTR) {
      continue;
    }
    return r > 0;
  }
}

}  // namespace

RawClient::RawClient() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {}

bool RawClient::Connect(int port, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  const sockaddr_in addr = Loopback(port);
  if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    return true;
  }
  if (errno != EINPROGRESS || !WaitFor(m_fd, POLLOUT, deadline)) {
    return false;
  }
  // Writable means only that the attempt has ended; a refused one gets here too, and SO_ERROR
  // tells them apart.
  int error = 0;
  socklen_t length = sizeof error;
  return ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

bool RawClient::Send(std::string_view bytes) const {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, a peer that has gone would raise SIGPIPE and by default end the
    // process.
    const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      if (!WaitFor(m_fd, POLLOUT, Clock::now() + std::chrono::seconds(10))) {
        return false;
      }
      continue;
    }
    if (n <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string RawClient::Read(std::size_t count, std::chrono::milliseconds limit) const {
  const Clock::time_point deadline = Clock::now() + limit;
  std::string got;
  char buffer[4096];
  while (got.size() < count) {
    if (!WaitFor(m_fd, POLLIN, deadline)) {
      break;
    }
    // Bytes beyond count stay in the socket for the next Read: for 5000, at most 4096 are taken
    // first, then the rest.
    const std::size_t want = std::min(sizeof buffer, count - got.size());
    const ssize_t n = ::recv(m_fd, buffer, want, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

void RawClient::Close() {
  if (m_fd >= 0) {
    ::close(m_fd);
    // Makes a repeated Close harmless: the number may by then belong to another descriptor.
    m_fd = -1;
  }
}

RawListener::RawListener() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
  sockaddr_in addr = Loopback(0);
  socklen_t length = sizeof addr;
  if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(m_fd, 16) == 0 &&
      ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
    // Stays 0 unless every step above succeeded.
    m_port = ntohs(addr.sin_port);
  }
}

RawListener::~RawListener() {
  if (m_fd >= 0) {
    ::close(m_fd);
  }
}

int RawListener::Accept(std::chrono::milliseconds limit) const {
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    // Tried before waiting, so a queued connection is returned even when limit is zero.
    const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      return fd;
    }
    if (errno != EAGAIN && errno != EINTR) {
      return -1;
    }
    if (!WaitFor(m_fd, POLLIN, deadline)) {
      return -1;
    }
  }
}

}  // namespace wirekit::test
