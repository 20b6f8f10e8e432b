// Plain POSIX loopback sockets that play the far end of a connection, so
// that a test decides exactly which bytes go on the wire and when the
// connection ends (an orderly close, a reset, or nothing at all). Every wait
// has a deadline. The loopback is 127.0.0.1 unless a call is given another
// numeric address (::1, say).
//
// Distinct objects: safe. Shared objects: unsafe.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace wirekit::test {

class RawPeer {
 public:
  RawPeer() = default;
  explicit RawPeer(int fd) : m_fd(fd) {}
  RawPeer(RawPeer&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
  RawPeer& operator=(RawPeer&& other) noexcept;
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  ~RawPeer() { Close(); }

  bool Valid() const { return m_fd >= 0; }
  int Fd() const { return m_fd; }

  static constexpr const char* kIPv4 = "127.0.0.1";

  // A listener on `host` at a port the system picks.
  static RawPeer Listen(int backlog, int* port, const char* host = kIPv4);
  // Bound to a port on `host` and not listening: connecting is refused.
  static RawPeer BindOnly(int* port, const char* host = kIPv4);
  // Connected to host:port; retried while refused (the service may still
  // be opening its listener) until `limit` passes. Invalid on failure.
  static RawPeer Connect(int port, std::chrono::milliseconds limit, const char* host = kIPv4);
  // A connect that does not wait: Valid() at once; Established() tells later.
  static RawPeer ConnectLater(int port, const char* host = kIPv4);
  // Empty when a socket can listen on `host` here; otherwise why not (no
  // IPv6 on this machine, say).
  static std::string WhyNotOn(const char* host);
  // The connect of ConnectLater has completed within `limit` without error.
  bool Established(std::chrono::milliseconds limit) const;

  // The next connection on this listener within `limit`; invalid otherwise.
  RawPeer Accept(std::chrono::milliseconds limit) const;

  bool SendAll(std::string_view bytes) const;
  // Exactly `count` bytes, or fewer when the connection ends or `limit` passes.
  std::string Read(std::size_t count, std::chrono::milliseconds limit) const;
  // Reads whatever is waiting right now, without blocking.
  std::string Drain() const;
  // True when no byte arrives within `limit` (the connection still open).
  bool StaysQuiet(std::chrono::milliseconds limit) const;
  // Bytes waiting unread in the kernel.
  int Unread() const;

  // Orderly close (FIN).
  void Close();
  // Close with SO_LINGER {1, 0}: the other end gets a reset.
  void Reset();

 private:
  bool WaitFor(short events, std::chrono::milliseconds limit) const;

  int m_fd = -1;
};

// A raw listener whose accept queue is full: nobody accepts, and the
// connects that `Fill` made sit in the queue, so that a further connect's
// handshake is not answered (the system drops it and the connecting side
// retries for minutes).
class FullBacklog {
 public:
  // False when the queue could not be shown to be full.
  bool Fill(const char* host = RawPeer::kIPv4);
  int Port() const { return m_port; }
  // Takes the next connection from the queue (making room for another),
  // waiting at most `limit`; invalid when none came.
  RawPeer AcceptOne(std::chrono::milliseconds limit) const { return m_listener.Accept(limit); }

 private:
  RawPeer m_listener;
  std::vector<RawPeer> m_queued;
  int m_port = -1;
};

}  // namespace wirekit::test
