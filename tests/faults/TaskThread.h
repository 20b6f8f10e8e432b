// A plain thread that runs the calls given to it one after the other, for
// the blocking calls of a service (connects, accepts, sends and receives)
// that a test must be able to end from its own thread.
//
// Distinct objects: safe. Shared objects: Post, Idle and Join from any
// thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace wirekit::test {

class TaskThread {
 public:
  TaskThread() : m_thread([this] { Main(); }) {}
  TaskThread(const TaskThread&) = delete;
  TaskThread& operator=(const TaskThread&) = delete;
  ~TaskThread() { Join(); }

  void Post(std::function<void()> task) {
    {
      std::lock_guard lock(m_mutex);
      m_tasks.push_back(std::move(task));
    }
    m_changed.notify_all();
  }

  // Nothing queued and nothing running.
  bool Idle() const {
    std::lock_guard lock(m_mutex);
    return m_tasks.empty() && !m_running;
  }

  // Runs what is queued, then ends the thread. The caller makes sure that
  // every queued call can end (by destroying what it blocks on).
  void Join() {
    {
      std::lock_guard lock(m_mutex);
      m_ending = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable()) {
      m_thread.join();
    }
  }

 private:
  void Main() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_changed.wait(lock, [&] { return m_ending || !m_tasks.empty(); });
      if (m_tasks.empty()) {
        return;
      }
      std::function<void()> task = std::move(m_tasks.front());
      m_tasks.pop_front();
      m_running = true;
      lock.unlock();
      task();
      lock.lock();
      m_running = false;
    }
  }

  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<std::function<void()>> m_tasks;
  bool m_running = false;
  bool m_ending = false;
  std::thread m_thread;
};

}  // namespace wirekit::test
