#include "demo/Watchdog.h"

#include <unistd.h>

#include <cstdlib>

#include "Command.h"

namespace wirekit::tool::demo {

Watchdog::Watchdog() : m_thread([this] { Watch(); }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_quit = true;
  }
  m_changed.notify_all();
  m_thread.join();
}

void Watchdog::Arm(const std::string& what, std::chrono::seconds limit) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_armed = true;
    m_what = what;
    m_limit = limit;
    m_deadline = std::chrono::steady_clock::now() + limit;
  }
  m_changed.notify_all();
}

void Watchdog::Disarm() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_armed = false;
  }
  m_changed.notify_all();
}

void Watchdog::Watch() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    if (m_quit) {
      return;
    }
    if (!m_armed) {
      m_changed.wait(lock);
      continue;
    }
    const std::chrono::steady_clock::time_point deadline = m_deadline;
    m_changed.wait_until(lock, deadline);
    if (m_quit || !m_armed || m_deadline != deadline || std::chrono::steady_clock::now() < deadline) {
      continue;  // disarmed, re-armed or woken early: look again
    }
    // The hung service still holds its threads and sockets, so nothing can
    // be torn down in order; say what hung and leave at once. write(2)
    // rather than the demo's stream, which the hung thread may be using.
    const std::string line = "\ndemo: FAILED: " + m_what + " did not finish within " +
                             std::to_string(m_limit.count()) + " s (hung)\n";
    [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    std::_Exit(kExitFailure);
  }
}

}  // namespace wirekit::tool::demo
