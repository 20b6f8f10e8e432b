// SIGINT and SIGTERM for the commands that run until told to stop: blocked
// (in the calling thread, and so in every thread started after it) and read
// from a descriptor, so that every wait of the command can also end on them;
// a closed standard output shows as a failed write instead of killing the
// command.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <optional>

namespace wirekit::tool {

class SignalWatch {
 public:
  SignalWatch() {
    sigemptyset(&m_set);
    sigaddset(&m_set, SIGINT);
    sigaddset(&m_set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &m_set, &m_old);
    m_fd = signalfd(-1, &m_set, SFD_CLOEXEC | SFD_NONBLOCK);
    signal(SIGPIPE, SIG_IGN);
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  ~SignalWatch() {
    if (m_fd >= 0) {
      close(m_fd);
    }
    pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
  }

  bool Valid() const { return m_fd >= 0; }
  int Fd() const { return m_fd; }
  // The signal that arrived, once one has.
  std::optional<int> Take() {
    signalfd_siginfo info{};
    if (read(m_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      return static_cast<int>(info.ssi_signo);
    }
    return std::nullopt;
  }

 private:
  sigset_t m_set{};
  sigset_t m_old{};
  int m_fd = -1;
};

}  // namespace wirekit::tool
