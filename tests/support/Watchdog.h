// A deadline for test code whose fault is a hang (a deadlock between
// threads that cannot be broken from outside): if the guarded scope has not
// ended within its limit, the watchdog reports what hung and aborts the
// process, so the suite shows the fault at once instead of sitting until
// ctest's time-out.
//
// Ownership: owns one thread, which ends with the object.
//
// Distinct objects: safe. Shared objects: unsafe (one scope, one thread).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "support/Support.h"

namespace wirekit::test {

class Watchdog {
 public:
  explicit Watchdog(std::string what, std::chrono::milliseconds limit = kPatience);
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  // The scope ended in time: the watchdog stands down.
  ~Watchdog();

 private:
  std::mutex m_mutex;
  std::condition_variable m_ended;
  bool m_done = false;
  std::thread m_thread;
};

}  // namespace wirekit::test
