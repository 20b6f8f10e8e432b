// Threads, queues and waits: the behaviour every worker of the library
// leans on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/Support.h"
#include "wirekit/platform/kernel/Handles.h"
#include "wirekit/platform/kernel/Sync.h"
#include "wirekit/platform/kernel/Thread.h"

namespace wirekit {
namespace {

using namespace std::chrono_literals;

// Exercises thread message queues and handle waits on real threads. CollectUntilQuit is the body
// of two of the worker threads: it copies what it receives into a Collected owned by the test,
// which reads it back only after waiting for the thread to end, since nothing locks it. Other
// tests post to the thread running them, whose queue carries over from one test to the next, so
// they take out what they post.
struct Collected {
  std::vector<UINT> messages;
  std::vector<WPARAM> params;
};

// Reads the thread's queue with GetMessage until WM_QUIT.
DWORD CollectUntilQuit(LPVOID p) {
  auto* out = static_cast<Collected*>(p);
  MSG msg{};
  // WM_QUIT makes GetMessage return FALSE but still fills msg, so the quit message is not in
  // messages, while its code can be read after the loop.
  while (GetMessage(&msg, nullptr, 0, 0)) {
    out->messages.push_back(msg.message);
    out->params.push_back(msg.wParam);
  }
  out->params.push_back(msg.wParam);  // the quit code
  return 7;
}

TEST(ThreadQueue, MessagesPostedBeforeTheThreadRunsAreKeptInOrder) {
  Collected got;
  DWORD id = 0;
  // Suspended, so all 101 posts reach the queue before the thread runs its first line.
  HANDLE h = CreateThread(nullptr, 0, &CollectUntilQuit, &got, CREATE_SUSPENDED, &id);
  ASSERT_NE(h, nullptr);
  ASSERT_NE(id, 0u);
  for (UINT i = 0; i < 100; ++i) {
    ASSERT_TRUE(PostThreadMessage(id, WM_USER + i, i, 0));
  }
  ASSERT_TRUE(PostThreadMessage(id, WM_QUIT, 42, 0));
  ResumeThread(h);
  ASSERT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
  ASSERT_EQ(got.messages.size(), 100u);
  for (UINT i = 0; i < 100; ++i) {
    EXPECT_EQ(got.messages[i], WM_USER + i);
  }
  // params has 101 entries, one more than messages; the last is the code that came with WM_QUIT.
  EXPECT_EQ(got.params.back(), 42u);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, 7u);
  CloseHandle(h);
}

TEST(ThreadQueue, PostToAnEndedOrUnknownThreadFails) {
  Collected got;
  DWORD id = 0;
  HANDLE h = CreateThread(nullptr, 0, &CollectUntilQuit, &got, 0, &id);
  ASSERT_TRUE(PostThreadMessage(id, WM_QUIT, 0, 0));
  // The next post must fail because the thread has ended, so its end is awaited first.
  ASSERT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
  EXPECT_FALSE(PostThreadMessage(id, WM_USER, 0, 0));
  EXPECT_FALSE(PostThreadMessage(0x7FFFFFF0u, WM_USER, 0, 0));
  CloseHandle(h);
}

TEST(ThreadQueue, ThreadIdsAreNonzeroAndNeverReused) {
  std::vector<DWORD> ids;
  for (int i = 0; i < 5; ++i) {
    DWORD id = 0;
    HANDLE h = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, &id);
    ASSERT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
    // Ended and closed before the next one starts, which gives an id the chance to come back if
    // ids were recycled.
    CloseHandle(h);
    EXPECT_NE(id, 0u);
    for (DWORD seen : ids) {
      EXPECT_NE(seen, id);
    }
    ids.push_back(id);
  }
  EXPECT_NE(GetCurrentThreadId(), 0u);
}

TEST(ThreadQueue, PeekMessageTakesOrLeaves) {
  const DWORD self = GetCurrentThreadId();
  MSG msg{};
  // Holds only if earlier tests on this thread left its queue empty.
  EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  ASSERT_TRUE(PostThreadMessage(self, WM_USER + 1, 1, 2));
  // PM_NOREMOVE leaves the message queued, so the next call finds the same one; after PM_REMOVE
  // the queue is empty again.
  ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(msg.message, WM_USER + 1);
  ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.wParam, 1u);
  EXPECT_EQ(msg.lParam, 2);
  EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
}

