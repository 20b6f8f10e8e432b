// The window layer: classes, windows, their owner threads, and posted and
// sent messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LoopThread.h"
#include "support/Support.h"
#include "wirekit/platform/kernel/Thread.h"
#include "wirekit/platform/kernel/detail/ThreadQueue.h"
#include "wirekit/platform/window/Window.h"

namespace wirekit {
namespace {

using test::kPatience;
using test::LoopThread;

// Answers with the id of the thread that handled it.
constexpr UINT kWhoAnswers = WM_USER + 1;
// Sends kWhoAnswers to the window in wParam and answers with its result.
constexpr UINT kAskBack = WM_USER + 2;
// TestProc has no case for this message: it is journalled and passed to DefWindowProc, so tests
// recognise its arrival by the journal alone.
constexpr UINT kPosted = WM_USER + 3;

// One message as a window procedure received it; thread is the thread that ran the procedure, not
// the one that sent or posted the message.
struct Seen {
  HWND hwnd;
  UINT message;
  DWORD thread;
  WPARAM wParam;
};

// Record of handled messages, written by window procedures on several threads while the test
// thread reads it. Every access takes the mutex, and Of returns a copy so that callers can examine
// entries without holding the lock.
class Journal {
 public:
  void Add(HWND h, UINT m, WPARAM w) {
    std::lock_guard lock(m_mutex);
    m_seen.push_back({h, m, GetCurrentThreadId(), w});
  }
  // The entries for `message` (all messages: 0), in order.
  std::vector<Seen> Of(UINT message) {
    std::lock_guard lock(m_mutex);
    std::vector<Seen> out;
    for (const Seen& s : m_seen) {
      if (message == 0 || s.message == message) {
        out.push_back(s);
      }
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(m_mutex);
    m_seen.clear();
  }

 private:
  std::mutex m_mutex;
  std::vector<Seen> m_seen;
};
// Global because a window procedure is a plain function with no place for a test's own state. The
// fixture clears it before each test.
Journal g_journal;

LRESULT TestProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  // Creation messages stay out of the journal, so tests that list everything see only what
  // happened to a finished window.
  if (m != WM_NCCREATE && m != WM_CREATE) {
    g_journal.Add(h, m, w);
  }
  switch (m) {
    case kWhoAnswers:
      return static_cast<LRESULT>(GetCurrentThreadId());
    case kAskBack:
      return SendMessage(reinterpret_cast<HWND>(w), kWhoAnswers, 0, 0);
    default:
      return DefWindowProc(h, m, w, l);
  }
}

LRESULT OtherProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProc(h, m, w, l); }

// Aborts creation at its first step. Unlike TestProc it journals every message, including the
// creation ones.
LRESULT RefuseNcCreateProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  g_journal.Add(h, m, w);
  return m == WM_NCCREATE ? FALSE : DefWindowProc(h, m, w, l);
}

// Lets WM_NCCREATE through and aborts at WM_CREATE, where -1, not FALSE, is the refusal.
LRESULT RefuseCreateProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  g_journal.Add(h, m, w);
  return m == WM_CREATE ? -1 : DefWindowProc(h, m, w, l);
}

// Fields not set here are zero. The name pointer is stored as given, so the caller's string must
// live until registration has been done.
WNDCLASSEX ClassOf(const char* name, WNDPROC proc) {
  WNDCLASSEX wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = proc;
  wc.lpszClassName = name;
  return wc;
}

// Classes live as long as the process, so each is registered once here.
const char* TestClass() {
  // Initialising a local static is thread-safe, so loop threads and the test thread may make
  // windows at the same time and the class is still registered once.
  static const ATOM atom = [] {
    const WNDCLASSEX wc = ClassOf("LayerTest", &TestProc);
    return RegisterClassEx(&wc);
  }();
  EXPECT_NE(atom, 0);
  return "LayerTest";
}

// The window belongs to the calling thread; to give it another owner, call this through
// LoopThread::Run.
HWND MakeWindow(DWORD style = 0, HWND parent = nullptr, int x = 0, int y = 0, int w = 0, int h = 0) {
  return CreateWindowEx(0, TestClass(), "title", style, x, y, w, h, parent, nullptr, nullptr, nullptr);
}

class WindowLayer : public ::testing::Test {
 protected:
  void SetUp() override { g_journal.Clear(); }
};

