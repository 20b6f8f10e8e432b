// The periodic run loop: pacing, what it holds back, and how Stop ends it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "RawPeer.h"
#include "Recorder.h"
#include "support/Watchdog.h"
#include "wirekit/platform/kernel/Thread.h"

namespace wirekit::test {
namespace {

class NetStream2RunLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    const int port = ListenOnFreePort(m_server, 4);
    ASSERT_GT(port, 0);
    m_client = ConnectLoopback(port);
    ASSERT_TRUE(m_client.Valid());
    ASSERT_TRUE(m_client.WriteAll("helo"));
    ASSERT_TRUE(m_server.WaitFor([](const StreamLog& log) { return log.bytes == "helo"; }));
  }

  std::size_t Runs() const { return m_server.Snapshot().runs.size(); }
  bool WaitForRuns(std::size_t n) {
    return m_server.WaitFor([n](const StreamLog& log) { return log.runs.size() >= n; });
  }
  // No pass after `n`: the loop has really ended, not only been asked to.
  void ExpectNoPassAfter(std::size_t n) {
    ASSERT_TRUE(m_server.Sync());
    EXPECT_EQ(Runs(), n);
  }

  Recorder m_server;
  RawSocket m_client;
};

TEST_F(NetStream2RunLoop, PassesAreAtLeastTheIntervalApartAndHoldDeliveriesBackUntilStop) {
  using std::chrono::milliseconds;
  m_server.Run(100);
  ASSERT_TRUE(WaitForRuns(2));
  const std::size_t atWrite = Runs();
  ASSERT_TRUE(m_client.WriteAll("late"));
  ASSERT_TRUE(WaitForRuns(atWrite + 3));
  EXPECT_EQ(m_server.Snapshot().bytes, "helo");  // waiting in the queue behind the loop

  m_server.Stop();
  const std::size_t atStop = Runs();
  EXPECT_TRUE(m_server.WaitFor([](const StreamLog& log) { return log.bytes == "helolate"; }));
  ExpectNoPassAfter(atStop);

  const StreamLog log = m_server.Snapshot();
  for (std::size_t i = 1; i < log.runs.size(); ++i) {
    EXPECT_GE(log.runs[i] - log.runs[i - 1], milliseconds(99)) << "pass " << i;
  }
}

TEST_F(NetStream2RunLoop, StopReturnsAfterTheCurrentPassAndItsPause) {
  m_server.Run(300);
  ASSERT_TRUE(WaitForRuns(1));
  m_server.Stop();
  const auto stopped = std::chrono::steady_clock::now();
  const StreamLog log = m_server.Snapshot();
  ASSERT_FALSE(log.runs.empty());
  EXPECT_GE(stopped - log.runs.back(), std::chrono::milliseconds(299));
  ExpectNoPassAfter(log.runs.size());
}

// Run(-1) asks for a pause of INFINITE, which could never end by itself
// (49 days, taken as a count): Stop ends it, after the pass that runs.
TEST_F(NetStream2RunLoop, StopEndsAPauseWithoutLimit) {
  m_server.Run(-1);
  ASSERT_TRUE(WaitForRuns(1));
  {
    Watchdog watchdog("Stop after Run(-1)");
    m_server.Stop();
  }
  ExpectNoPassAfter(1);
  ASSERT_TRUE(m_client.WriteAll("more"));  // deliveries go on after the loop
  EXPECT_TRUE(m_server.WaitFor([](const StreamLog& log) { return log.bytes == "helomore"; }));
}

TEST_F(NetStream2RunLoop, SecondRunRequestStartsWhenTheFirstLoopIsStoppedAndNeedsItsOwnStop) {
  m_server.Run(10);
  m_server.Run(10);
  ASSERT_TRUE(WaitForRuns(2));
  m_server.Stop();
  const std::size_t afterFirstStop = Runs();
  EXPECT_TRUE(WaitForRuns(afterFirstStop + 3));  // the second loop runs on
  m_server.Stop();
  ExpectNoPassAfter(Runs());
}

TEST_F(NetStream2RunLoop, StopRightAfterRunIsNotLost) {
  m_server.Run(50);
  m_server.Stop();  // very likely before the worker has begun the loop
  const std::size_t n = Runs();
  EXPECT_GE(n, 1u);  // every request runs OnRun at least once
  ExpectNoPassAfter(n);
}

TEST_F(NetStream2RunLoop, StopWithoutALoopReturnsAtOnce) {
  auto first = std::async(std::launch::async, [&] { m_server.Stop(); });
  ASSERT_EQ(first.wait_for(kPatience), std::future_status::ready);
  // Also after a loop that has been stopped already: no stale signal is needed.
  m_server.Run(5);
  m_server.Stop();
  auto second = std::async(std::launch::async, [&] { m_server.Stop(); });
  ASSERT_EQ(second.wait_for(kPatience), std::future_status::ready);
}

TEST_F(NetStream2RunLoop, PauseOfZeroRunsPassesBackToBack) {
  m_server.Run(0);
  EXPECT_TRUE(WaitForRuns(200));
  m_server.Stop();
  ExpectNoPassAfter(Runs());
}

TEST_F(NetStream2RunLoop, UserMessagePostedDuringTheLoopArrivesAfterIt) {
  m_server.Run(20);
  ASSERT_TRUE(WaitForRuns(1));
  ASSERT_TRUE(PostThreadMessage(m_server.GetThreadID(), WM_NETSTREAM2_USER1, 3, 4));
  ASSERT_TRUE(WaitForRuns(Runs() + 3));
  EXPECT_TRUE(m_server.Snapshot().users.empty());
  m_server.Stop();
  EXPECT_TRUE(m_server.WaitFor([](const StreamLog& log) { return log.users.size() == 1; }));
}

TEST_F(NetStream2RunLoop, StopFromInsideOnRunEndsTheLoopWithoutDeadlock) {
  std::atomic<int> passes{0};
  m_server.onRun = [&] {
    if (++passes == 3) {
      m_server.Stop();
    }
  };
  m_server.Run(5);
  ASSERT_TRUE(m_server.Sync());  // handled only once the loop has ended
  EXPECT_EQ(passes.load(), 3);
}

}  // namespace
}  // namespace wirekit::test
