// A TCP relay on 127.0.0.1 that sits between the two ends of one
// connection and injects faults into it: it stalls (stops moving bytes in
// both directions, so that the ends' buffers fill), disconnects (closes
// both sides), resets (closes both sides with SO_LINGER {1, 0}), and may cut
// every write into small random pieces. Plain POSIX sockets on a thread of
// its own.
//
// Ownership: the relay owns its sockets and its thread; the destructor
// closes both and joins the thread.
//
// Distinct objects: safe. Shared objects: every member is safe from any
// thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <thread>

namespace wirekit::soak {

class FaultProxy {
 public:
  // Relays the one connection that comes to Port() to 127.0.0.1:target.
  FaultProxy(int target, bool fragment, std::uint32_t seed) : m_target(target), m_fragment(fragment), m_random(seed) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(0);
    socklen_t length = sizeof addr;
    if (m_listener >= 0 && ::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(m_listener, 1) == 0 && ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
      m_port = ntohs(addr.sin_port);
    }
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_thread = std::thread([this] { Main(); });
  }
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;
  ~FaultProxy() {
    Command(Mode::kEnd);
    m_thread.join();
    ::close(m_wake);
  }

  int Port() const { return m_port; }
  bool Connected() const { return m_connected.load(); }

  void Stall(bool on) { Command(on ? Mode::kStalled : Mode::kRelay); }
  void Disconnect() { Command(Mode::kDisconnect); }
  void Reset() { Command(Mode::kReset); }

 private:
  enum class Mode { kRelay, kStalled, kDisconnect, kReset, kEnd };

  static sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    return addr;
  }

  void Command(Mode mode) {
    m_mode.store(mode);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_wake, &one, sizeof one);
  }

  static void NoDelay(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  static void CloseHard(int& fd) {
    if (fd >= 0) {
      const linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      ::close(fd);
      fd = -1;
    }
  }
  static void CloseSoft(int& fd) {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }

  // Waits for the one client, then connects to the target.
  bool Open() {
    pollfd polls[2] = {{m_listener, POLLIN, 0}, {m_wake, POLLIN, 0}};
    while (m_mode.load() != Mode::kEnd) {
      if (::poll(polls, 2, -1) < 0 && errno != EINTR) {
        return false;
      }
      if ((polls[1].revents & POLLIN) != 0) {
        std::uint64_t value = 0;
        [[maybe_unused]] const ssize_t n = ::read(m_wake, &value, sizeof value);
        if (m_mode.load() == Mode::kDisconnect || m_mode.load() == Mode::kReset) {
          return false;
        }
      }
      if ((polls[0].revents & POLLIN) != 0) {
        m_client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        break;
      }
    }
    if (m_client < 0) {
      return false;
    }
    // The far end may open its listener a moment after it was asked to.
    const sockaddr_in addr = Loopback(m_target);
    for (int attempt = 0;; ++attempt) {
      m_server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(m_server, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        break;
      }
      const int error = errno;
      CloseSoft(m_server);
      if (error != ECONNREFUSED || attempt >= 400 || m_mode.load() != Mode::kRelay) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    NoDelay(m_client);
    NoDelay(m_server);
    m_connected.store(true);
    return true;
  }

  // One direction of the relay: bytes read from `from` and not yet
  // written to `to`. Nothing blocks: a full far end leaves the bytes
  // pending, and the loop waits for room.
  struct Direction {
    int* from;
    int* to;
    std::string pending;
    bool ended = false;  // `from` has closed and everything went on
  };

  void Read(Direction& d) {
    char buffer[65536];
    const ssize_t n = ::recv(*d.from, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      d.pending.assign(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      d.ended = true;
      ::shutdown(*d.to, SHUT_WR);
    }
  }

  // False when the far end is gone.
  bool Write(Direction& d) {
    while (!d.pending.empty()) {
      std::size_t piece = d.pending.size();
      if (m_fragment) {
        piece = std::min<std::size_t>(piece, std::uniform_int_distribution<std::size_t>(1, 700)(m_random));
      }
      const ssize_t sent = ::send(*d.to, d.pending.data(), piece, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return true;
      }
      if (sent <= 0) {
        return false;
      }
      d.pending.erase(0, static_cast<std::size_t>(sent));
    }
    return true;
  }

  void Main() {
    Direction up{&m_client, &m_server, {}, false};
    Direction down{&m_server, &m_client, {}, false};
    bool open = Open();
    while (open && !(up.ended && down.ended)) {
      const Mode mode = m_mode.load();
      if (mode == Mode::kEnd || mode == Mode::kDisconnect || mode == Mode::kReset) {
        break;
      }
      const bool moving = mode != Mode::kStalled;
      auto interest = [&](const Direction& d, int fd) {
        short events = 0;
        if (moving && !d.ended && d.pending.empty() && *d.from == fd) {
          events |= POLLIN;
        }
        return events;
      };
      pollfd polls[3] = {{m_client, 0, 0}, {m_server, 0, 0}, {m_wake, POLLIN, 0}};
      polls[0].events = static_cast<short>(interest(up, m_client) | (moving && !down.pending.empty() ? POLLOUT : 0));
      polls[1].events = static_cast<short>(interest(down, m_server) | (moving && !up.pending.empty() ? POLLOUT : 0));
      if (::poll(polls, 3, -1) < 0 && errno != EINTR) {
        break;
      }
      if ((polls[2].revents & POLLIN) != 0) {
        std::uint64_t value = 0;
        [[maybe_unused]] const ssize_t n = ::read(m_wake, &value, sizeof value);
        continue;
      }
      const std::size_t before = up.pending.size() + down.pending.size();
      bool acted = false;
      if ((polls[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !up.ended && up.pending.empty() && moving) {
        Read(up);
        acted = true;
      }
      if ((polls[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !down.ended && down.pending.empty() && moving) {
        Read(down);
        acted = true;
      }
      if (moving) {
        open = Write(up) && Write(down);
      }
      if (!acted && up.pending.size() + down.pending.size() == before) {
        // Only a hang-up that cannot be acted on yet (it is reported
        // whatever the interest): do not spin on it.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    if (m_mode.load() == Mode::kReset) {
      CloseHard(m_client);
      CloseHard(m_server);
    } else {
      CloseSoft(m_client);
      CloseSoft(m_server);
    }
    CloseSoft(m_listener);
    m_connected.store(false);
  }

  const int m_target;
  const bool m_fragment;
  std::mt19937 m_random;  // the relay thread's
  int m_listener = -1;
  int m_client = -1;
  int m_server = -1;
  int m_wake = -1;
  int m_port = -1;
  std::atomic<Mode> m_mode{Mode::kRelay};
  std::atomic<bool> m_connected{false};
  std::thread m_thread;  // last: it uses everything above
};

}  // namespace wirekit::soak
