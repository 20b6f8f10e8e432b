// Message threads: the round trip of a posted message between two message
// threads (post, handler, event back) beside a plain mutex + condition
// variable hand-off, and the processor time of idle message threads.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "wirekit/platform/kernel/Handles.h"
#include "wirekit/platform/kernel/Thread.h"

namespace {

using namespace wirekit;

constexpr UINT kPing = WM_USER + 1;

struct Echo {
  HANDLE reply;
};

// Answers every kPing by signalling the event passed in lParam.
DWORD EchoThread(LPVOID) {
  MSG msg{};
  while (GetMessage(&msg, nullptr, 0, 0)) {
    if (msg.message == kPing) {
      SetEvent(reinterpret_cast<HANDLE>(msg.lParam));
    }
  }
  return 0;
}

void BM_PostedMessageRoundTrip(benchmark::State& state) {
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, &EchoThread, nullptr, 0, &id);
  HANDLE reply = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  for (auto _ : state) {
    PostThreadMessage(id, kPing, 0, reinterpret_cast<LPARAM>(reply));
    WaitForSingleObject(reply, INFINITE);
  }
  PostThreadMessage(id, WM_QUIT, 0, 0);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  CloseHandle(reply);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostedMessageRoundTrip)->UseRealTime();

void BM_MutexConditionRoundTrip(benchmark::State& state) {
  std::mutex m;
  std::condition_variable cv;
  int ping = 0;
  int pong = 0;
  bool stop = false;
  std::thread echo([&] {
    std::unique_lock lock(m);
    for (;;) {
      cv.wait(lock, [&] { return stop || ping != pong; });
      if (stop) {
        return;
      }
      pong = ping;
      cv.notify_all();
    }
  });
  for (auto _ : state) {
    std::unique_lock lock(m);
    ++ping;
    cv.notify_all();
    cv.wait(lock, [&] { return pong == ping; });
  }
  {
    std::lock_guard lock(m);
    stop = true;
  }
  cv.notify_all();
  echo.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexConditionRoundTrip)->UseRealTime();

// 100 message threads waiting in GetMessage for 2 seconds: the process's
// processor time over that span, reported as a counter (it should be ~0).
void BM_IdleMessageThreadsCpu(benchmark::State& state) {
  constexpr int kThreads = 100;
  for (auto _ : state) {
    std::vector<HANDLE> threads;
    std::vector<DWORD> ids;
    for (int i = 0; i < kThreads; ++i) {
      DWORD id = 0;
      threads.push_back(CreateThread(nullptr, 0, &EchoThread, nullptr, 0, &id));
      ids.push_back(id);
    }
    Sleep(100);  // let them all reach their wait
    timespec a{};
    timespec b{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
    Sleep(2000);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
    const double cpuMs = (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
    state.counters["cpu_ms_per_2s"] = cpuMs;
    for (int i = 0; i < kThreads; ++i) {
      PostThreadMessage(ids[static_cast<std::size_t>(i)], WM_QUIT, 0, 0);
    }
    for (HANDLE h : threads) {
      WaitForSingleObject(h, INFINITE);
      CloseHandle(h);
    }
  }
}
BENCHMARK(BM_IdleMessageThreadsCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
