// The watcher loop and the waits of CKSocketBase, seen through classes
// derived here, outside the library, with ThreadRun of their own.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "KSocketTestUtil.h"
#include "wirekit/ksocket/KSocketBase.h"
#include "wirekit/platform/kernel/Thread.h"

namespace wirekit::test {
namespace {

constexpr UINT kUser1 = WM_USER + 1;
constexpr UINT kUser2 = WM_USER + 2;

// What one call of ThreadRun does: post messages to its own thread, then
// optionally take every message there with GetMessage, then return.
struct Pass {
  std::vector<UINT> post;
  bool take;
  int result;
};

class ScriptedWatcher : public CKSocketBase {
 public:
  explicit ScriptedWatcher(std::vector<Pass> passes) : m_passes(std::move(passes)) {}
  ~ScriptedWatcher() override { Destroy(); }

  int calls = 0;
  std::vector<UINT> taken;

 protected:
  int ThreadRun() override {
    if (calls >= static_cast<int>(m_passes.size())) {
      ADD_FAILURE() << "ThreadRun called " << calls + 1 << " times";
      return 0;
    }
    const Pass& pass = m_passes[static_cast<std::size_t>(calls++)];
    for (UINT message : pass.post) {
      PostThreadMessage(GetCurrentThreadId(), message, 0, 0);
    }
    MSG msg{};
    while (pass.take && GetMessage(&msg) != 0) {
      taken.push_back(msg.message);
    }
    return pass.result;
  }

 private:
  std::vector<Pass> m_passes;
};

struct LoopCase {
  const char* name;
  std::vector<UINT> before;  // posted before the loop starts
  std::vector<Pass> passes;
  int calls;                // calls of ThreadRun
  std::vector<UINT> taken;  // what ThreadRun took with GetMessage
  std::vector<UINT> left;   // still queued when the loop has ended
};

// The loop runs on a thread of the test's own, so that its queue starts empty
// and what the loop leaves behind can be read afterwards.
TEST(KSocketWatcherLoop, FollowsItsRules) {
  const LoopCase cases[] = {
      {"RunEndingAtOnceEndsLoop", {}, {{{}, false, 0}}, 1, {}, {}},
      {"QueueEmptiedOnceAfterRunEnds", {}, {{{kUser1, kUser2}, false, 0}}, 1, {}, {}},
      {"QuitBeforeFirstRunWaitsForIt", {WM_QUIT}, {{{}, false, 1}}, 1, {}, {}},
      {"QuitNoticedAfterRunReturns", {}, {{{WM_QUIT}, false, 1}}, 1, {}, {}},
      {"MessagesBehindQuitStayQueued", {}, {{{kUser1, WM_QUIT, kUser2}, false, 1}}, 1, {}, {kUser2}},
      {"OtherMessagesDroppedUnread", {kUser1}, {{{kUser2}, false, 1}, {{}, true, 0}}, 2, {}, {}},
      {"RunTakesMessagesWithGetMessage", {kUser1}, {{{kUser2}, true, 1}, {{}, false, 0}}, 2, {kUser1, kUser2}, {}},
      {"QuitTakenByRunIsNotSeenByLoop", {}, {{{WM_QUIT}, true, 1}, {{}, false, 0}}, 2, {WM_QUIT}, {}},
      {"AnyNonzeroGoesOn", {}, {{{}, false, -1}, {{}, false, 7}, {{}, false, 0}}, 3, {}, {}},
  };
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedWatcher watcher(c.passes);
    DWORD exitCode = 1;
    std::vector<UINT> left;
    std::thread loop([&] {
      for (UINT message : c.before) {
        PostThreadMessage(GetCurrentThreadId(), message, 0, 0);
      }
      exitCode = watcher.ThreadProc();
      MSG msg{};
      while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
        left.push_back(msg.message);
      }
    });
    loop.join();
    EXPECT_EQ(exitCode, 0u);
    EXPECT_EQ(watcher.calls, c.calls);
    EXPECT_EQ(watcher.taken, c.taken);
    EXPECT_EQ(left, c.left);
  }
}

