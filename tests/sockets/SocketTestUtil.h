// Helpers of the socket suites: raw POSIX peers on 127.0.0.1 (the other end
// of every test connection is a plain system socket, so what the layer does
// is seen from outside), a message thread that runs a test body on its own
// loop, and a count of loop passes that proves a notice is not repeated
// without a sleep.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "support/Support.h"
#include "wirekit/platform/kernel/Handles.h"
#include "wirekit/platform/kernel/Types.h"

namespace wirekit::test {

// A POSIX descriptor owned by the test.
class Fd {
 public:
  explicit Fd(int fd = -1) : m_fd(fd) {}
  Fd(Fd&& other) noexcept : m_fd(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }

  int Get() const { return m_fd; }
  bool Valid() const { return m_fd >= 0; }
  int Release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  void Close();

 private:
  int m_fd;
};

// A listening socket on 127.0.0.1 with a port chosen by the system.
Fd RawListen(int* port, int backlog = 16);
// A socket bound to 127.0.0.1 on a system-chosen port that does not listen:
// connecting to that port is refused.
Fd RawBoundNotListening(int* port);
Fd RawConnect(int port);
// The same on the IPv6 loopback, ::1.
Fd RawListenV6(int* port, int backlog = 16);
Fd RawConnectV6(int port);
// Empty when ::1 can be listened on here; otherwise why not.
std::string WhyNoIPv6Loopback();
// The local port of a raw socket.
int RawLocalPort(int fd);
Fd RawAccept(int listening);
bool RawSendAll(int fd, const void* data, std::size_t size);
// Reads until `size` bytes came or the peer closed; the bytes read.
std::string RawReceive(int fd, std::size_t size);
// Closes with SO_LINGER {1, 0}: the peer sees a reset instead of a close.
void RawReset(Fd& fd);
void RawSetNoDelay(int fd);
void RawSetReceiveBuffer(int fd, int bytes);
void RawSetSendBuffer(int fd, int bytes);

// The calling thread's kernel id, and a wait until that thread sleeps in
// the kernel (blocked in a call), read from /proc: a test can then act
// while a call is known to be in progress, without a settle-sleep.
int CurrentTid();
bool WaitUntilSleeping(int tid);

// Runs `passes` passes of the calling thread's loop (each GetMessage runs
// one pass of socket notifications before it returns the message that was
// posted for it). A notice that repeated on its own would run once a pass.
void RunLoopPasses(int passes);

// A thread with a message loop: `body` runs on it first (make sockets
// there), then its loop runs until WM_QUIT. Join waits for the end.
class MessageThread {
 public:
  explicit MessageThread(std::function<void()> body);
  MessageThread(const MessageThread&) = delete;
  MessageThread& operator=(const MessageThread&) = delete;
  ~MessageThread();

  DWORD Id() const { return m_id; }
  // Runs `work` on the thread's loop and waits until it has run.
  bool Run(const std::function<void()>& work);
  void Quit();
  bool Join(std::chrono::milliseconds limit = kPatience);

 private:
  static DWORD Main(LPVOID self);

  std::function<void()> m_body;
  HANDLE m_thread = nullptr;
  DWORD m_id = 0;
  bool m_joined = false;
};

// Descriptors and socket handles open before a test, compared after it.
class LeakCheck {
 public:
  LeakCheck();
  void Verify() const;

 private:
  int m_descriptors;
  std::size_t m_sockets;
};

// A byte pattern in which a misplaced or repeated piece shows.
std::string Pattern(std::size_t size, unsigned seed = 1);

}  // namespace wirekit::test
