// Calls on an empty handle, settings outside the design, and servers that
// cannot listen or are reached late.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "StreamTestUtil.h"
#include "support/Ports.h"
#include "wirekit/netstream/NetStream.h"

namespace wirekit::test {
namespace {

// Exercises a CNetStream handle at the edges of its interface, over the loopback: with no worker,
// with settings it refuses, and with starts that fail or finish late. CreateServer answers 0 in
// several of these cases, so the tests read the state next to it: kEmpty means that no worker was
// made, kIdle that a worker exists but has no connection, kListening that a client may still come.
// Calls with an unlimited wait (-1) run through std::async, so that the test can put its own bound
// on them.
class NetStreamEmpty : public DescriptorCheck {};
class NetStreamSettings : public DescriptorCheck {};

TEST_F(NetStreamEmpty, CallsWithoutWorkerYieldNothing) {
  CNetStream stream;
  char buffer[8] = {};
  EXPECT_EQ(stream.Send(buffer, 4), 0);
  EXPECT_EQ(stream.Receive(buffer, sizeof buffer), 0);
  EXPECT_EQ(stream.GetUnansweredCount(), 0);
  EXPECT_EQ(stream.GetState(), NetStreamState::kEmpty);
  stream.Destroy();
  stream.Destroy();
  EXPECT_EQ(stream.GetState(), NetStreamState::kEmpty);
}

TEST_F(NetStreamSettings, RefusedWithoutWorker) {
  struct Case {
    const char* what;
    int port;
    int recordSize;
  };
  // A negative port is not refused by itself: the loop's first CreateClient takes -1 with size 16
  // and answers 1. The last case is therefore refused for its size 0. 65536 is the first number
  // past the 16-bit port range.
  const Case cases[] = {
      {"record size 0", 1234, 0},       {"negative record size", 1234, -8}, {"port 65536", 65536, 16},
      {"port far above range", 1 << 20, 16}, {"negative port and size 0", -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CNetStream stream;
    // A worker held before is stopped too: the handle ends empty.
    ASSERT_EQ(stream.CreateClient("127.0.0.1", -1, 16, 1), 1);
    EXPECT_EQ(stream.CreateClient("127.0.0.1", c.port, c.recordSize, 1), 0);
    EXPECT_EQ(stream.GetState(), NetStreamState::kEmpty);
    EXPECT_EQ(stream.Send("x", 1), 0);

    // The time-out of -1 would wait without limit, so refused settings must return before any wait
    // begins.
    auto result = std::async(std::launch::async,
                             [&stream, &c] { return stream.CreateServer(c.port, c.recordSize, -1, 0); });
    ASSERT_EQ(result.wait_for(kGenerous), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(stream.GetState(), NetStreamState::kEmpty);
  }
}

// Port -1 gives a client with a worker but no connection. Its state is kIdle, not kEmpty, which is
// why Send still takes the record and counts it as unanswered.
TEST_F(NetStreamSettings, NegativePortClientQueuesAndNeverConnects) {
  CNetStream stream;
  ASSERT_EQ(stream.CreateClient("127.0.0.1", -1, 8, 1), 1);
  ASSERT_TRUE(WaitUntil([&] { return stream.GetState() == NetStreamState::kIdle; }));
  EXPECT_EQ(stream.Send("abc", 3), 1);
  EXPECT_EQ(stream.GetUnansweredCount(), 1);
  char buffer[8];
  EXPECT_EQ(stream.Receive(buffer, sizeof buffer), 0);
}

TEST_F(NetStreamSettings, ServerThatCannotListenEndsUnlimitedWaitAtOnce) {
  int busyPort = -1;
  // Holds the port for the whole test, so that the second case finds it in use.
  RawSocket holder = RawSocket::Listen(&busyPort);
  ASSERT_TRUE(holder.Valid());
  struct Case {
    const char* what;
    int port;
    int error;  // what GetStartError tells
  };
  const Case cases[] = {{"negative port", -1, WSAEINVAL}, {"port in use", busyPort, WSAEADDRINUSE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CNetStream stream;
    auto result = std::async(std::launch::async, [&stream, &c] { return stream.CreateServer(c.port, 16, -1, 1); });
    ASSERT_EQ(result.wait_for(kGenerous), std::future_status::ready) << "the wait did not end";
    EXPECT_EQ(result.get(), 0);
    // Unlike refused settings, a failed listen leaves the worker in place: the handle is kIdle and
    // keeps the error for GetStartError.
    EXPECT_EQ(stream.GetState(), NetStreamState::kIdle);
    EXPECT_EQ(stream.GetStartError(), c.error);
    EXPECT_EQ(stream.GetLocalPort(), 0);
  }
}

TEST_F(NetStreamSettings, ClientWhoseConnectIsRefusedTellsWhy) {
  const int port = FreePort();  // nobody listens there
  ASSERT_GT(port, 0);
  CNetStream stream;
  EXPECT_EQ(stream.GetStartError(), 0);
  ASSERT_EQ(stream.CreateClient("127.0.0.1", port, 8, 1), 1);
  // The connect ends on its own time after CreateClient has answered 1, so the error is read only
  // once the state has settled.
  ASSERT_TRUE(WaitUntil([&] { return stream.GetState() == NetStreamState::kIdle; }));
  EXPECT_EQ(stream.GetStartError(), WSAECONNREFUSED);
  EXPECT_EQ(stream.GetLocalPort(), 0);
}

// Port 0 listens on a port the system picks; GetLocalPort tells it, and a
// client reaches the server there.
TEST_F(NetStreamSettings, ServerOnPortZeroTellsItsPort) {
  CNetStream server;
  EXPECT_EQ(server.CreateServer(0, 8, 0, 0), 0);
  // With time-out 0 the call returns without waiting for a client, perhaps before the listener is
  // up; until kStarting has passed, the port cannot be relied on.
  ASSERT_TRUE(WaitUntil([&] { return server.GetState() != NetStreamState::kStarting; }));
  ASSERT_EQ(server.GetState(), NetStreamState::kListening);
  const int port = server.GetLocalPort();
  ASSERT_GT(port, 0);
  CNetStream client;
  ASSERT_EQ(client.CreateClient("127.0.0.1", port, 8, 1), 1);
  ASSERT_EQ(client.Send("zero", 4), 1);
  std::vector<char> got;
  ASSERT_TRUE(ReceiveRecord(server, 8, got));
  EXPECT_EQ(std::string(got.data(), 4), "zero");
  EXPECT_EQ(server.GetLocalPort(), port) << "the port is still told after the accept";
  EXPECT_EQ(server.GetStartError(), 0);
}

TEST_F(NetStreamSettings, ServerThatTimedOutStillServesLateClient) {
  // The time-out bounds only the caller's wait. Whether it is 0 or 30, the call answers 0 and the
  // server goes on listening.
  for (const int timeout : {0, 30}) {
    SCOPED_TRACE("time-out " + std::to_string(timeout));
    CNetStream server;
    ASSERT_EQ(server.CreateServer(0, 8, timeout, 0), 0);
    const int port = ListeningPort(server);
    ASSERT_GT(port, 0);
    ASSERT_EQ(server.GetState(), NetStreamState::kListening);

    CNetStream client;
    ASSERT_EQ(client.CreateClient("127.0.0.1", port, 8, 1), 1);
    ASSERT_EQ(client.Send("late", 4), 1);
    std::vector<char> got;
    ASSERT_TRUE(ReceiveRecord(server, 8, got));
    // The explicit length 8 keeps the zeros in the expected string: 4 bytes were sent, and the
    // record size of 8 adds 4 of padding.
    EXPECT_EQ(std::string(got.data(), 8), std::string("late\0\0\0\0", 8));
  }
}

}  // namespace
}  // namespace wirekit::test
