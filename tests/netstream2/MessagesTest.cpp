// Thread messages an application posts to the worker, command routing, and
// the close request.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "RawPeer.h"
#include "Recorder.h"
#include "wirekit/netstream2/NetStreamThread2.h"
#include "wirekit/platform/kernel/Thread.h"

namespace wirekit::test {
namespace {

// One message to post and the log entry it must produce. The expected values have the callback's
// types, UINT and long, rather than the posted WPARAM and LPARAM, so the conversion between them
// is checked too.
struct UserCase {
  const char* name;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  int which;
  UINT expectedW;
  long expectedL;
};

class NetStream2UserMessages : public ::testing::TestWithParam<UserCase> {};

TEST_P(NetStream2UserMessages, ReachTheirCallbackOnTheWorkerWithTheirParameters) {
  const UserCase& c = GetParam();
  Recorder server;
  ASSERT_GT(ListenOnFreePort(server, 4), 0);
  ASSERT_TRUE(PostThreadMessage(server.GetThreadID(), c.message, c.wParam, c.lParam));
  ASSERT_TRUE(server.WaitFor([](const StreamLog& log) { return !log.users.empty(); }));
  // WaitFor returns at the first logged message. The marker queued behind it gives a repeated
  // delivery the chance to be logged, so a size of 1 then means exactly once.
  ASSERT_TRUE(server.Sync());
  const StreamLog log = server.Snapshot();
  ASSERT_EQ(log.users.size(), 1u);
  EXPECT_EQ(log.users[0].which, c.which);
  EXPECT_EQ(log.users[0].wParam, c.expectedW);
  EXPECT_EQ(log.users[0].lParam, c.expectedL);
  EXPECT_TRUE(log.users[0].onWorker);
}

// The second case uses extreme values, where a truncated or sign-changed parameter would show. A
// USER2 case must not use the Recorder's sync mark as lParam, or OnMsgUser2 would count it as a
// marker and leave users empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetStream2UserMessages,
    ::testing::Values(UserCase{"User1SevenMinusOne", WM_NETSTREAM2_USER1, 7, -1, 1, 7u, -1L},
                      UserCase{"User2Extremes", WM_NETSTREAM2_USER2, 0xFFFFFFFFu, LONG_MIN, 2, 0xFFFFFFFFu, LONG_MIN}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NetStream2Commands, OnlyRoutedCommandsOneToHundredReachOnCommand) {
  Recorder server;
  ASSERT_GT(ListenOnFreePort(server, 4), 0);
  CNetStreamThread2* worker = server.Worker();
  ASSERT_NE(worker, nullptr);
  // Both ends of the range and their outer neighbours: 1 and 100 are handled, 0 and 101 are not.
  // The log must therefore hold 1, 57, 100.
  const struct {
    UINT id;
    bool handled;
  } cases[] = {{0, false}, {1, true}, {57, true}, {100, true}, {101, false}};
  std::vector<UINT> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(worker->OnCmdMsg(c.id, CN_COMMAND, nullptr, nullptr) != 0, c.handled);
    if (c.handled) {
      expected.push_back(c.id);
    }
  }
  // A WM_COMMAND posted to the thread is not command routing.
  ASSERT_TRUE(PostThreadMessage(server.GetThreadID(), WM_COMMAND, 5, 0));
  // The marker is queued behind the WM_COMMAND, so if that were routed, a 5 would already be in
  // the log.
  ASSERT_TRUE(server.Sync());
  EXPECT_EQ(server.Snapshot().commands, expected);
}

TEST(NetStream2Close, CloseRequestEndsConnectionAndCallbacksAndTheWorkerStillEnds) {
  Recorder server;
  const int port = ListenOnFreePort(server, 4);
  ASSERT_GT(port, 0);
  RawSocket client = ConnectLoopback(port);
  ASSERT_TRUE(client.Valid());
  ASSERT_TRUE(client.WriteAll("open"));
  // A connect can succeed from the listen backlog before the server accepts it. Only received
  // bytes prove that the server holds this connection before the close request is posted.
  ASSERT_TRUE(server.WaitFor([](const StreamLog& log) { return log.bytes == "open"; }));
  // Kept because GetThreadID returns 0 after Destroy, while the last check still has to post to
  // the old thread.
  const DWORD id = server.GetThreadID();

  ASSERT_TRUE(PostThreadMessage(id, WM_NETSTREAM2_CLOSE, 0, 0));
  // Waiting for the end first keeps the Send below from racing a close request that is still
  // queued.
  ASSERT_TRUE(client.SeesEnd(kPatience));
  EXPECT_EQ(server.Send("gone"), 0);
  EXPECT_TRUE(PortIsFree(port));  // the listening socket went too

  // Dropped: no owner any more. The refused run request ends at once, so
  // Stop returns, and by then the user message before it has been handled.
  ASSERT_TRUE(PostThreadMessage(id, WM_NETSTREAM2_USER1, 1, 2));
  server.Run(10);
  server.Stop();
  const StreamLog log = server.Snapshot();
  EXPECT_TRUE(log.users.empty());
  EXPECT_TRUE(log.runs.empty());

  server.Destroy();
  EXPECT_EQ(server.GetThreadID(), 0u);
  EXPECT_TRUE(WaitUntil([id] { return !PostThreadMessage(id, WM_NULL, 0, 0); }));
}

}  // namespace
}  // namespace wirekit::test