// Exposes the watcher's handle and id, which the base keeps protected.
class Watcher : public CKSocketBase {
 public:
  HANDLE Thread() const { return m_hThread; }
  DWORD ThreadId() const { return m_dwThreadID; }
};

// ThreadRun waits until the test lets it go.
class HeldWatcher : public Watcher {
 public:
  ~HeldWatcher() override { Destroy(); }
  Event entered;
  Event release;
  std::atomic<int> calls{0};

 protected:
  int ThreadRun() override {
    ++calls;
    entered.Set();
    release.Wait();
    return 1;
  }
};

TEST(KSocketWatcher, QuitPostedDuringRunEndsWatcherOnlyAfterThatCall) {
  HeldWatcher watcher;
  ASSERT_EQ(watcher.CreateThread(), 1);
  ASSERT_TRUE(watcher.entered.Wait());
  ASSERT_TRUE(PostThreadMessage(watcher.ThreadId(), WM_QUIT, 0, 0));
  // ThreadRun is held, so the watcher cannot have ended yet.
  EXPECT_EQ(WaitForSingleObject(watcher.Thread(), 0), WAIT_TIMEOUT);
  watcher.release.Set();
  EXPECT_EQ(WaitForSingleObject(watcher.Thread(), static_cast<DWORD>(kPatience.count())), WAIT_OBJECT_0);
  EXPECT_EQ(watcher.calls, 1);
  watcher.Destroy();
  EXPECT_EQ(watcher.Thread(), nullptr);
  EXPECT_EQ(watcher.ThreadId(), 0u);
}

// ThreadRun ends the watcher at its first call.
class OneShotWatcher : public Watcher {
 public:
  ~OneShotWatcher() override { Destroy(); }
  std::atomic<int> calls{0};

 protected:
  int ThreadRun() override {
    ++calls;
    return 0;
  }
};

TEST(KSocketWatcher, DestroyThreadAfterWatcherEndedItselfReturnsAndReleases) {
  OneShotWatcher watcher;
  ASSERT_EQ(watcher.CreateThread(), 1);
  // No quit request has been posted: the watcher ends on its own.
  EXPECT_EQ(WaitForSingleObject(watcher.Thread(), static_cast<DWORD>(kPatience.count())), WAIT_OBJECT_0);
  watcher.Destroy();
  EXPECT_EQ(watcher.calls, 1);
  EXPECT_EQ(watcher.Thread(), nullptr);
  EXPECT_EQ(watcher.ThreadId(), 0u);
}

// ThreadRun sleeps on its queue and notes the thread it runs on.
class QueueWatcher : public Watcher {
 public:
  ~QueueWatcher() override { Destroy(); }
  std::atomic<DWORD> runningOn{0};

 protected:
  int ThreadRun() override {
    runningOn = GetCurrentThreadId();
    MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_ALLPOSTMESSAGE);
    return 1;
  }
};

TEST(KSocketWatcher, CreateThreadEndsOldWatcherBeforeStartingNewOne) {
  QueueWatcher watcher;
  ASSERT_EQ(watcher.CreateThread(), 1);
  const DWORD firstId = watcher.ThreadId();
  ASSERT_TRUE(WaitUntil([&] { return watcher.runningOn == firstId; }));
  const HANDLE first = RetainHandle(watcher.Thread());

  ASSERT_EQ(watcher.CreateThread(), 1);
  // CreateThread waited for the old watcher: it has ended already.
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
  EXPECT_NE(watcher.ThreadId(), firstId);
  EXPECT_TRUE(WaitUntil([&] { return watcher.runningOn == watcher.ThreadId(); }));
  CloseHandle(first);

  watcher.Destroy();
  EXPECT_EQ(watcher.Thread(), nullptr);
}

// ThreadRun sleeps on its queue and takes the first message that comes
// itself; later ones it leaves to the loop.
class FirstMessageTaker : public Watcher {
 public:
  ~FirstMessageTaker() override { Destroy(); }
  UINT first = WM_NULL;  // watcher thread only, until it has ended

