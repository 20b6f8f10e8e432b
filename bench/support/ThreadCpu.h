// The processor time (user and system) that one thread has used, read from
// any thread: how much a server thread spends per message, apart from the
// threads that feed it.
//
// Distinct objects: safe. Shared objects: Seconds from any thread.
#pragma once

#include <pthread.h>
#include <time.h>

namespace wirekit::bench {

class ThreadCpuClock {
 public:
  // The thread must outlive every reading.
  explicit ThreadCpuClock(pthread_t thread) {
    if (::pthread_getcpuclockid(thread, &m_clock) != 0) {
      m_valid = false;
    }
  }
  // 0 when the clock could not be had.
  double Seconds() const {
    timespec ts{};
    if (!m_valid || ::clock_gettime(m_clock, &ts) != 0) {
      return 0;
    }
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }

 private:
  clockid_t m_clock{};
  bool m_valid = true;
};

}  // namespace wirekit::bench
