// A thread that runs the ordinary message loop (GetMessage, DispatchMessage)
// and, on request, calls of the test on itself, so that event-driven
// sockets can belong to a thread other than the test's, blocking calls
// included. Quit stops the thread as the library stops a worker of its own:
// it posts WM_QUIT and aborts the thread's blocking calls (a quit request
// alone would leave a blocking socket call in progress to complete); the
// loop then runs its teardown (on the thread, where the sockets belong) and
// the thread ends. Header-only, so that the load suite and the soak run
// (bench/soak) use it too.
//
// Distinct objects: safe. Shared objects: Post, Run, Quit and Id from any
// thread other than the loop's.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <memory>

#include "wirekit/platform/kernel/Thread.h"
#include "wirekit/platform/kernel/Types.h"
#include "wirekit/platform/kernel/detail/ThreadQueue.h"

namespace wirekit::test {

class OwnerLoop {
 public:
  // `teardown` runs on the loop thread after its loop has ended.
  explicit OwnerLoop(std::function<void()> teardown);
  OwnerLoop(const OwnerLoop&) = delete;
  OwnerLoop& operator=(const OwnerLoop&) = delete;
  ~OwnerLoop() { Quit(); }

  DWORD Id() const { return m_id; }

  // Runs `task` on the loop thread, from its loop, later.
  void Post(std::function<void()> task);
  // Runs `task` there and waits for it, at most `limit`: false on time-out
  // (the task still runs later; it must not refer to the caller's locals).
  bool Run(std::function<void()> task, std::chrono::milliseconds limit);
  // Ends the loop (and a blocking call in progress), runs the teardown and
  // waits for the thread. May be repeated.
  void Quit();

 private:
  static constexpr UINT kRunTask = WM_USER + 0x3F0;

  void Main(std::promise<DWORD>& started);

  std::function<void()> m_teardown;
  std::mutex m_mutex;
  std::deque<std::function<void()>> m_tasks;
  DWORD m_id = 0;
  std::thread m_thread;
};

inline OwnerLoop::OwnerLoop(std::function<void()> teardown) : m_teardown(std::move(teardown)) {
  std::promise<DWORD> started;
  std::future<DWORD> id = started.get_future();
  m_thread = std::thread([this, promise = std::move(started)]() mutable { Main(promise); });
  m_id = id.get();
}

inline void OwnerLoop::Post(std::function<void()> task) {
  {
    std::lock_guard lock(m_mutex);
    m_tasks.push_back(std::move(task));
  }
  PostThreadMessage(m_id, OwnerLoop::kRunTask, 0, 0);
}

inline bool OwnerLoop::Run(std::function<void()> task, std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  Post([task = std::move(task), done] {
    task();
    done->set_value();
  });
  return finished.wait_for(limit) == std::future_status::ready;
}

inline void OwnerLoop::Quit() {
  if (m_thread.joinable()) {
    PostThreadMessage(m_id, WM_QUIT, 0, 0);
    if (std::shared_ptr<detail::ThreadQueue> queue = detail::ThreadQueue::Find(m_id)) {
      queue->Abort();
    }
    m_thread.join();
  }
}

inline void OwnerLoop::Main(std::promise<DWORD>& started) {
  // The queue exists from here on, so nothing posted after the id is known
  // is lost.
  MSG msg{};
  PeekMessage(&msg, nullptr, 0, 0, 0);
  started.set_value(GetCurrentThreadId());
  while (GetMessage(&msg, nullptr, 0, 0)) {
    if (msg.hwnd != nullptr) {
      DispatchMessage(&msg);
      continue;
    }
    if (msg.message != OwnerLoop::kRunTask) {
      continue;
    }
    std::function<void()> task;
    {
      std::lock_guard lock(m_mutex);
      if (m_tasks.empty()) {
        continue;
      }
      task = std::move(m_tasks.front());
      m_tasks.pop_front();
    }
    task();
  }
  // Tasks that never ran are dropped here, on this thread, with whatever
  // they captured.
  {
    std::lock_guard lock(m_mutex);
    m_tasks.clear();
  }
  m_teardown();
}

}  // namespace wirekit::test
