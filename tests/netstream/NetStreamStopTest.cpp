// Destroy ends the worker promptly whatever it is doing, and frees every
// record it still holds (the leak checker sees any that it does not).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <vector>

#include "StreamTestUtil.h"
#include "support/Ports.h"
#include "wirekit/netstream/NetStream.h"

namespace wirekit::test {
namespace {

// Brings a stream's worker into the situations in which it waits or blocks, and times Destroy in
// each against this one bound, in milliseconds. Where the situation can be observed, the test
// first waits until it is reached, since an earlier Destroy would measure something else. Raw
// sockets stand in for the peer where a real handle would not hold the situation: one never reads,
// another leaves connection requests pending.
constexpr long long kPromptMs = 1000;

class NetStreamStop : public DescriptorCheck {};

TEST_F(NetStreamStop, WhileSenderWaitsForRecord) {
  for (const bool serverSends : {false, true}) {
    SCOPED_TRACE(serverSends ? "server sends" : "client sends");
    CNetStream server;
    CNetStream client;
    ASSERT_GT(StartPair(server, client, 64, serverSends), 0);
    CNetStream& sender = serverSends ? server : client;
    CNetStream& receiver = serverSends ? client : server;
    const std::vector<char> data = Pattern(64, 1);
    ASSERT_EQ(sender.Send(data.data(), 64), 1);
    std::vector<char> got;
    ASSERT_TRUE(ReceiveRecord(receiver, 64, got));
    // Answered: the sender holds the next token and waits for a record.
    ASSERT_TRUE(WaitUntil([&] { return sender.GetUnansweredCount() == 0; }));
    const auto cpuBefore = ProcessCpuTime();
    // No second record was sent, so this poll runs its full 400 ms. A worker that spun meanwhile
    // would burn about that much processor time, twice what the next line allows.
    EXPECT_FALSE(WaitUntil([&] { return receiver.Receive(got.data(), 64) != 0; }, 400ms));
    EXPECT_LT(ProcessCpuTime() - cpuBefore, 200ms) << "the waiting sender spins";
    EXPECT_LT(MillisecondsOf([&] { sender.Destroy(); }), kPromptMs);
    EXPECT_LT(MillisecondsOf([&] { receiver.Destroy(); }), kPromptMs);
  }
}

TEST_F(NetStreamStop, WhileBlockedSendingToPeerThatNeverReads) {
  constexpr int kSize = 32 * 1024 * 1024;  // far more than both kernel buffers hold
  int port = -1;
  RawSocket listener = RawSocket::Listen(&port);
  ASSERT_TRUE(listener.Valid());
  // Set on the listener before the client connects, because an accepted socket takes its receive
  // buffer size from the listener.
  const int small = 4096;
  ::setsockopt(listener.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  CNetStream stream;
  ASSERT_EQ(stream.CreateClient("127.0.0.1", port, kSize, 1), 1);
  RawSocket peer = listener.Accept();
  ASSERT_TRUE(peer.Valid());
  // An empty record needs no data, hence the null pointer; padding still makes it the full 32 MiB
  // on the wire.
  ASSERT_EQ(stream.Send(nullptr, 0), 1);
  // The peer plays the receiver's part by hand: the sender starts a record only once it holds a
  // token.
  const char token[4] = {};
  ASSERT_TRUE(peer.SendAll(token, sizeof token));
  // Unread bytes prove that the record has begun, and since the peer never reads, it cannot be
  // finished.
  ASSERT_TRUE(WaitUntil([&] { return peer.Unread() > 0; })) << "the record never started";
  EXPECT_LT(MillisecondsOf([&] { stream.Destroy(); }), kPromptMs);
}

TEST_F(NetStreamStop, WhileConnecting) {
  // A listener whose accept queue is full drops further connection
  // requests, so the stream's connect stays in progress.
  int port = -1;
  RawSocket listener = RawSocket::Listen(&port, 0);
  ASSERT_TRUE(listener.Valid());
  std::vector<RawSocket> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, so that a filler whose request is dropped does not hold up the test; the
    // result of its connect does not matter.
    RawSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(s.Fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Kept open until the test ends, since closing the fillers could free places in the queue.
    fillers.push_back(std::move(s));
  }
  CNetStream stream;
  ASSERT_EQ(stream.CreateClient("127.0.0.1", port, 16, 1), 1);
  ASSERT_TRUE(WaitUntil([&] { return stream.GetState() == NetStreamState::kConnecting; }));
  ASSERT_FALSE(WaitUntil([&] { return stream.GetState() != NetStreamState::kConnecting; }, 200ms))
      << "the connect did not stay in progress; the test proves nothing";
  // Gives Destroy a queued record to free as well as a pending connect to abandon.
  EXPECT_EQ(stream.Send("queued", 6), 1);
  EXPECT_LT(MillisecondsOf([&] { stream.Destroy(); }), kPromptMs);
}

TEST_F(NetStreamStop, ClientWhoseConnectFailedKeepsQueuing) {
  const int port = FreePort();  // nobody listens there
  ASSERT_GT(port, 0);
  CNetStream stream;
  ASSERT_EQ(stream.CreateClient("127.0.0.1", port, 16, 1), 1);
  // After the refusal the worker stays and goes on queuing, so the three records below are counted
  // although nobody can take them.
  ASSERT_TRUE(WaitUntil([&] { return stream.GetState() == NetStreamState::kIdle; }));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(stream.Send("queued", 6), 1);
  }
  EXPECT_EQ(stream.GetUnansweredCount(), 3);
  EXPECT_LT(MillisecondsOf([&] { stream.Destroy(); }), kPromptMs);
  // Destroy leaves the handle empty, and without a worker Send takes nothing.
  EXPECT_EQ(stream.Send("after", 5), 0);
}

TEST_F(NetStreamStop, WhileListeningAndWithRecordsUnread) {
  CNetStream server;
  CNetStream client;
  ASSERT_GT(StartPair(server, client, 16, false), 0);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(client.Send("unread", 6), 1);
  }
  // All five records now lie at the server, unread, so its Destroy has them to free.
  ASSERT_TRUE(WaitUntil([&] { return client.GetUnansweredCount() == 0; }));
  EXPECT_LT(MillisecondsOf([&] { server.Destroy(); }), kPromptMs);

  CNetStream listening;
  // Time-out 0 returns at once with 0, so Destroy may meet the worker still starting or already
  // listening; both must end promptly.
  ASSERT_EQ(listening.CreateServer(0, 16, 0, 1), 0);
  EXPECT_LT(MillisecondsOf([&] { listening.Destroy(); }), kPromptMs);
}

}  // namespace
}  // namespace wirekit::test
