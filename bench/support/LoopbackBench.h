// Pieces that several benchmark programs share: a free loopback port, a
// byte count awaited with a limit, the raw epoll reader that event streams
// are measured against, and the port of a blocking listener.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "wirekit/ksocket/KSocketListener.h"
#include "wirekit/platform/WinSock.h"

namespace wirekit::bench {

// A lost byte fails the benchmark instead of hanging it.
inline constexpr auto kByteWait = std::chrono::seconds(30);

// A port on 127.0.0.1 that was free a moment ago, for the services that
// take a port number and cannot be given 0; -1 when none could be had.
inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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

// Bytes counted on one thread, awaited on another, with a limit.
class ByteCounter {
 public:
  void Add(std::uint64_t n) {
    const std::uint64_t total = m_bytes.fetch_add(n, std::memory_order_relaxed) + n;
    if (total >= m_target.load(std::memory_order_relaxed)) {
      std::lock_guard lock(m_mutex);
      m_changed.notify_all();
    }
  }
  // False when `total` was not reached within kByteWait.
  bool WaitFor(std::uint64_t total) {
    m_target.store(total, std::memory_order_relaxed);
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, kByteWait, [&] { return m_bytes.load(std::memory_order_relaxed) >= total; });
  }
  std::uint64_t Bytes() const { return m_bytes.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> m_bytes{0};
  std::atomic<std::uint64_t> m_target{~std::uint64_t{0}};
  std::mutex m_mutex;
  std::condition_variable m_changed;
};

// The raw reader of an event stream: one receive of at most `bufferBytes`
// per readiness event, counted, until stopFd turns readable or the peer
// closes.
inline void EpollReader(int fd, int stopFd, std::size_t bufferBytes, ByteCounter& counter) {
  const int ep = ::epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  ev.data.fd = stopFd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, stopFd, &ev);
  std::vector<char> buffer(bufferBytes);
  for (bool stop = false; !stop;) {
    epoll_event ready[2];
    const int n = ::epoll_wait(ep, ready, 2, -1);
    for (int i = 0; i < n && !stop; ++i) {
      if (ready[i].data.fd == stopFd) {
        stop = true;
        continue;
      }
      const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (got <= 0) {
        stop = true;
      } else {
        counter.Add(static_cast<std::uint64_t>(got));
      }
    }
  }
  ::close(ep);
}

// The port a blocking listener was given by the system.
inline int ListenerPort(const CKSocketListener& listener) {
  SOCKADDR_IN local{};
  int length = sizeof local;
  getsockname(listener.GetSocket(), reinterpret_cast<SOCKADDR*>(&local), &length);
  return ntohs(local.sin_port);
}

}  // namespace wirekit::bench
