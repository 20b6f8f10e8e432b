// Watchdog: the backstop that keeps the demo bounded. Several calls of the
// services wait without a limit by design (Stop of an event stream, a
// blocking receive, a send to a peer that does not read); if a service
// hangs in one, the watchdog says which service it was and ends the
// process with a failure instead of letting the demo hang.
//
// Ownership: owns one thread, which ends with the object.
//
// Distinct objects: safe. Shared objects: Arm and Disarm from one thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace wirekit::tool::demo {

class Watchdog {
 public:
  Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog();

  // From now on `what` must end within `limit`, or the process ends.
  void Arm(const std::string& what, std::chrono::seconds limit);
  void Disarm();

 private:
  void Watch();

  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_armed = false;
  bool m_quit = false;
  std::string m_what;
  std::chrono::seconds m_limit{0};
  std::chrono::steady_clock::time_point m_deadline;
  std::thread m_thread;
};

// Arms a watchdog for one scope.
class WatchdogScope {
 public:
  WatchdogScope(Watchdog& watchdog, const std::string& what, std::chrono::seconds limit) : m_watchdog(watchdog) {
    m_watchdog.Arm(what, limit);
  }
  WatchdogScope(const WatchdogScope&) = delete;
  WatchdogScope& operator=(const WatchdogScope&) = delete;
  ~WatchdogScope() { m_watchdog.Disarm(); }

 private:
  Watchdog& m_watchdog;
};

}  // namespace wirekit::tool::demo
