// Plain POSIX loopback sockets for the descriptor-limit cases. A RawClient
// takes its descriptor when it is made and connects later, so that a case
// can make its peers first and then run the process out of descriptors
// before they connect. Every wait has a deadline.
//
// Distinct objects: safe. Shared objects: unsafe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace wirekit::test {

class RawClient {
 public:
  RawClient();
  // Adopts a connected descriptor (one that RawListener accepted).
  explicit RawClient(int fd) : m_fd(fd) {}
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() { Close(); }

  bool Valid() const { return m_fd >= 0; }
  // Connects to 127.0.0.1:port within `limit` (the handshake ends in the
  // listener's backlog, whether or not it is accepted).
  bool Connect(int port, std::chrono::milliseconds limit);
  bool Send(std::string_view bytes) const;
  // Exactly `count` bytes, or fewer when the connection ends or `limit`
  // passes.
  std::string Read(std::size_t count, std::chrono::milliseconds limit) const;
  void Close();

 private:
  int m_fd = -1;
};

// A plain listener on 127.0.0.1 at a port the system picks, which accepts
// into RawAccepted descriptors.
class RawListener {
 public:
  RawListener();
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;
  ~RawListener();

  int Port() const { return m_port; }
  // The descriptor of the next connection within `limit`, or -1 (for
  // RawClient's adopting constructor).
  int Accept(std::chrono::milliseconds limit) const;

 private:
  int m_fd = -1;
  int m_port = 0;
};

}  // namespace wirekit::test