 protected:
  int ThreadRun() override {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_ALLPOSTMESSAGE);
    MSG msg{};
    if (!m_took && GetMessage(&msg) != 0) {
      m_took = true;
      first = msg.message;
    }
    return 1;
  }

 private:
  bool m_took = false;
};

TEST(KSocketWatcher, SecondQuitEndsWatcherWhoseRunTookTheFirst) {
  FirstMessageTaker watcher;
  ASSERT_EQ(watcher.CreateThread(), 1);
  const DWORD id = watcher.ThreadId();
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    watcher.Destroy();
    destroyed = true;
  });
  const bool ended = WaitUntil([&] { return destroyed.load(); });
  if (!ended) {
    PostThreadMessage(id, WM_QUIT, 0, 0);  // free the watcher so the test can end
  }
  destroyer.join();
  EXPECT_TRUE(ended) << "Destroy waited for ever for a watcher that took the first quit request";
  EXPECT_EQ(watcher.first, WM_QUIT);
}

TEST(KSocketWatcher, DestroyOnIdleObjectTwiceChangesNothing) {
  QueueWatcher watcher;
  for (int i = 0; i < 2; ++i) {
    watcher.Destroy();
    EXPECT_EQ(watcher.GetSocket(), INVALID_SOCKET);
    EXPECT_EQ(watcher.Thread(), nullptr);
    EXPECT_EQ(watcher.ThreadId(), 0u);
  }
}

// One pass that runs one of the two waits on a socket given to it, notes the
// result and ends the watcher.
class WaitProbe : public Watcher {
 public:
  enum class Check { kAccept, kReceive };
  WaitProbe(Check check, SOCKET s) : m_check(check) { m_hSocket = s; }
  ~WaitProbe() override { Destroy(); }
  std::atomic<int> result{-1};
  // Gives the socket back instead of closing it.
  SOCKET TakeSocket() { return m_hSocket.exchange(INVALID_SOCKET); }

 protected:
  int ThreadRun() override {
    result = m_check == Check::kAccept ? _CheckAccept() : _CheckReceive();
    return 0;
  }

 private:
  Check m_check;
};

class KSocketWaits : public SocketLeakCheck {};

TEST_F(KSocketWaits, ReportReadinessOfAnySocket) {
  // A listener with a connection waiting, and a connected socket with data.
  Socket listening(BoundSocket(true));
  Socket pending(ConnectedSocket(LocalPort(listening.Get())));
  Socket accepted(wirekit::accept(listening.Get(), nullptr, nullptr));
  ASSERT_NE(accepted.Get(), INVALID_SOCKET);
  Socket waiting(ConnectedSocket(LocalPort(listening.Get())));
  ASSERT_EQ(wirekit::send(pending.Get(), "x", 1, 0), 1);

  struct Case {
    const char* name;
    WaitProbe::Check check;
    Socket* socket;  // null: no socket at all
    int result;
  };
  const Case cases[] = {
      {"AcceptWithoutSocket", WaitProbe::Check::kAccept, nullptr, 0},
      {"ReceiveWithoutSocket", WaitProbe::Check::kReceive, nullptr, 0},
      {"AcceptOnPendingConnection", WaitProbe::Check::kAccept, &listening, 1},
      {"ReceiveOnPendingConnection", WaitProbe::Check::kReceive, &listening, 1},
      {"AcceptOnSocketThatIsNotListening", WaitProbe::Check::kAccept, &accepted, 1},
      {"ReceiveOnWaitingData", WaitProbe::Check::kReceive, &accepted, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The probe owns the socket while it runs, then gives it back.
    WaitProbe probe(c.check, c.socket != nullptr ? c.socket->Release() : INVALID_SOCKET);
    ASSERT_EQ(probe.CreateThread(), 1);
    ASSERT_EQ(WaitForSingleObject(probe.Thread(), static_cast<DWORD>(kPatience.count())), WAIT_OBJECT_0);
    EXPECT_EQ(probe.result, c.result);
    if (c.socket != nullptr) {
      c.socket->Reset(probe.TakeSocket());
    }
  }
}

}  // namespace
}  // namespace wirekit::test
