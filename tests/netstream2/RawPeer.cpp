/*
 * Creates, connects, reads and probes TCP sockets on the loopback address for the tests. Listening
 * and merely bound sockets share one helper, which binds to port 0 and reports the port the system
 * picked. A failed step yields an invalid socket, so callers check Valid before going on. Reads
 * poll for the time left before each recv, so a silent peer cannot block them past their limit.
 * Each descriptor has one owner, and -1 stands for none.
 */
#include "support/Support.h"
#include "RawPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace wirekit::test {

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// The caller owns the returned descriptor. On -1, *port is left as it was.
int BoundSocket(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) {
      ::close(fd);
    }
    return -1;
  }
  // The bind was made with port 0, so the real number has to be read back from the socket.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// Poll also reports a hang-up or an error as an event, so true can mean that the next recv returns
// the end instead of data.
bool Readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

}  // namespace

RawSocket& RawSocket::operator=(RawSocket&& other) noexcept {
  // Without this check, a self-move would close the descriptor and leave the socket invalid.
  if (this != &other) {
    Close();
    m_fd = other.m_fd;
    other.m_fd = -1;
  }
  return *this;
}

void RawSocket::Close() {
  if (m_fd >= 0) {
    ::close(m_fd);
    // Makes a second Close, or the destructor after it, do nothing instead of closing a number the
    // system may have reused.
    m_fd = -1;
  }
}

void RawSocket::Reset() {
  if (m_fd >= 0) {
    // Must be set before the close, since it decides how the close behaves.
    linger l{1, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  Close();
}

bool RawSocket::WriteAll(const void* data, std::size_t length) const { return test::SendAll(m_fd, data, length); }

std::string RawSocket::Read(std::size_t length, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out;
  std::vector<char> buffer(64 * 1024);
  while (out.size() < length) {
    // Recomputed each round, so a peer that trickles bytes cannot stretch the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Readable(m_fd, left)) {
      break;
    }
    // The cap leaves later bytes in the socket for the next Read: with length 10 and 6 already
    // read, at most 4 are requested.
    const ssize_t n = ::recv(m_fd, buffer.data(), std::min(buffer.size(), length - out.size()), 0);
    if (n <= 0) {
      break;
    }
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return out;
}

bool RawSocket::SeesEnd(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Readable(m_fd, left)) {
      return false;
    }
    const ssize_t n = ::recv(m_fd, buffer.data(), buffer.size(), 0);
    // A reset counts as an end as well, because a peer that closes with unread data may send one.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) {
      return true;
    }
  }
}

bool RawSocket::NothingWaiting() const {
  char c = 0;
  // Peeking leaves a waiting byte for a later Read. An ended connection makes recv return 0, which
  // yields false, so it is not mistaken for a quiet one.
  const ssize_t n = ::recv(m_fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

RawSocket ListenLoopback(int backlog, int* port) {
  RawSocket s(BoundSocket(port));
  if (s.Valid() && ::listen(s.Fd(), backlog) != 0) {
    s.Close();
  }
  return s;
}

RawSocket BindOnly(int* port) { return RawSocket(BoundSocket(port)); }

RawSocket AcceptWithin(const RawSocket& listener, std::chrono::milliseconds limit) {
  if (!Readable(listener.Fd(), limit)) {
    return RawSocket();
  }
  return RawSocket(::accept4(listener.Fd(), nullptr, nullptr, SOCK_CLOEXEC));
}

RawSocket ConnectLoopback(int port) {
  RawSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = Loopback(port);
  if (s.Valid() && ::connect(s.Fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    s.Close();
  }
  return s;
}

// SO_REUSEADDR keeps connections lingering in TIME_WAIT from making the port look taken, while a
// socket still listening there makes the bind fail.
bool PortIsFree(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr = Loopback(port);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

}  // namespace wirekit::test
