#include "demo/MessagePump.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "wirekit/platform/kernel/Thread.h"
#include "wirekit/platform/kernel/Types.h"

namespace wirekit::tool::demo {

namespace {

constexpr UINT kWmWake = WM_USER + 701;
constexpr UINT kWmDeadline = WM_USER + 702;

// Posts kWmDeadline to a thread once `limit` has passed, unless it is
// destroyed first. Each deadline carries a number of its own, so that one
// posted just as an earlier pump ended cannot end a later one.
class Deadline {
 public:
  Deadline(DWORD thread, std::chrono::milliseconds limit) : m_number(++s_last) {
    m_thread = std::thread([this, thread, limit] {
      std::unique_lock<std::mutex> lock(m_mutex);
      if (!m_changed.wait_for(lock, limit, [this] { return m_cancelled; })) {
        PostThreadMessage(thread, kWmDeadline, m_number, 0);
      }
    });
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_cancelled = true;
    }
    m_changed.notify_all();
    m_thread.join();
  }

  WPARAM Number() const { return m_number; }

 private:
  static inline thread_local WPARAM s_last = 0;
  const WPARAM m_number;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_cancelled = false;
  std::thread m_thread;
};

}  // namespace

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  if (done()) {
    return true;
  }
  const Deadline deadline(GetCurrentThreadId(), limit);
  MSG msg{};
  while (GetMessage(&msg, nullptr, 0, 0)) {
    if (msg.message == kWmDeadline && msg.wParam == deadline.Number()) {
      return done();
    }
    if (msg.message != kWmWake && msg.message != kWmDeadline) {
      DispatchMessage(&msg);
    }
    if (done()) {
      return true;
    }
  }
  PostQuitMessage(static_cast<int>(msg.wParam));  // leave the quit for the caller's own loop
  return false;
}

void WakePump() { PostThreadMessage(GetCurrentThreadId(), kWmWake, 0, 0); }

}  // namespace wirekit::tool::demo
