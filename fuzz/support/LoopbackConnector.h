// Connections to a loopback port that all leave from one local port and
// leave nothing behind when they go.
//
// A harness whose peer ends connections (a node closes one that carried a
// fault) needs a new connection for the input after each end: tens of
// thousands in a run. If each took an ephemeral port of its own, the
// harness would fail whenever other tests on the machine had used up the
// range at that moment (a port that a socket bound stays taken while its
// connection waits in TIME_WAIT, a minute, and no plain connect may use it
// meanwhile). So the first connection's local port is kept for the whole
// run: the next connection's socket binds it (SO_REUSEADDR) while the old
// one still holds it, and the old one is then reset (SO_LINGER of 0) rather
// than closed, so that neither end keeps it in TIME_WAIT and the same pair
// of ports may connect again at once. Reset is right only where the harness
// is done with the connection: its peer has ended it, or the run is over.
//
// A connect that a signal cuts short goes on in the background (libFuzzer's
// time-out alarm, SIGALRM, comes every few seconds and does not restart
// calls): its end is waited for, not replaced by a second attempt, which
// would leave the first to be accepted as a connection nobody writes to.
// A call that the machine refuses for the moment (no port or buffers free)
// is tried again a few times within a few seconds, each time with a line on
// stderr that gives the call and the reason; a refusal that lasts, or one
// that no wait mends (the listener gone, this process out of descriptors),
// fails the harness with its reason.
//
// Ownership: owns the current connection's descriptor (reset by the
// destructor). Distinct objects: safe. Shared objects: unsafe.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#include "Failure.h"
#include "RunningLimit.h"

namespace fuzz {

class LoopbackConnector {
 public:
  // Connections will go to 127.0.0.1:port.
  explicit LoopbackConnector(int port) : m_port(port) {}
  ~LoopbackConnector() { Reset(m_fd); }
  LoopbackConnector(const LoopbackConnector&) = delete;
  LoopbackConnector& operator=(const LoopbackConnector&) = delete;

  // Resets the current connection, if any, and makes a new one; its
  // descriptor (owned by the connector).
  int Reconnect() {
    int pauseMs = kFirstPauseMs;
    for (int tries = 1;; ++tries) {
      Refusal refusal;
      if (TryConnect(&refusal)) {
        return m_fd;
      }
      if (!Passing(refusal.error) || tries == kMostTries) {
        char what[96];
        std::snprintf(what, sizeof what, "cannot connect to its own listener (%d %s; %s)", tries,
                      tries == 1 ? "try" : "tries", refusal.call);
        FailCall(what, refusal.error);
      }
      std::fprintf(stderr, "%s: %s: %s (errno %d); trying again in %d ms\n", kTarget, refusal.call,
                   std::strerror(refusal.error), refusal.error, pauseMs);
      std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
      pauseMs = pauseMs * 2 > kLongestPauseMs ? kLongestPauseMs : pauseMs * 2;
    }
  }

  int Fd() const { return m_fd; }

 private:
  // Ten tries, pauses doubling from 10 ms to 1 s: about four seconds in
  // all, well inside libFuzzer's time for one input.
  static constexpr int kMostTries = 10;
  static constexpr int kFirstPauseMs = 10;
  static constexpr int kLongestPauseMs = 1000;
  // How long an interrupted connect may take to end, in running time.
  static constexpr std::chrono::seconds kConnectLimit{5};

  // The call that failed and its errno.
  struct Refusal {
    const char* call = "";
    int error = 0;
  };

  static sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    return addr;
  }

  // Errors that a moment may mend: the machine is short of ports, buffers
  // or descriptors.
  static bool Passing(int error) {
    switch (error) {
      case EADDRNOTAVAIL:
      case EADDRINUSE:
      case EAGAIN:
      case ENOBUFS:
      case ENOMEM:
      case ENFILE:
        return true;
      default:
        return false;
    }
  }

  static void AllowRebind(int fd) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }

  // The connection is gone for good: a reset, so nothing waits in
  // TIME_WAIT for it on either end.
  static void Reset(int fd) {
    if (fd < 0) {
      return;
    }
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
  }

  bool TryConnect(Refusal* refusal) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      *refusal = {"socket", errno};
      return false;
    }
    // Bound before the old connection goes, so that the port is never free
    // for somebody else to take in between.
    const bool kept = m_localPort != 0 && BindKept(fd);
    Reset(m_fd);
    m_fd = -1;
    const sockaddr_in to = Loopback(m_port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      const int error = errno == EINTR ? FinishConnect(fd) : errno;
      if (error != 0) {
        *refusal = {"connect", error};
        Reset(fd);
        return false;
      }
    }
    if (!kept) {
      // The first connection (or one after the kept port was lost) takes a
      // port as any client does: a plain connect may share a port with
      // connections to other places, which a bind of a port could not.
      AllowRebind(fd);
      sockaddr_in local{};
      socklen_t length = sizeof local;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        *refusal = {"getsockname", errno};
        Reset(fd);
        return false;
      }
      m_localPort = ntohs(local.sin_port);
    }
    m_fd = fd;
    return true;
  }

  // Waits for the end of a connect that a signal cut short; its error, 0
  // once connected.
  static int FinishConnect(int fd) {
    RunningLimit left(kConnectLimit);
    for (;;) {
      pollfd writable{fd, POLLOUT, 0};
      const int ready = ::poll(&writable, 1, static_cast<int>(RunningLimit::kLookEvery.count()));
      if (ready > 0) {
        int error = 0;
        socklen_t length = sizeof error;
        return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 ? error : errno;
      }
      if (ready < 0 && errno != EINTR) {
        return errno;
      }
      if (!left.Left()) {
        return ETIMEDOUT;
      }
    }
  }

  // Binds the kept local port; false (and the port forgotten) when somebody
  // else took it while no connection of ours held it.
  bool BindKept(int fd) {
    AllowRebind(fd);
    const sockaddr_in kept = Loopback(m_localPort);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&kept), sizeof kept) == 0) {
      return true;
    }
    const int error = errno;
    std::fprintf(stderr, "%s: the local port %d: %s (errno %d); taking another\n", kTarget, m_localPort,
                 std::strerror(error), error);
    m_localPort = 0;
    return false;
  }

  const int m_port;
  int m_localPort = 0;
  int m_fd = -1;
};

}  // namespace fuzz
