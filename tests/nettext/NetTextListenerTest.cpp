// The listener: its callback, its user data and its life cycle.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NetTextHarness.h"

namespace wirekit::test {
namespace {

// Checks when a listener calls its accept callback, which callback and user data it holds after
// repeated or failed Create calls, and what Destroy leaves behind. The tests mostly listen on port
// 0, read the chosen port back through PortOf, connect to it and pump until an AcceptProbe has
// recorded the result. The probe travels as the user data pointer, so it is declared before the
// listener and outlives it. Where no socket is open, OnAccept is called by hand to reveal what the
// listener has stored.
int PortOf(CAsyncSocket& socket) {
  CString address;
  UINT port = 0;
  return socket.GetSockName(address, port) ? static_cast<int>(port) : -1;
}

// Counts its calls, remembers what it was handed, accepts when asked to and
// returns the result it was told to.
struct AcceptProbe {
  int calls = 0;
  CNetTextListener* seenListener = nullptr;
  // When false, the callback leaves the connection in the listener's queue.
  bool accept = true;
  int result = 1;
  Inbox inbox;
  // Holds only nodes whose Create succeeded, so its size counts accepted connections. Declared
  // after `inbox`, it is destroyed first, while the inbox its nodes point to still exists.
  std::vector<std::unique_ptr<CNetTextNode>> nodes;