TEST_F(WindowLayer, FirstRegistrationOfANameStaysInForce) {
  // Classes outlive the test; a fresh name keeps a repeated run honest.
  static std::atomic<int> serial{0};
  const std::string name = "LayerFirstWins" + std::to_string(++serial);
  std::string otherCase = name;
  // Only the letters change, giving for example "LAYERFIRSTWINS1", so the second registration
  // collides with the first solely if names ignore case.
  std::transform(otherCase.begin(), otherCase.end(), otherCase.begin(), [](char c) { return std::toupper(c); });
  const WNDCLASSEX first = ClassOf(name.c_str(), &TestProc);
  const WNDCLASSEX again = ClassOf(otherCase.c_str(), &OtherProc);
  const ATOM atom = RegisterClassEx(&first);
  ASSERT_NE(atom, 0);
  EXPECT_EQ(RegisterClassEx(&again), 0);

  // By name in any case, and by atom, the first class is the one in force.
  for (LPCSTR cls : {otherCase.c_str(), MAKEINTRESOURCE(atom)}) {
    HWND h = CreateWindowEx(0, cls, "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    // Reading the procedure back from the class shows that the refused registration did not
    // replace TestProc with OtherProc.
    EXPECT_EQ(GetClassLongPtr(h, GCLP_WNDPROC), reinterpret_cast<ULONG_PTR>(&TestProc));
    EXPECT_TRUE(DestroyWindow(h));
  }
}

TEST_F(WindowLayer, MalformedOrTakenRegistrationsAreRefused) {
  struct Case {
    const char* what;
    WNDCLASSEX wc;
  };
  // Each entry departs from an acceptable class in one respect, so a refusal can be put down to
  // that respect.
  WNDCLASSEX wrongSize = ClassOf("LayerWrongSize", &TestProc);
  wrongSize.cbSize = sizeof(WNDCLASSEX) - 4;
  WNDCLASSEX negativeExtra = ClassOf("LayerNegativeExtra", &TestProc);
  negativeExtra.cbWndExtra = -1;
  const Case cases[] = {
      {"wrong size", wrongSize},
      {"no procedure", ClassOf("LayerNoProc", nullptr)},
      {"no name", ClassOf(nullptr, &TestProc)},
      {"empty name", ClassOf("", &TestProc)},
      {"negative extra bytes", negativeExtra},
      {"the layer's rich-edit class", ClassOf(RICHEDIT_CLASS, &TestProc)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RegisterClassEx(&c.wc), 0);
  }
  // A refused registration must not leave its name behind for CreateWindowEx to find.
  EXPECT_EQ(CreateWindowEx(0, "LayerWrongSize", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
}

TEST_F(WindowLayer, RefusedCreationsLeaveNoWindow) {
  // Static for the same reason as in TestClass: a repeated run in this process would otherwise
  // register a taken name and get 0.
  static const ATOM refuseNc = [] {
    const WNDCLASSEX wc = ClassOf("LayerRefuseNcCreate", &RefuseNcCreateProc);
    return RegisterClassEx(&wc);
  }();
  static const ATOM refuseCreate = [] {
    const WNDCLASSEX wc = ClassOf("LayerRefuseCreate", &RefuseCreateProc);
    return RegisterClassEx(&wc);
  }();
  ASSERT_NE(refuseNc, 0);
  ASSERT_NE(refuseCreate, 0);
  // Destroyed at once to obtain a handle that was once valid, for the dead-parent case below.
  HWND gone = MakeWindow();
  ASSERT_TRUE(DestroyWindow(gone));

  struct Case {
    const char* what;
    const char* cls;
    DWORD style;
    HWND parent;
    bool reachesProcedure;
  };
  const Case cases[] = {
      {"unknown class", "LayerNoSuchClass", 0, nullptr, false},
      {"parent that no longer exists", TestClass(), 0, gone, false},
      {"child without a parent", TestClass(), WS_CHILD, nullptr, false},
      {"WM_NCCREATE answers FALSE", "LayerRefuseNcCreate", 0, nullptr, true},
      {"WM_CREATE answers -1", "LayerRefuseCreate", 0, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_journal.Clear();
    EXPECT_EQ(CreateWindowEx(0, c.cls, "", c.style, 0, 0, 1, 1, c.parent, nullptr, nullptr, nullptr), nullptr);
    // CreateWindowEx returned null, so the journal is the only source for the handle of the
    // half-made window.
    const std::vector<Seen> final = g_journal.Of(WM_NCDESTROY);
    if (c.reachesProcedure) {
      // The half-made window was taken down again and its handle is dead.
      ASSERT_EQ(final.size(), 1u);
      EXPECT_FALSE(IsWindow(final[0].hwnd));
    } else {
      // These cases fail before any window procedure is involved, so not even a destroy message
      // may appear.
      EXPECT_TRUE(g_journal.Of(0).empty());
    }
  }
}

TEST_F(WindowLayer, DestroyWindowTakesChildrenDownBetweenDestroyAndNcDestroy) {
  HWND parent = MakeWindow(0, nullptr, 100, 200, 50, 50);
  HWND child = MakeWindow(WS_CHILD, parent);
  HWND popup = MakeWindow(WS_POPUP, parent);
  ASSERT_NE(child, nullptr);
  ASSERT_NE(popup, nullptr);
  g_journal.Clear();

  ASSERT_TRUE(DestroyWindow(parent));
  std::vector<std::pair<HWND, UINT>> order;
  for (const Seen& s : g_journal.Of(0)) {
    order.emplace_back(s.hwnd, s.message);
  }
  // The parent hears WM_DESTROY first and WM_NCDESTROY last. In between, child and popup are each
  // taken down completely, one after the other, in the order they were created; the popup goes too
  // although it lacks WS_CHILD.
  const std::vector<std::pair<HWND, UINT>> expected = {
      {parent, WM_DESTROY}, {child, WM_DESTROY},   {child, WM_NCDESTROY},
      {popup, WM_DESTROY},  {popup, WM_NCDESTROY}, {parent, WM_NCDESTROY},
  };
  EXPECT_EQ(order, expected);
  for (HWND h : {parent, child, popup}) {
    EXPECT_FALSE(IsWindow(h));
    EXPECT_FALSE(DestroyWindow(h));
  }
}

TEST_F(WindowLayer, GeometryAndParents) {
  HWND top = MakeWindow(0, nullptr, 100, 200, 300, 400);
  HWND child = MakeWindow(WS_CHILD, top, 5, 6, 10, 20);
  HWND popup = MakeWindow(WS_POPUP, top, 7, 8, 1, 2);
  HWND owned = MakeWindow(0, top, 9, 9, 3, 3);
  struct Case {
    const char* what;
    HWND h;
    RECT rect;
    HWND parent;
  };
  // Right and bottom are origin plus size: 100 + 300 = 400 and 200 + 400 = 600. Only the child is
  // offset by its parent's origin, 100 + 5 = 105 and 200 + 6 = 206; the popup and the owned window
  // keep their own coordinates.
  const Case cases[] = {
      {"top-level window", top, {100, 200, 400, 600}, nullptr},
      {"child: placed in its parent", child, {105, 206, 115, 226}, top},
      {"popup: its owner is its parent", popup, {7, 8, 8, 10}, top},
      {"overlapped owned window: no parent", owned, {9, 9, 12, 12}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RECT r{};
    ASSERT_TRUE(GetWindowRect(c.h, &r));
    EXPECT_EQ(r.left, c.rect.left);
    EXPECT_EQ(r.top, c.rect.top);
    EXPECT_EQ(r.right, c.rect.right);
    EXPECT_EQ(r.bottom, c.rect.bottom);
    EXPECT_EQ(GetParent(c.h), c.parent);
  }
  ASSERT_TRUE(DestroyWindow(top));
  RECT r{};
  // The child went down with its parent, so its handle no longer has a rectangle.
  EXPECT_FALSE(GetWindowRect(child, &r));
}

TEST_F(WindowLayer, WindowsBelongToTheThreadThatMadeThem) {
  LoopThread owner;
  HWND h = owner.Run([] { return MakeWindow(); });
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetWindowThreadProcessId(h, nullptr), owner.Id());

  // Not from here: destroying, or handing a posted message to the procedure.
  EXPECT_FALSE(DestroyWindow(h));
  // Built by hand to imitate a message retrieved on the wrong thread. Handling it would return a
  // nonzero thread id, so 0 together with an empty journal shows the procedure did not run.
  const MSG foreign{h, kWhoAnswers, 0, 0, 0, {0, 0}};
  EXPECT_EQ(DispatchMessage(&foreign), 0);
  EXPECT_TRUE(g_journal.Of(kWhoAnswers).empty());

  // A send is answered on the owner thread, from its loop.
  EXPECT_EQ(static_cast<DWORD>(SendMessage(h, kWhoAnswers, 0, 0)), owner.Id());

  // Only the owner thread may destroy the window, hence the detour through Run.
  EXPECT_TRUE(owner.Run([h] { return DestroyWindow(h); }));
}

TEST_F(WindowLayer, PostMessageReachesTheOwnerWithItsWindow) {
  LoopThread owner;
  HWND h = owner.Run([] { return MakeWindow(); });
  ASSERT_TRUE(PostMessage(h, kPosted, 7, 0));
  // PostMessage returns before the message is handled, so the test must wait for the journal
  // entry; calling front() on an empty result would be undefined.
  ASSERT_TRUE(test::WaitUntil([] { return !g_journal.Of(kPosted).empty(); }));
  const Seen seen = g_journal.Of(kPosted).front();
  EXPECT_EQ(seen.hwnd, h);
  EXPECT_EQ(seen.thread, owner.Id());
  EXPECT_EQ(seen.wParam, 7u);

  ASSERT_TRUE(owner.Run([h] { return DestroyWindow(h); }));
  // Once the window is gone the failure is reported by the post itself, not later at dispatch.
  EXPECT_FALSE(PostMessage(h, kPosted, 8, 0));
}

TEST_F(WindowLayer, PostedMessageForAWindowDestroyedMeanwhileIsDropped) {
  HWND h = MakeWindow();
  // The test thread owns this window and runs no loop, so the message stays queued until the
  // PeekMessage below.
  ASSERT_TRUE(PostMessage(h, kPosted, 1, 0));
  ASSERT_TRUE(DestroyWindow(h));
  MSG msg{};
  // Destroying the window does not remove its queued message: it is still retrieved, with the dead
  // handle, and it is DispatchMessage that drops it.
  ASSERT_TRUE(PeekMessage(&msg, nullptr, kPosted, kPosted, PM_REMOVE));
  EXPECT_EQ(msg.hwnd, h);
  EXPECT_EQ(DispatchMessage(&msg), 0);
  EXPECT_TRUE(g_journal.Of(kPosted).empty());
}

TEST_F(WindowLayer, SendMessageToDestroyedWindowReturnsZeroAtOnce) {
  LoopThread owner;
  HWND remote = owner.Run([] { return MakeWindow(); });
  ASSERT_TRUE(owner.Run([remote] { return DestroyWindow(remote); }));
  // Nobody will ever run a loop for the local window: a send that waited
  // would hang until the test's time-out.
  HWND local = MakeWindow();
  ASSERT_TRUE(DestroyWindow(local));
  // With the owner thread ended as well, neither handle has a loop behind it that could answer.
  owner.Stop();

  for (HWND h : {remote, local}) {
    // The first send comes from a fresh thread that owns neither window, under a time limit. The
    // second, below, comes from the test thread, which had made the local one.
    auto answer = std::async(std::launch::async, [h] { return SendMessage(h, kWhoAnswers, 0, 0); });
    ASSERT_EQ(answer.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(answer.get(), 0);
    EXPECT_EQ(SendMessage(h, kWhoAnswers, 0, 0), 0);
  }
  EXPECT_TRUE(g_journal.Of(kWhoAnswers).empty());
}

// A send that is queued when its window goes away (destroyed, or its thread
// ends without running the send) returns 0, and the procedure never runs.
TEST_F(WindowLayer, SendMessageEndsWhenTheWindowGoesAwayWhileWaiting) {
  for (const bool threadEnds : {false, true}) {
    SCOPED_TRACE(threadEnds ? "owner thread ends" : "window destroyed");
    g_journal.Clear();
    std::promise<HWND> made;
    std::future<HWND> window = made.get_future();
    // A bare thread rather than a LoopThread, whose loop would simply answer the send.
    std::thread owner([&made, threadEnds] {
      HWND h = MakeWindow();
      made.set_value(h);
      // Nothing is posted to this fresh thread, so its queue wakes only
      // when the send has been queued.
      detail::ThreadQueue::Current().Wait(static_cast<int>(kPatience.count()));
      // When threadEnds is set, the thread returns with the window still alive and the send still
      // queued, so thread exit has to release the sender. Otherwise the window is destroyed first,
      // and the queued send then finds it gone.
      if (!threadEnds) {
        DestroyWindow(h);
        MSG msg{};
        PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);  // runs the queued send
      }
    });
    HWND h = window.get();
    // The procedure would have answered with a nonzero thread id, so 0 means the send ended
    // without it.
    EXPECT_EQ(SendMessage(h, kWhoAnswers, 0, 0), 0);
    owner.join();
    EXPECT_FALSE(IsWindow(h));
    EXPECT_TRUE(g_journal.Of(kWhoAnswers).empty());
  }
}

TEST_F(WindowLayer, TwoThreadsSendingToEachOtherDoNotDeadlock) {
  LoopThread a;
  LoopThread b;
  HWND wa = a.Run([] { return MakeWindow(); });
  HWND wb = b.Run([] { return MakeWindow(); });
  for (int round = 0; round < 20; ++round) {
    // Releases both tasks together, so that the two sends are likely to overlap and each thread
    // must serve the other while it waits for its own answer.
    std::latch go(2);
    // Run blocks its caller until the task finishes, and each task waits at the latch for the
    // other. Calling both from the test thread in turn would never get past the first.
    auto fromA = std::async(std::launch::async, [&] {
      return a.Run([&] {
        go.arrive_and_wait();
        return SendMessage(wb, kWhoAnswers, 0, 0);
      });
    });
    auto fromB = std::async(std::launch::async, [&] {
      return b.Run([&] {
        go.arrive_and_wait();
        return SendMessage(wa, kWhoAnswers, 0, 0);
      });
    });
    ASSERT_EQ(fromA.wait_for(kPatience), std::future_status::ready);
    ASSERT_EQ(fromB.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(static_cast<DWORD>(fromA.get()), b.Id());
    EXPECT_EQ(static_cast<DWORD>(fromB.get()), a.Id());
  }
  // The answer to a send may itself need the waiting sender's thread.
  const LRESULT nested = a.Run([&] { return SendMessage(wb, kAskBack, reinterpret_cast<WPARAM>(wa), 0); });
  EXPECT_EQ(static_cast<DWORD>(nested), a.Id());

  a.Run([wa] { return DestroyWindow(wa); });
  b.Run([wb] { return DestroyWindow(wb); });
}

TEST_F(WindowLayer, EndingThreadDestroysTheWindowsItOwns) {
  HWND h = nullptr;
  // The thread ends without destroying anything, so the cleanup must come from thread exit. It
  // writes h through a reference, which the test reads only after join.
  std::thread owner([&h] {
    HWND top = MakeWindow();
    MakeWindow(WS_CHILD, top);
    h = top;
  });
  owner.join();
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(IsWindow(h));
  // Two of each message: one for the top window and one for its child, neither of them destroyed
  // twice.
  EXPECT_EQ(g_journal.Of(WM_DESTROY).size(), 2u);
  EXPECT_EQ(g_journal.Of(WM_NCDESTROY).size(), 2u);
  EXPECT_FALSE(PostMessage(h, kPosted, 0, 0));
}

TEST_F(WindowLayer, TitleIsTheWindowText) {
  HWND h = MakeWindow();
  char buffer[16] = {};
  EXPECT_EQ(SendMessage(h, WM_GETTEXTLENGTH, 0, 0), 5);
  // The size of 3 includes the terminator, so two characters of "title" fit and the result counts
  // just those.
  EXPECT_EQ(SendMessage(h, WM_GETTEXT, 3, reinterpret_cast<LPARAM>(buffer)), 2);
  EXPECT_STREQ(buffer, "ti");
  EXPECT_TRUE(SendMessage(h, WM_SETTEXT, 0, reinterpret_cast<LPARAM>("renamed")));
  EXPECT_EQ(SendMessage(h, WM_GETTEXT, sizeof buffer, reinterpret_cast<LPARAM>(buffer)), 7);
  EXPECT_STREQ(buffer, "renamed");
  // The default handling of WM_CLOSE destroys the window.
  EXPECT_EQ(SendMessage(h, WM_CLOSE, 0, 0), 0);
  EXPECT_FALSE(IsWindow(h));
}

}  // namespace
}  // namespace wirekit