// GetMessage for a range of messages while others wait in the queue: it
// sleeps until a message of the range is posted, here by another thread
// that waits a while first, and leaves the others queued in order.
TEST(ThreadQueue, FilteredGetMessageSleepsPastQueuedMessagesOutsideItsRange) {
  const DWORD self = GetCurrentThreadId();
  ASSERT_TRUE(PostThreadMessage(self, WM_USER + 1, 0, 0));
  ASSERT_TRUE(PostThreadMessage(self, WM_USER + 2, 0, 0));
  constexpr auto kPosterDelay = 300ms;
  std::thread poster([&] {
    std::this_thread::sleep_for(kPosterDelay);  // the time the waiting thread must spend asleep
    PostThreadMessage(self, WM_USER + 5, 0, 0);
  });
  const auto cpuBefore = test::ThreadCpuTime();
  MSG msg{};
  ASSERT_TRUE(GetMessage(&msg, nullptr, WM_USER + 5, WM_USER + 9));
  const auto cpuSpent = test::ThreadCpuTime() - cpuBefore;
  poster.join();
  EXPECT_EQ(msg.message, WM_USER + 5);
  // CPU time tells sleeping from spinning: a loop polling through the 300 ms delay would use far
  // more than the 75 ms allowed here.
  EXPECT_LT(cpuSpent, kPosterDelay / 4);
  for (UINT expected : {WM_USER + 1, WM_USER + 2}) {
    ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, expected);
  }
}

TEST(Waits, TimeOutsOfZeroFiniteAndInfinite) {
  HANDLE ev = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(ev, 50), WAIT_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);

  std::atomic<bool> waiting{false};
  DWORD result = 0;
  std::thread waiter([&] {
    waiting = true;
    result = WaitForSingleObject(ev, INFINITE);
  });
  // The flag is set just before the wait, so SetEvent may still come first; the auto-reset event
  // keeps the signal until the waiter takes it.
  ASSERT_TRUE(test::WaitUntil([&] { return waiting.load(); }));
  SetEvent(ev);
  waiter.join();
  EXPECT_EQ(result, WAIT_OBJECT_0);
  CloseHandle(ev);
}

TEST(Waits, AutoResetSignalStaysUntilOneWaitConsumesIt) {
  CEvent ev;
  ev.SetEvent();
  ev.SetEvent();  // two signals without a waiter are one signal
  EXPECT_TRUE(ev.Lock(0));
  EXPECT_FALSE(ev.Lock(0));

  HANDLE manual = CreateEvent(nullptr, TRUE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  ResetEvent(manual);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  CloseHandle(manual);
}

TEST(Waits, MsgWaitEndsOnAPostedMessage) {
  HANDLE ev = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  const DWORD self = GetCurrentThreadId();
  std::thread poster([&] { PostThreadMessage(self, WM_USER, 0, 0); });
  // One past the last handle index stands for a message: with one handle, WAIT_OBJECT_0 is the
  // event and WAIT_OBJECT_0 + 1 the queue.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, 10000, QS_ALLPOSTMESSAGE), WAIT_OBJECT_0 + 1);
  poster.join();
  MSG msg{};
  EXPECT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  SetEvent(ev);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, 10000, QS_ALLPOSTMESSAGE), WAIT_OBJECT_0);
  // The wait above consumed the auto-reset signal and the queue is empty, so this one runs out.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, 20, QS_ALLPOSTMESSAGE), static_cast<DWORD>(WAIT_TIMEOUT));
  // A message the thread posted to itself (which wakes nothing) ends the
  // wait as well, and so does its own quit request.
  ASSERT_TRUE(PostThreadMessage(self, WM_USER, 0, 0));
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, 10000, QS_ALLPOSTMESSAGE), WAIT_OBJECT_0 + 1);
  EXPECT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  PostQuitMessage(0);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, 10000, QS_ALLPOSTMESSAGE), WAIT_OBJECT_0 + 1);
  EXPECT_FALSE(GetMessage(&msg, nullptr, 0, 0));
  CloseHandle(ev);
}

TEST(Waits, ThreadHandleOutlivesTheThreadAndItsCreatorsReference) {
  DWORD id = 0;
  HANDLE h = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 3; }, nullptr, 0, &id);
  // A second reference keeps the thread's handle usable after h is closed, so the wait works
  // whether or not the thread has already ended.
  HANDLE second = RetainHandle(h);
  CloseHandle(h);
  EXPECT_EQ(WaitForSingleObject(second, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);  // stays signalled
  CloseHandle(second);
}

}  // namespace
}  // namespace wirekit
