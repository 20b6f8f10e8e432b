/*
 * One thread waits on m_ended for m_done: the destructor sets it and joins, or the limit passes
 * and the thread aborts the process.
 */
#include "support/Watchdog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace wirekit::test {

Watchdog::Watchdog(std::string what, std::chrono::milliseconds limit) {
  m_thread = std::thread([this, what = std::move(what), limit] {
    std::unique_lock lock(m_mutex);
    if (m_ended.wait_for(lock, limit, [this] { return m_done; })) {
      return;
    }
    ADD_FAILURE() << "hung: " << what;
    std::fprintf(stderr, "watchdog: %s did not end within %lld ms; aborting\n", what.c_str(),
                 static_cast<long long>(limit.count()));
    // abort need not flush stdio buffers, so output still held there could be lost without this.
    std::fflush(nullptr);
    std::abort();  // the hung threads cannot be freed from here
  });
}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(m_mutex);
    m_done = true;
  }
  m_ended.notify_all();
  m_thread.join();
}

}  // namespace wirekit::test
