/*
 * Gives tests a loopback TCP peer to drive by hand, and brings two stream handles into a connected
 * pair. A RawSocket owns one descriptor, which Listen, Connect and Accept pass on by move; one
 * holding -1 stands for failure. Waiting is done with poll, so a silent peer costs the given limit
 * instead of blocking for good. StartPair runs the server's Create on a second thread while the
 * caller's thread connects the client. Pattern computes records from size and seed alone, so
 * received data can be checked without the sender's copy.
 */
#include "support/Ports.h"
#include "support/Support.h"
#include "StreamTestUtil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <thread>

namespace wirekit::test {

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = ::htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  return addr;
}

// Tells which port the system chose after a bind to port 0, or -1 on failure.
int LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return -1;
  }
  return ::ntohs(addr.sin_port);
}

// Never negative, because poll takes a negative time-out as waiting without end. Part of a
// millisecond is dropped, so 0.4 ms left gives 0.
int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

// The source gives up its descriptor. Otherwise both destructors would close the same number,
// which may belong to another socket by then.
RawSocket::RawSocket(RawSocket&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }

RawSocket& RawSocket::operator=(RawSocket&& other) noexcept {
  // Without this check a self-assignment would close the descriptor it is meant to keep.
  if (this != &other) {
    Close();
    m_fd = other.m_fd;
    other.m_fd = -1;
  }
  return *this;
}

RawSocket::~RawSocket() { Close(); }

void RawSocket::Close() {
  // The -1 set below makes a second Close, or the destructor after it, do nothing.
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
}

RawSocket RawSocket::Listen(int* port, int backlog) {
  RawSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = Loopback(0);
  // On failure *port stays as it was, and s closes its descriptor as it goes out of scope.
  if (!s.Valid() || ::bind(s.Fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.Fd(), backlog) != 0) {
    return {};
  }
  *port = LocalPort(s.Fd());
  return s;
}

RawSocket RawSocket::Connect(int port, int rcvbuf) {
  RawSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.Valid()) {
    return {};
  }
  if (rcvbuf > 0) {
    ::setsockopt(s.Fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  }
  sockaddr_in addr = Loopback(port);
  if (::connect(s.Fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return {};
  }
  return s;
}

RawSocket RawSocket::Accept(std::chrono::milliseconds limit) const {
  pollfd p{m_fd, POLLIN, 0};
  // A time-out (0) and an error (-1) both give an invalid socket. So does a failed accept4 below,
  // since its -1 is what Valid tests for.
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) {
    return {};
  }
  return RawSocket(::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC));
}

// The qualifier is needed: a plain SendAll would find this member and not the free function.
bool RawSocket::SendAll(const void* data, std::size_t size) const { return test::SendAll(m_fd, data, size); }

bool RawSocket::ReceiveExact(void* data, std::size_t size, std::chrono::milliseconds limit) const {
  // One deadline covers all the pieces, so a peer that trickles single bytes cannot stretch the
  // wait beyond limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char* p = static_cast<char*>(data);
  while (size > 0) {
    pollfd poller{m_fd, POLLIN, 0};
    const int ready = ::poll(&poller, 1, RemainingMs(deadline));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready != 1) {
      return false;
    }
    const ssize_t n = ::recv(m_fd, p, size, 0);
    // 0 means that the peer closed. Bytes received before that are already in data and gone from
    // the socket.
    if (n <= 0) {
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool RawSocket::StaysQuiet(std::chrono::milliseconds limit) const {
  pollfd p{m_fd, POLLIN, 0};
  // A close by the peer also makes the socket readable, so it does not count as quiet. Whatever
  // arrived stays unread for the next receive.
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 0;
}

int RawSocket::Unread() const {
  int n = 0;
  return ::ioctl(m_fd, FIONREAD, &n) == 0 ? n : -1;
}

bool ReceiveRecord(CNetStream& stream, int recordSize, std::vector<char>& out, std::chrono::milliseconds limit) {
  out.assign(static_cast<std::size_t>(recordSize), '\0');
  // Any result other than a whole record keeps the wait going until the limit. On a time-out, out
  // has still been resized and overwritten.
  return WaitUntil([&] { return stream.Receive(out.data(), recordSize) == recordSize; }, limit);
}

int StartPair(CNetStream& server, CNetStream& client, int recordSize, bool serverSends, const char* host) {
  // The server's Create waits for the client here, and nothing may ask the
  // handle its port meanwhile: the port is chosen beforehand.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = FreePort();
    if (port < 0) {
      continue;
    }
    auto accepted = std::async(std::launch::async, [&server, port, recordSize, serverSends] {
      return server.CreateServer(port, recordSize, static_cast<int>(kGenerous.count()), serverSends ? 1 : 0);
    });
    // The server may not listen yet: a refused client is simply made again.
    const auto deadline = std::chrono::steady_clock::now() + kGenerous;
    // Ends early when the server's Create has returned, whether it got a client or failed.
    while (accepted.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
      client.CreateClient(host, port, recordSize, serverSends ? 0 : 1);
      // Both outcomes end the wait: kConnected is success, kIdle a failed attempt that the loop
      // repeats after a short pause.
      WaitUntil([&] {
        const NetStreamState s = client.GetState();
        return s == NetStreamState::kConnected || s == NetStreamState::kIdle;
      });
      if (client.GetState() == NetStreamState::kConnected) {
        break;
      }
      accepted.wait_for(2ms);
    }
    // get blocks until the server's thread is done with the handle, so only then may this thread
    // destroy it or start another attempt.
    if (accepted.get() == 1 && client.GetState() == NetStreamState::kConnected) {
      return port;
    }
    client.Destroy();
    server.Destroy();
  }
  return -1;
}

// Without the higher-bit terms the bytes would repeat every 256 positions. With seed 1, position 0
// gives 8 and position 256 gives 33536 + 17 + 7 + 1, whose low byte is 25. Sizes must stay below
// about 16 million, where i * 131 no longer fits an int.
std::vector<char> Pattern(int size, int seed) {
  std::vector<char> bytes(static_cast<std::size_t>(size));
  for (int i = 0; i < size; ++i) {
    // The higher bits of the position count too: a piece of a large record
    // put in the wrong place (a shift by a multiple of 256) shows.
    const int value = i * 131 + (i >> 8) * 17 + (i >> 16) * 89 + seed * 7 + 1;
    bytes[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xFF);
  }
  return bytes;
}

// Uses the steady clock, so changes to the system time do not matter. Parts of a millisecond are
// cut off.
long long MillisecondsOf(const std::function<void()>& action) {
  const auto start = std::chrono::steady_clock::now();
  action();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace wirekit::test
