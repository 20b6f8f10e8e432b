// A thread that runs the ordinary message loop (GetMessage/DispatchMessage)
// and runs test code on itself on request, so that windows can be owned by
// a thread other than the test's.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/Support.h"
#include "wirekit/platform/kernel/Thread.h"
#include "wirekit/platform/window/Window.h"

namespace wirekit::test {

class LoopThread {
 public:
  LoopThread() {
    std::promise<DWORD> started;
    std::future<DWORD> id = started.get_future();
    m_thread = std::thread([this, promise = std::move(started)]() mutable { Main(promise); });
    m_id = id.get();
  }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;
  ~LoopThread() { Stop(); }

  DWORD Id() const { return m_id; }

  // Runs fn on the loop thread, from its loop, and returns its result.
  template <typename F>
  auto Run(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    std::future<R> result = task->get_future();
    {
      std::lock_guard lock(m_mutex);
      m_tasks.push_back([task] { (*task)(); });
      // The loop takes tasks by index, so the vector may grow meanwhile.
      const auto index = static_cast<WPARAM>(m_tasks.size() - 1);
      EXPECT_TRUE(PostThreadMessage(m_id, kRunTask, index, 0));
    }
    if (result.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "the loop thread did not run the task in time";
      std::abort();  // the task still refers to the caller's state
    }
    return result.get();
  }

  void Stop() {
    if (m_thread.joinable()) {
      PostThreadMessage(m_id, WM_QUIT, 0, 0);
      m_thread.join();
    }
  }

 private:
  static constexpr UINT kRunTask = WM_USER + 0x300;

  void Main(std::promise<DWORD>& started) {
    started.set_value(GetCurrentThreadId());
    MSG msg{};
    while (GetMessage(&msg, nullptr, 0, 0)) {
      if (msg.hwnd != nullptr) {
        DispatchMessage(&msg);
      } else if (msg.message == kRunTask) {
        std::function<void()> task;
        {
          std::lock_guard lock(m_mutex);
          task = m_tasks[msg.wParam];
        }
        task();
      }
    }
  }

  std::mutex m_mutex;
  std::vector<std::function<void()>> m_tasks;
  DWORD m_id = 0;
  std::thread m_thread;
};

}  // namespace wirekit::test
