// The raw reader that event streams are measured against: what a competent
// engineer writes for a one-way stream of records read by an event loop.
// One thread waits in epoll; each readiness event gets one receive as large
// as the event stream's (EventStreamShape);
// what it got is handed on in units of at most one record (one count per
// unit, as the library's receive callback is called once per record); and,
// when the receive got less than it asked (the kernel's queue is empty),
// the socket is told to acknowledge at once (TCP_QUICKACK), as the library's
// event stream does, so that a sender with Nagle's algorithm is not held
// until a delayed acknowledgement.
//
// Distinct objects: safe. One reader per descriptor.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bench/support/AwaitedCount.h"

namespace wirekit::bench {

// The library's event socket reads ahead up to this much at a time, and
// receives a unit of at least kDirectRead, when nothing is read ahead,
// straight into the caller's buffer with one call.
inline constexpr std::size_t kLargeRead = 256 * 1024;
inline constexpr std::size_t kDirectRead = 16 * 1024;

struct ReaderShape {
  std::size_t readBytes = kLargeRead;  // asked of each receive
  std::size_t unitBytes = 0;           // handed on at most per count (the record size)
  bool ackPromptly = true;             // TCP_QUICKACK after a read that emptied the queue
};

// The bytes per receive of an event stream of `record`-byte records: one
// record a call from kDirectRead up, the read-ahead's size below.
inline ReaderShape EventStreamShape(std::size_t record) {
  return ReaderShape{.readBytes = record >= kDirectRead ? record : kLargeRead, .unitBytes = record};
}

// Reads `fd` until stopFd turns readable or the peer closes.
inline void EpollReader(int fd, int stopFd, ReaderShape shape, AwaitedCount& counter) {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  ev.data.fd = stopFd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, stopFd, &ev);
  std::vector<char> buffer(shape.readBytes);
  const std::size_t unit = shape.unitBytes > 0 ? shape.unitBytes : shape.readBytes;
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
        continue;
      }
      const auto bytes = static_cast<std::size_t>(got);
      if (shape.ackPromptly && bytes < buffer.size()) {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
      }
      for (std::size_t at = 0; at < bytes; at += unit) {
        counter.Add(std::min(unit, bytes - at));
      }
    }
  }
  ::close(ep);
}

}  // namespace wirekit::bench
