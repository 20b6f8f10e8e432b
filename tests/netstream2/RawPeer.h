// Plain POSIX loopback sockets that play the other end of an event stream,
// so that tests control exactly what goes on the wire and when. Every wait
// has a deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace wirekit::test {

class RawSocket {
 public:
  RawSocket() = default;
  explicit RawSocket(int fd) : m_fd(fd) {}
  RawSocket(RawSocket&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
  RawSocket& operator=(RawSocket&& other) noexcept;
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;
  ~RawSocket() { Close(); }

  bool Valid() const { return m_fd >= 0; }
  int Fd() const { return m_fd; }
  void Close();
  // Closes with SO_LINGER {1, 0}: the peer gets a reset instead of an end.
  void Reset();

  bool WriteAll(const void* data, std::size_t length) const;
  bool WriteAll(const std::string& data) const { return WriteAll(data.data(), data.size()); }
  // Exactly `length` bytes, or fewer when the connection ends or `limit` passes.
  std::string Read(std::size_t length, std::chrono::milliseconds limit) const;
  // Reads (and drops) until the peer's end arrives; false when `limit` passes.
  bool SeesEnd(std::chrono::milliseconds limit) const;
  // True when no byte is waiting right now (the connection still open).
  bool NothingWaiting() const;

 private:
  int m_fd = -1;
};

// A listening socket on 127.0.0.1 at a port chosen by the system.
RawSocket ListenLoopback(int backlog, int* port);
// A socket bound to a port on 127.0.0.1 but not listening: connects to it
// are refused.
RawSocket BindOnly(int* port);
// Accepts one connection within `limit`; invalid on time-out.
RawSocket AcceptWithin(const RawSocket& listener, std::chrono::milliseconds limit);
// A blocking connect to 127.0.0.1:port; invalid when it fails.
RawSocket ConnectLoopback(int port);
// True when nothing listens on (or is bound to) 127.0.0.1:port.
bool PortIsFree(int port);

}  // namespace wirekit::test
