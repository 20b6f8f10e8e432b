// The server side of the event stream: listening, accepting, replacing the
// current connection, and what reaches OnReceive.
#include <gtest/gtest.h>

#include <future>
#include <numeric>
#include <string>
#include <utility>

#include "RawPeer.h"
#include "Recorder.h"
#include "support/Ports.h"
#include "wirekit/platform/kernel/Thread.h"

namespace wirekit::test {
namespace {

TEST(NetStream2Server, ZeroTimeOutReturnsZeroYetServesALateClient) {
  Recorder server;
  const int port = ListenOnFreePort(server, 8);
  ASSERT_GT(port, 0);
  EXPECT_NE(server.GetThreadID(), 0u);  // the worker stays after the 0

  RawSocket client = ConnectLoopback(port);
  ASSERT_TRUE(client.Valid());
  ASSERT_TRUE(client.WriteAll("late-one"));
  EXPECT_TRUE(server.WaitFor([](const StreamLog& log) { return log.bytes == "late-one"; }));
  // Record counts callbacks from any other thread, so this covers the Sync marker as well as the
  // delivery.
  EXPECT_EQ(server.Snapshot().offWorker, 0);
}

TEST(NetStream2Server, WaitingCreateReturnsOneWhenAClientIsAccepted) {
  // The client connects while Create waits, and Create's caller can send at
  // once on the accepted connection. Nothing may ask the server its port
  // while Create runs, so the port is chosen beforehand.
  Recorder server;
  const int port = FreePort();
  ASSERT_GT(port, 0);
  auto connected = std::async(std::launch::async, [port] {
    RawSocket s;
    // Connects are refused until Create has the socket listening, so the attempt is repeated. If
    // none succeeds in time, the future carries an invalid socket, which the Valid check below
    // catches.
    WaitUntil([&] { return (s = ConnectLoopback(port)).Valid(); });
    return s;
  });
  ASSERT_EQ(server.Create(port, static_cast<DWORD>(kPatience.count()), 4), 1);
  RawSocket client = connected.get();
  ASSERT_TRUE(client.Valid());
  // Send is given no length. The text has to fill one record of the size passed to Create, here 4
  // bytes.
  ASSERT_EQ(server.Send("ping"), 1);
  EXPECT_EQ(client.Read(4, kPatience), "ping");
}

TEST(NetStream2Server, PortInUseFailsAtOnceDespiteUnlimitedTimeOut) {
  int port = -1;
  RawSocket occupant = ListenLoopback(5, &port);
  ASSERT_TRUE(occupant.Valid());
  Recorder server;
  // INFINITE: returning at all shows that the failure did not wait for a client.
  auto result = std::async(std::launch::async, [&] {
    const int created = server.Create(port, INFINITE, 8);
    // The last error is kept per thread, so it has to be read here, on the thread that called
    // Create, and handed back with the result.
    return std::make_pair(created, WSAGetLastError());
  });
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  const auto [created, error] = result.get();
  EXPECT_EQ(created, 0);
  EXPECT_EQ(error, WSAEADDRINUSE) << "the caller is told why";
  EXPECT_EQ(server.GetStartError(), WSAEADDRINUSE);
  // A failed start still leaves a worker behind, but with nothing to send on and no listening
  // port.
  EXPECT_NE(server.GetThreadID(), 0u);
  EXPECT_EQ(server.Send("12345678"), 0);
  EXPECT_EQ(server.GetLocalPort(), 0);
}

TEST(NetStream2Server, PortZeroListensWhereGetLocalPortSays) {
  Recorder server;
  EXPECT_EQ(server.Create(0, 0, 4), 0);
  // With time-out 0, Create can return before the worker has made the listen, so the port is
  // polled instead of read once.
  ASSERT_TRUE(WaitUntil([&] { return server.GetLocalPort() != 0; }));
  RawSocket client = ConnectLoopback(server.GetLocalPort());
  ASSERT_TRUE(client.Valid());
  ASSERT_TRUE(client.WriteAll("zero"));
  EXPECT_TRUE(server.WaitFor([](const StreamLog& log) { return log.bytes == "zero"; }));
}

TEST(NetStream2Server, SecondClientBecomesCurrentAndTheFirstStaysOpenUntilClose) {
  Recorder server;
  const int port = ListenOnFreePort(server, 4);
  ASSERT_GT(port, 0);

  RawSocket first = ConnectLoopback(port);
  ASSERT_TRUE(first.Valid());
  ASSERT_TRUE(first.WriteAll("AAAA"));
  // Waiting for these bytes before the second connect fixes the order in which the server takes
  // the clients, and with it which one is current.
  ASSERT_TRUE(server.WaitFor([](const StreamLog& log) { return log.bytes == "AAAA"; }));
  RawSocket second = ConnectLoopback(port);
  ASSERT_TRUE(second.Valid());
  ASSERT_TRUE(second.WriteAll("BBBB"));
  ASSERT_TRUE(server.WaitFor([](const StreamLog& log) { return log.bytes == "AAAABBBB"; }));

  ASSERT_EQ(server.Send("toB!"), 1);
  EXPECT_EQ(second.Read(4, kPatience), "toB!");
  // The first client must still be open and have received nothing; a copy of the record or an end
  // would both make this false.
  EXPECT_TRUE(first.NothingWaiting());

  // The replaced connection is still open and still delivers.
  ASSERT_TRUE(first.WriteAll("aaaa"));
  EXPECT_TRUE(server.WaitFor([](const StreamLog& log) { return log.bytes == "AAAABBBBaaaa"; }));

  // The close request releases both of them.
  ASSERT_TRUE(PostThreadMessage(server.GetThreadID(), WM_NETSTREAM2_CLOSE, 0, 0));
  EXPECT_TRUE(first.SeesEnd(kPatience));
  EXPECT_TRUE(second.SeesEnd(kPatience));
}

struct PieceCase {
  const char* name;
  std::vector<std::size_t> pieces;  // written one after the other, each awaited
  bool exact;                       // each piece arrives as one delivery
};

class NetStream2Pieces : public ::testing::TestWithParam<PieceCase> {};

TEST_P(NetStream2Pieces, DeliveriesAreWhatOneReceiveReturnedAndNeverAboveTheRecordSize) {
  constexpr DWORD kRecord = 16;
  const PieceCase& c = GetParam();
  Recorder server;
  const int port = ListenOnFreePort(server, kRecord);
  ASSERT_GT(port, 0);
  RawSocket client = ConnectLoopback(port);
  ASSERT_TRUE(client.Valid());

  std::string sent;
  for (std::size_t piece : c.pieces) {
    std::string bytes;
    for (std::size_t i = 0; i < piece; ++i) {
      // The letters run on across pieces, so lost, repeated or swapped bytes show. In the 6 and 10
      // case the second piece starts at 'g'. The period of 26 is longer than a record, so
      // neighbouring records differ too.
      bytes.push_back(static_cast<char>('a' + (sent.size() + i) % 26));
    }
    ASSERT_TRUE(client.WriteAll(bytes));
    sent += bytes;
    // Waiting for each piece before writing the next keeps TCP from merging them. That is why 6
    // and 10 must arrive as two deliveries, although together they fill one record of 16.
    ASSERT_TRUE(server.WaitFor([&](const StreamLog& log) { return log.bytes.size() == sent.size(); }));
  }
  const StreamLog log = server.Snapshot();
  EXPECT_EQ(log.bytes, sent);
  for (int count : log.counts) {
    EXPECT_GE(count, 1);
    EXPECT_LE(count, static_cast<int>(kRecord));
  }
  // The 56 bytes written at once need at least four deliveries, such as 16, 16, 16 and 8, but TCP
  // may split them further. That case checks only the bounds and the content.
  if (c.exact) {
    EXPECT_EQ(log.counts.size(), c.pieces.size());
    // Bounded by both sizes because the EXPECT above does not stop the test when they differ.
    for (std::size_t i = 0; i < log.counts.size() && i < c.pieces.size(); ++i) {
      EXPECT_EQ(static_cast<std::size_t>(log.counts[i]), c.pieces[i]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NetStream2Pieces,
    ::testing::Values(PieceCase{"RecordInTwoPieces", {6, 10}, true},
                      PieceCase{"RecordOneByteAtATime", std::vector<std::size_t>(16, 1), true},
                      PieceCase{"ThreeAndAHalfRecordsAtOnce", {56}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// How the client leaves, and the count that the final OnReceive must then get: 0 after an orderly
// close, -1 after a reset.
struct EndCase {
  const char* name;
  bool reset;
  int expected;
};

class NetStream2PeerEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(NetStream2PeerEnd, EndIsDeliveredOnceAndThenNothing) {
  const EndCase& c = GetParam();
  Recorder server;
  const int port = ListenOnFreePort(server, 4);
  ASSERT_GT(port, 0);
  RawSocket client = ConnectLoopback(port);
  ASSERT_TRUE(client.Valid());
  ASSERT_TRUE(client.WriteAll("data"));
  // The data has to be delivered before the client leaves, since a reset can discard bytes the
  // receiver has not read yet.
  ASSERT_TRUE(server.WaitFor([](const StreamLog& log) { return log.bytes == "data"; }));

  if (c.reset) {
    client.Reset();
  } else {
    client.Close();
  }
  // Calling back() is valid here because the wait above has already put one delivery into counts.
  ASSERT_TRUE(server.WaitFor([](const StreamLog& log) { return log.counts.back() <= 0; }));
  // A few rounds through the worker's queue: a repeated end would show here.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(server.Sync());
  }
  const StreamLog log = server.Snapshot();
  // One entry for the four data bytes and one for the end; a repeated end would make it three.
  ASSERT_EQ(log.counts.size(), 2u);
  EXPECT_EQ(log.counts[1], c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, NetStream2PeerEnd,
                         ::testing::Values(EndCase{"PeerCloses", false, 0}, EndCase{"PeerResets", true, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NetStream2Server, SendFromInsideOnReceiveEchoesRecords) {
  constexpr DWORD kRecord = 32;
  std::string pending;  // worker thread only; outlives the server's worker
  Recorder server;
  // Assigned before ListenOnFreePort calls Create, so the worker cannot run a callback while the
  // hook is being set.
  server.onReceive = [&](BYTE* pData, int nLength) {
    // The end arrives as 0 or -1, and -1 cast to size_t below would become a huge length.
    if (nLength <= 0) {
      return;
    }
    pending.append(reinterpret_cast<const char*>(pData), static_cast<std::size_t>(nLength));
    // A delivery may hold only part of a record, so bytes collect until 32 are there. At most 31
    // left over plus 32 delivered make 63, so one delivery completes at most one record.
    while (pending.size() >= kRecord) {
      server.Send(pending.data());
      pending.erase(0, kRecord);
    }
  };
  const int port = ListenOnFreePort(server, kRecord);
  ASSERT_GT(port, 0);
  RawSocket client = ConnectLoopback(port);
  ASSERT_TRUE(client.Valid());
  std::string records;
  for (int i = 0; i < 3 * static_cast<int>(kRecord); ++i) {
    // The bytes run from 0 to 95, so the three records differ, and the zero byte at the start
    // would expose any handling of the data as C text.
    records.push_back(static_cast<char>(i));
  }
  ASSERT_TRUE(client.WriteAll(records));
  EXPECT_EQ(client.Read(records.size(), kPatience), records);
  server.Destroy();
}

}  // namespace
}  // namespace wirekit::test