  static int Callback(CNetTextListener* pListener, void* pUserData) {
    auto* self = static_cast<AcceptProbe*>(pUserData);
    ++self->calls;
    self->seenListener = pListener;
    if (self->accept) {
      auto node = std::make_unique<CNetTextNode>(&CollectText, &self->inbox);
      if (node->Create(pListener)) {
        self->nodes.push_back(std::move(node));
      }
    }
    return self->result;
  }
};

TEST(NetTextListener, AcceptCallbackResultChangesNothing) {
  for (const int result : {0, 1, -7}) {
    SCOPED_TRACE(result);
    AcceptProbe probe;
    probe.result = result;
    CNetTextListener listener;
    ASSERT_EQ(listener.Create(0, &AcceptProbe::Callback, &probe), 1);
    const int port = PortOf(listener);
    ASSERT_GT(port, 0);

    for (int i = 0; i < 2; ++i) {
      CNetTextNode client;
      ASSERT_EQ(client.Create("127.0.0.1", port), 1);
      ASSERT_TRUE(PumpUntil([&] { return probe.nodes.size() == static_cast<std::size_t>(i + 1); }));
      ASSERT_EQ(client.SendText(CString(std::to_string(i))), 1);
      // The text must be in before the pass ends, because the client is destroyed there.
      ASSERT_TRUE(PumpUntil([&] { return probe.inbox.texts.size() == static_cast<std::size_t>(i + 1); }));
    }
    // One call for each of the two connections, also when the callback returned 0 or -7.
    EXPECT_EQ(probe.calls, 2);
    EXPECT_EQ(probe.seenListener, &listener);
    EXPECT_EQ(probe.inbox.texts, (std::vector<std::string>{"0", "1"}));
  }
}

TEST(NetTextListener, ConnectionNobodyAcceptsStaysWaiting) {
  AcceptProbe probe;
  probe.accept = false;
  CNetTextListener listener;
  ASSERT_EQ(listener.Create(0, &AcceptProbe::Callback, &probe), 1);
  RawPeer raw;
  ASSERT_TRUE(raw.Connect(PortOf(listener)));
  // Connecting and sending succeed without an accept: the system completes the connection and
  // keeps the five bytes queued.
  ASSERT_TRUE(raw.Send(std::string_view("kept\0", 5)));
  // At least one call, not exactly one, because the connection goes on waiting and the callback
  // may run again.
  ASSERT_TRUE(PumpUntil([&] { return probe.calls >= 1; }));

  // Taken later, outside the callback, the connection is whole.
  Inbox inbox;
  CNetTextNode late(&CollectText, &inbox);
  ASSERT_EQ(late.Create(&listener), 1);
  ASSERT_TRUE(PumpUntil([&] { return !inbox.texts.empty(); }));
  EXPECT_EQ(inbox.texts, std::vector<std::string>{"kept"});
}

TEST(NetTextListener, CreateAgainClosesTheFirstSocketFirst) {
  AcceptProbe first;
  AcceptProbe second;
  CNetTextListener listener;
  ASSERT_EQ(listener.Create(0, &AcceptProbe::Callback, &first), 1);
  const int port = PortOf(listener);
  ASSERT_GT(port, 0);

  // The same port again: only possible when the first socket is gone.
  ASSERT_EQ(listener.Create(port, &AcceptProbe::Callback, &second), 1);
  EXPECT_EQ(PortOf(listener), port);
  CNetTextNode client;
  ASSERT_EQ(client.Create("127.0.0.1", port), 1);
  ASSERT_TRUE(PumpUntil([&] { return second.nodes.size() == 1; }));
  ASSERT_EQ(client.SendText("to the second"), 1);
  ASSERT_TRUE(PumpUntil([&] { return !second.inbox.texts.empty(); }));
  EXPECT_EQ(second.inbox.texts, std::vector<std::string>{"to the second"});
  // The second Create replaced callback and user data together with the socket.
  EXPECT_EQ(first.calls, 0);
}

TEST(NetTextListener, FailedCreateKeepsCallbackAndUserData) {
  // A listening socket holds the port for the whole test, so the Create below fails on a valid
  // port number.
  RawPeer occupying;
  const int taken = occupying.Listen();
  ASSERT_GT(taken, 0);
  AcceptProbe probe;
  probe.accept = false;
  CNetTextListener listener;
  EXPECT_EQ(listener.Create(taken, &AcceptProbe::Callback, &probe), 0);
  EXPECT_FALSE(IsOpen(listener));

  // With no socket open no notification can come, so the call is made directly. The probe does not
  // accept, which keeps it from using the closed listener.
  listener.OnAccept(0);
  EXPECT_EQ(probe.calls, 1);
  EXPECT_EQ(probe.seenListener, &listener);

  // Ports that do not exist are refused, not wrapped around onto another.
  for (const int port : {-1, 65536 + taken, 65536}) {
    SCOPED_TRACE(port);
    AcceptProbe other;
    other.accept = false;
    EXPECT_EQ(listener.Create(port, &AcceptProbe::Callback, &other), 0);
    EXPECT_FALSE(IsOpen(listener));
    listener.OnAccept(0);
    // A new probe in each pass shows that even a refused Create stores the callback and user data
    // it was given, in place of the earlier ones.
    EXPECT_EQ(other.calls, 1);
  }
}

TEST(NetTextListener, DestroyStopsListeningAndAllowsCreateAgain) {
  CNetTextListener idle;
  idle.Destroy();  // never created: nothing to do
  idle.OnAccept(0);  // no callback: nothing to call
  EXPECT_FALSE(IsOpen(idle));

  AcceptProbe probe;
  CNetTextListener listener;
  ASSERT_EQ(listener.Create(0, &AcceptProbe::Callback, &probe), 1);
  const int port = PortOf(listener);
  listener.Destroy();
  EXPECT_FALSE(IsOpen(listener));
  RawPeer refused;
  EXPECT_FALSE(refused.Connect(port));
  // A second Destroy in a row must not get in the way of the Create that follows.
  listener.Destroy();

  // Asking for the same port number also shows that Destroy really released it.
  ASSERT_EQ(listener.Create(port, &AcceptProbe::Callback, &probe), 1);
  RawPeer welcome;
  EXPECT_TRUE(welcome.Connect(port));
  ASSERT_TRUE(PumpUntil([&] { return probe.nodes.size() == 1; }));
}

}  // namespace
}  // namespace wirekit::test
