// Peers that misbehave or go away, and connections that cannot be made.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NetTextHarness.h"

namespace wirekit::test {
namespace {

// Puts accepted nodes through input that cannot become a message, through peers that close or
// reset, and through connections that must fail, and checks what is delivered and which sockets
// close. Raw peers supply the broken bytes, while the Server's nodes are driven on the test thread
// by PumpUntil. Accepted peers are stored in the order they were accepted, so the tests wait for
// one connection before making the next and then address it by index. The table below feeds the
// first test, where `closes` says whether the node is expected to drop the connection without the
// peer doing anything.
struct UnterminatedCase {
  const char* name;
  std::size_t bytes;  // sent without any zero among them
  bool closes;
};

// 2048 bytes is the whole window: without a zero no message can come of
// it. One byte less can still be completed by the zero that follows.
const UnterminatedCase kUnterminated[] = {
    {"2047 bytes still wait for their zero", 2047, false},
    {"2048 bytes can never end", 2048, true},
    {"far beyond the window", 70000, true},
};

TEST(NetTextFaults, OversizedMessageClosesOnlyItsOwnConnection) {
  for (const UnterminatedCase& c : kUnterminated) {
    SCOPED_TRACE(c.name);
    Server server;
    ASSERT_TRUE(server.Start());
    RawPeer flooding;
    ASSERT_TRUE(flooding.Connect(server.Port()));
    // Waiting here makes the flooded connection index 0 before the bystander connects and becomes
    // index 1.
    ASSERT_TRUE(server.AwaitPeers(1));
    ClientPair bystander;
    ASSERT_TRUE(Connect(server, bystander));
    Peer& flooded = server.At(0);
    Peer& calm = server.At(1);

    ASSERT_TRUE(flooding.Send(std::string(c.bytes, 'x')));
    ASSERT_EQ(bystander.client.SendText("calm"), 1);
    ASSERT_TRUE(PumpUntil([&] { return !calm.inbox.texts.empty(); }));
    if (c.closes) {
      ASSERT_TRUE(PumpUntil([&] { return !IsOpen(flooded.node); }));
      // Closing a socket that still has unread bytes can reach the peer as a reset, which SeesEnd
      // counts as an end just like an orderly close.
      EXPECT_TRUE(flooding.SeesEnd());
    } else {
      // Without this wait the open check could pass merely because the node had not looked at the
      // bytes yet.
      ASSERT_TRUE(PumpUntil([&] { return flooded.node.notifications >= 1; }));
      EXPECT_TRUE(IsOpen(flooded.node));
      // The explicit length is needed: as a plain C string the literal would be empty and nothing
      // would be sent. This zero is byte 2048, so the message just fits.
      ASSERT_TRUE(flooding.Send(std::string_view("\0", 1)));
      ASSERT_TRUE(PumpUntil([&] { return !flooded.inbox.texts.empty(); }));
      EXPECT_EQ(flooded.inbox.texts, std::vector<std::string>{std::string(c.bytes, 'x')});
    }
    EXPECT_TRUE(flooded.inbox.texts.size() <= 1);

    // The other connection of the thread goes on both ways.
    ASSERT_EQ(bystander.client.SendText("still calm"), 1);
    ASSERT_TRUE(PumpUntil([&] { return calm.inbox.texts.size() >= 2; }));
    EXPECT_EQ(calm.inbox.texts, (std::vector<std::string>{"calm", "still calm"}));
    ASSERT_EQ(calm.node.SendText("back"), 1);
    ASSERT_TRUE(PumpUntil([&] { return !bystander.inbox.texts.empty(); }));
    EXPECT_EQ(bystander.inbox.texts, std::vector<std::string>{"back"});
  }
}

TEST(NetTextFaults, PeerSendsHalfMessageAndCloses) {
  Server server;
  ASSERT_TRUE(server.Start());
  RawPeer raw;
  ASSERT_TRUE(raw.Connect(server.Port()));
  ASSERT_TRUE(server.AwaitPeers(1));
  Peer& peer = server.At(0);

  ASSERT_TRUE(raw.Send("half a mess"));
  // The node has to meet the half message while the connection is still open, so that the close
  // reaches it as a separate event.
  ASSERT_TRUE(PumpUntil([&] { return peer.node.notifications >= 1; }));
  raw.Close();
  ASSERT_TRUE(PumpUntil([&] { return !IsOpen(peer.node); }));
  EXPECT_TRUE(peer.inbox.texts.empty());
}

TEST(NetTextFaults, PeerClosesRightAfterItsMessages) {
  Server server;
  ASSERT_TRUE(server.Start());
  RawPeer raw;
  ASSERT_TRUE(raw.Connect(server.Port()));
  // Three messages of two bytes each plus the four bytes of "tail" make 10. The peer sends and
  // closes before the server pumps, so the connection is accepted with its data and its end
  // already under way.
  ASSERT_TRUE(raw.Send(std::string_view("a\0b\0c\0tail", 10)));
  raw.Close();
  ASSERT_TRUE(server.AwaitPeers(1));
  Peer& peer = server.At(0);

  // Everything complete that came before the close is still delivered, in
  // order; the incomplete tail is dropped with the connection.
  ASSERT_TRUE(PumpUntil([&] { return !IsOpen(peer.node); }));
  EXPECT_EQ(peer.inbox.texts, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(NetTextFaults, PeerClosesAfterWholeMessages) {
  Server server;
  ASSERT_TRUE(server.Start());
  ClientPair pair;
  ASSERT_TRUE(Connect(server, pair));
  Peer& peer = server.At(0);
  ASSERT_EQ(pair.client.SendText("last words"), 1);
  pair.client.Close();
  // Only the close is waited for. The text must therefore have been delivered by the time the node
  // closes, not at some later pump.
  ASSERT_TRUE(PumpUntil([&] { return !IsOpen(peer.node); }));
  EXPECT_EQ(peer.inbox.texts, std::vector<std::string>{"last words"});
}

TEST(NetTextFaults, PeerResetClosesTheNode) {
  Server server;
  ASSERT_TRUE(server.Start());
  RawPeer raw;
  ASSERT_TRUE(raw.Connect(server.Port()));
  ASSERT_TRUE(server.AwaitPeers(1));
  Peer& peer = server.At(0);
  ASSERT_TRUE(raw.Send("unfinished"));
  // A reset may discard bytes that are still unread, so the node is first given the chance to see
  // them.
  ASSERT_TRUE(PumpUntil([&] { return peer.node.notifications >= 1; }));
  raw.Reset();
  ASSERT_TRUE(PumpUntil([&] { return !IsOpen(peer.node); }));
  EXPECT_TRUE(peer.inbox.texts.empty());
  EXPECT_EQ(peer.node.SendText("anyone?"), 0);
}

TEST(NetTextFaults, ConnectionsThatCannotBeMade) {
  // Stays bound until the test ends, so no other socket can start listening on the port meanwhile.
  RawPeer bound;
  const int refusingPort = bound.BindOnly();
  ASSERT_GT(refusingPort, 0);
  struct Case {
    const char* name;
    const char* host;
    int port;
  };
  // A port beyond 65535 must not wrap around onto a listening one.
  Server server;
  ASSERT_TRUE(server.Start());
  // Both out-of-range ports are built to hit the running server if cut to 16 bits. With the server
  // on 40000 they are 105536 and -25536, and each would become 40000. The name under `.invalid` is
  // reserved and does not resolve.
  const Case cases[] = {
      {"refused", "127.0.0.1", refusingPort},
      {"unresolvable host", "no-such-host.invalid", refusingPort},
      {"port beyond the range", "127.0.0.1", 65536 + server.Port()},
      {"negative port", "127.0.0.1", server.Port() - 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CNetTextNode node;
    EXPECT_EQ(node.Create(c.host, c.port), 0);
    EXPECT_EQ(node.SendText("x"), 0);
  }
}

TEST(NetTextFaults, AcceptFromSocketThatIsNotListeningFails) {
  CNetTextListener neverCreated;
  CNetTextNode node;
  EXPECT_EQ(node.Create(&neverCreated), 0);

  CNetTextListener destroyed;
  ASSERT_EQ(destroyed.Create(0, nullptr, nullptr), 1);
  destroyed.Destroy();
  EXPECT_EQ(node.Create(&destroyed), 0);
  // The cast selects the overload that takes a socket pointer; null is answered with 0 like the
  // unusable listeners above.
  EXPECT_EQ(node.Create(static_cast<CSocket*>(nullptr)), 0);
}

// Closed and destroyed objects give back every descriptor, including the
// ones of connections that the node closed itself.
TEST(NetTextFaults, EveryDescriptorIsReleased) {
  PumpUntil([] { return true; });  // the thread's own loop exists before counting
  const int before = OpenDescriptorCount();
  {
    Server server;
    ASSERT_TRUE(server.Start());
    std::vector<std::unique_ptr<ClientPair>> clients;
    // These four become peers 0 to 3, which makes the flooding connection below peer 4.
    for (int i = 0; i < 4; ++i) {
      clients.push_back(std::make_unique<ClientPair>());
      ASSERT_TRUE(Connect(server, *clients.back()));
      ASSERT_EQ(clients.back()->client.SendText("hello"), 1);
    }
    RawPeer flooding;
    ASSERT_TRUE(flooding.Connect(server.Port()));
    ASSERT_TRUE(server.AwaitPeers(5));
    // 4096 bytes without a zero exceed the 2048-byte window, so node 4 closes its own socket. Node
    // 0 closes later because its client went away, and the remaining ones stay open until the
    // block ends.
    ASSERT_TRUE(flooding.Send(std::string(4096, 'x')));
    ASSERT_TRUE(PumpUntil([&] { return !IsOpen(server.At(4).node); }));
    ASSERT_TRUE(PumpUntil([&] { return server.At(3).inbox.texts.size() == 1; }));
    clients.front()->client.Close();
    ASSERT_TRUE(PumpUntil([&] { return !IsOpen(server.At(0).node); }));
  }
  // Compared after the block, when the destructors of the server, the clients and the raw peer
  // have run.
  EXPECT_EQ(OpenDescriptorCount(), before);
}

}  // namespace
}  // namespace wirekit::test
