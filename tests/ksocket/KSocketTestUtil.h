// Helpers shared by the blocking-socket suites: events that close
// themselves, raw loopback sockets through the platform layer, connected
// stream pairs and byte patterns that show a misplaced piece.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/Support.h"
#include "wirekit/ksocket/KSocketListener.h"
#include "wirekit/ksocket/KSocketStream.h"
#include "wirekit/platform/kernel/Handles.h"
#include "wirekit/platform/socket/WinSock.h"
#include "wirekit/platform/socket/detail/SocketTable.h"

namespace wirekit::test {

// Fails a test that leaves a socket handle open.
class SocketLeakCheck : public ::testing::Test {
 protected:
  void SetUp() override { m_open = detail::OpenSocketCount(); }
  void TearDown() override { EXPECT_EQ(detail::OpenSocketCount(), m_open) << "a socket was left open"; }

 private:
  std::size_t m_open = 0;
};

// An auto-reset event owned by the test.
class Event {
 public:
  Event() : m_handle(CreateEvent(nullptr, FALSE, FALSE, nullptr)) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() { CloseHandle(m_handle); }

  HANDLE Get() const { return m_handle; }
  void Set() const { SetEvent(m_handle); }
  bool Wait(std::chrono::milliseconds limit = kPatience) const {
    return WaitForSingleObject(m_handle, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
  }

 private:
  HANDLE m_handle;
};

// A platform socket handle owned by the test.
class Socket {
 public:
  explicit Socket(SOCKET s = INVALID_SOCKET) : m_s(s) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { Close(); }

  SOCKET Get() const { return m_s; }
  // Hands the handle to a new owner.
  SOCKET Release() {
    const SOCKET s = m_s;
    m_s = INVALID_SOCKET;
    return s;
  }
  void Reset(SOCKET s) {
    Close();
    m_s = s;
  }
  void Close() {
    if (m_s != INVALID_SOCKET) {
      wirekit::closesocket(m_s);
      m_s = INVALID_SOCKET;
    }
  }

 private:
  SOCKET m_s;
};

inline int LocalPort(SOCKET s) {
  SOCKADDR_IN addr{};
  int length = sizeof addr;
  if (wirekit::getsockname(s, reinterpret_cast<SOCKADDR*>(&addr), &length) == SOCKET_ERROR) {
    return -1;
  }
  return wirekit::ntohs(addr.sin_port);
}

inline SOCKADDR_IN Loopback(int port) {
  SOCKADDR_IN addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = wirekit::htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = wirekit::htonl(0x7F000001u);
  return addr;
}

// A socket bound to a port of the system's choice on 127.0.0.1; listening
// when asked (else connecting to it is refused).
inline SOCKET BoundSocket(bool listening) {
  const SOCKET s = wirekit::socket(AF_INET, SOCK_STREAM, 0);
  const SOCKADDR_IN addr = Loopback(0);
  if (s == INVALID_SOCKET || wirekit::bind(s, reinterpret_cast<const SOCKADDR*>(&addr), sizeof addr) == SOCKET_ERROR ||
      (listening && wirekit::listen(s, 5) == SOCKET_ERROR)) {
    ADD_FAILURE() << "cannot bind a loopback socket, error " << WSAGetLastError();
  }
  return s;
}

inline SOCKET ConnectedSocket(int port) {
  const SOCKET s = wirekit::socket(AF_INET, SOCK_STREAM, 0);
  const SOCKADDR_IN addr = Loopback(port);
  if (wirekit::connect(s, reinterpret_cast<const SOCKADDR*>(&addr), sizeof addr) == SOCKET_ERROR) {
    ADD_FAILURE() << "cannot connect to port " << port << ", error " << WSAGetLastError();
  }
  return s;
}

// Sends all of `data` with the platform's send.
inline bool SendAll(SOCKET s, const std::vector<char>& data, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const int sent = wirekit::send(s, data.data() + done, static_cast<int>(count - done), 0);
    if (sent <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(sent);
  }
  return true;
}

// Bytes that differ from one position to the next over a long stretch, so
// that a piece sent from a wrong offset shows in the data.
inline std::vector<char> Pattern(std::size_t size, unsigned seed = 0) {
  std::vector<char> data(size);
  std::uint32_t x = 2463534242u ^ seed;
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return data;
}

// A listener, a stream connected to it and the stream it accepted.
struct StreamPair {
  CKSocketListener listener;
  CKSocketStream client;
  CKSocketStream server;
  int port = -1;

  // The client connects (the backlog holds it), then the server accepts.
  bool Connect(DWORD blockSize) {
    if (listener.Create(0, nullptr) == 0) {
      return false;
    }
    port = LocalPort(listener.GetSocket());
    return client.Create("127.0.0.1", port, blockSize) == 1 && server.Create(&listener, blockSize) == 1;
  }
};

}  // namespace wirekit::test
