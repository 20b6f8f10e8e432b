// Two handles connected over loopback, in both role/side combinations.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "StreamTestUtil.h"
#include "wirekit/netstream/NetStream.h"

namespace wirekit::test {
namespace {

// Connects two CNetStream handles and checks what passes between them. The parameterised suite
// starts a server and a client of one record size, and its tests then speak of Sender and
// Receiver, so that one body covers both directions and sizes from 1 byte to 1 MiB. The sender's
// unanswered count is what the tests synchronise on: once it is 0, every record sent is queued at
// the receiver, and a Receive that yields 0 then means that there is no record, not that one is
// late. NetStreamPairMore holds the cases that set up their own handles.
struct PairCase {
  const char* name;
  bool serverSends;
  int recordSize;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages
// instead of the bytes of the struct.
void PrintTo(const PairCase& c, std::ostream* os) { *os << c.name; }

class NetStreamPair : public DescriptorCheck, public ::testing::WithParamInterface<PairCase> {
 protected:
  void SetUp() override {
    DescriptorCheck::SetUp();
    m_port = StartPair(m_server, m_client, Size(), GetParam().serverSends);
    // A fatal failure here keeps the test body from running, but TearDown still runs, so it must
    // cope with handles that never started.
    ASSERT_GT(m_port, 0);
  }
  // The handles are members and outlive TearDown, so they are emptied by hand: the base's TearDown
  // must not run while their workers still do.
  void TearDown() override {
    m_client.Destroy();
    m_server.Destroy();
    DescriptorCheck::TearDown();
  }
  int Size() const { return GetParam().recordSize; }
  CNetStream& Sender() { return GetParam().serverSends ? m_server : m_client; }
  CNetStream& Receiver() { return GetParam().serverSends ? m_client : m_server; }
  // Every record sent so far has been queued on the receiving end.
  bool AllAnswered() {
    return WaitUntil([&] { return Sender().GetUnansweredCount() == 0; });
  }

  CNetStream m_server;
  CNetStream m_client;
  int m_port = -1;
};

TEST_P(NetStreamPair, RecordsArriveInOrderZeroPaddedAndWhole) {
  const int size = Size();
  struct SendCase {
    const char* what;
    int length;
    int expected;
  };
  // For size 4 the lengths are 0, 4, 1, 3, 5, -1 and 4: five records are accepted and two refused.
  // The accepted one after the refusals shows that a refused Send leaves neither a record nor a
  // gap in the order. With size 1, "all but one byte" is a second empty record.
  const SendCase cases[] = {
      {"empty record", 0, 1},          {"whole record", size, 1},       {"one byte", 1, 1},
      {"all but one byte", size - 1, 1}, {"one byte too long", size + 1, 0}, {"negative length", -1, 0},
      {"whole record again", size, 1},
  };
  std::vector<std::vector<char>> expected;
  int seed = 0;
  for (const SendCase& c : cases) {
    SCOPED_TRACE(c.what);
    // One byte more than a record, so that the case that is too long still points at readable
    // memory. The new seed for each case lets a swapped or repeated record show in the comparison.
    const std::vector<char> data = Pattern(size + 1, ++seed);
    ASSERT_EQ(Sender().Send(data.data(), c.length), c.expected);
    if (c.expected == 1) {
      // The expected record starts as all zeros and takes only the bytes sent: 1 byte at size 100
      // leaves 99 zeros.
      std::vector<char> record(static_cast<std::size_t>(size), '\0');
      std::memcpy(record.data(), data.data(), static_cast<std::size_t>(c.length));
      expected.push_back(record);
    }
  }
  std::vector<char> got;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    ASSERT_TRUE(ReceiveRecord(Receiver(), size, got));
    EXPECT_EQ(got, expected[i]);
  }
  ASSERT_TRUE(AllAnswered());
  EXPECT_EQ(Receiver().Receive(got.data(), size), 0) << "a record arrived that was never sent";
}

TEST_P(NetStreamPair, EachEndRefusesTheOtherRolesCall) {
  const std::vector<char> data = Pattern(Size(), 3);
  std::vector<char> buffer(static_cast<std::size_t>(Size()));
  EXPECT_EQ(Receiver().Send(data.data(), Size()), 0);
  ASSERT_EQ(Sender().Send(data.data(), Size()), 1);
  ASSERT_TRUE(ReceiveRecord(Receiver(), Size(), buffer));
  // By now the answer has come back to the sender, so the 0 below shows that its Receive does not
  // hand that answer out as a record.
  ASSERT_TRUE(AllAnswered());
  EXPECT_EQ(Sender().Receive(buffer.data(), Size()), 0);
}

TEST_P(NetStreamPair, ShortBufferKeepsRecordAndLongBufferGetsRecordSizeOnly) {
  const int size = Size();
  const std::vector<char> data = Pattern(size, 5);
  ASSERT_EQ(Sender().Send(data.data(), size), 1);
  // The record is queued from here on, so the single Receive calls below need no polling.
  ASSERT_TRUE(AllAnswered());

  // One byte too short: Receive must yield 0 and leave the record queued, because the long buffer
  // below expects it whole. With record size 1 this buffer is empty.
  std::vector<char> shortBuffer(static_cast<std::size_t>(size - 1), 'x');
  EXPECT_EQ(Receiver().Receive(shortBuffer.data(), size - 1), 0);

  std::vector<char> longBuffer(static_cast<std::size_t>(size + 8), '#');
  ASSERT_EQ(Receiver().Receive(longBuffer.data(), size + 8), size);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), longBuffer.begin()));
  // Receive is told of size + 8 bytes but may write only the record; the 8 marks behind it must
  // survive.
  EXPECT_EQ(std::string(longBuffer.begin() + size, longBuffer.end()), std::string(8, '#'));
}

TEST_P(NetStreamPair, SecondClientIsRefused) {
  RawSocket second = RawSocket::Connect(m_port);
  // Two outcomes pass: the connect fails, or it succeeds and the server ends it within 200 ms. The
  // && keeps StaysQuiet from being asked of a socket that is not valid.
  EXPECT_FALSE(second.Valid() && second.StaysQuiet(200ms))
      << "a second client was accepted and kept open";
  // The first pair must still work after the second client was turned away.
  const std::vector<char> data = Pattern(Size(), 9);
  std::vector<char> got;
  ASSERT_EQ(Sender().Send(data.data(), Size()), 1);
  ASSERT_TRUE(ReceiveRecord(Receiver(), Size(), got));
  EXPECT_EQ(got, data);
}

// The names become part of the test names, so each must be unique and made of letters and digits.
const PairCase kPairCases[] = {
    {"ServerSends4", true, 4},      {"ClientSends4", false, 4},       {"ServerSends1", true, 1},
    {"ServerSends100", true, 100},  {"ClientSends100", false, 100},   {"ClientSends4096", false, 4096},
    // A record many times the size of one read, taken in pieces.
    {"ServerSends1MiB", true, 1 << 20},
};

// The sending end learns that its receiver has gone (the state, which
// changes nothing on the wire) instead of waiting for a token for ever; the
// record left unanswered stays counted.
TEST_P(NetStreamPair, SenderSeesItsReceiverLeave) {
  const std::vector<char> record = Pattern(Size(), 7);
  ASSERT_EQ(1, Sender().Send(record.data(), Size()));
  // The first record is answered before the receiver goes, so the count of 1 at the end can only
  // be the second record.
  ASSERT_TRUE(AllAnswered());
  Receiver().Destroy();
  ASSERT_EQ(1, Sender().Send(record.data(), Size()));  // goes out to nobody
  EXPECT_TRUE(WaitUntil([&] { return Sender().GetState() == NetStreamState::kPeerClosed; }))
      << "the receiver's close is not seen";
  EXPECT_EQ(1, Sender().GetUnansweredCount());
}

// The receiving end learns that its sender has gone, and still hands out
// every record that came before.
TEST_P(NetStreamPair, ReceiverSeesItsSenderLeaveAndKeepsWhatCame) {
  const std::vector<char> record = Pattern(Size(), 8);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(1, Sender().Send(record.data(), Size()));
  }
  // Without this wait Destroy could discard records still queued at the sender, and the receiver
  // would rightly get fewer than three.
  ASSERT_TRUE(AllAnswered());
  Sender().Destroy();
  EXPECT_TRUE(WaitUntil([&] { return Receiver().GetState() == NetStreamState::kPeerClosed; }))
      << "the sender's close is not seen";
  std::vector<char> got;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ReceiveRecord(Receiver(), Size(), got)) << "record " << i;
    EXPECT_EQ(record, got);
  }
}

INSTANTIATE_TEST_SUITE_P(Roles, NetStreamPair, ::testing::ValuesIn(kPairCases),
                         [](const ::testing::TestParamInfo<PairCase>& info) { return std::string(info.param.name); });

class NetStreamPairMore : public DescriptorCheck {};

// Four threads share one client handle. Records of different threads may interleave in any way,
// but those of one thread must arrive in the order it sent them.
TEST_F(NetStreamPairMore, SendersOnManyThreadsKeepEachThreadsOrder) {
  constexpr int kSize = 16;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 100;
  CNetStream server;
  CNetStream client;
  ASSERT_GT(StartPair(server, client, kSize, false), 0);
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&client, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The tag names the thread and its running number; the rest of the 16 bytes is padding.
        const int tag[2] = {t, i};
        EXPECT_EQ(client.Send(tag, sizeof tag), 1);
      }
    });
  }
  std::vector<int> next(kThreads, 0);
  std::vector<char> got;
  for (int n = 0; n < kThreads * kPerThread; ++n) {
    ASSERT_TRUE(ReceiveRecord(server, kSize, got)) << "after " << n << " records";
    int tag[2];
    std::memcpy(tag, got.data(), sizeof tag);
    ASSERT_GE(tag[0], 0);
    ASSERT_LT(tag[0], kThreads);
    // next[t] is the number due from thread t. If next[2] is 5, only {2, 5} passes, and 6 is due
    // after it; a lost, doubled or overtaking record breaks the match.
    EXPECT_EQ(tag[1], next[static_cast<std::size_t>(tag[0])]++);
  }
  for (std::thread& s : senders) {
    s.join();
  }
  EXPECT_TRUE(WaitUntil([&] { return client.GetUnansweredCount() == 0; }));
}

TEST_F(NetStreamPairMore, RecordLargerThanKernelBufferArrivesWhole) {
  // 8 MiB and 13 bytes is 8388621, an odd number, so that reads of any even size end with a
  // partial piece.
  constexpr int kSize = 8 * 1024 * 1024 + 13;
  for (const bool serverSends : {false, true}) {
    SCOPED_TRACE(serverSends ? "server sends" : "client sends");
    CNetStream server;
    CNetStream client;
    ASSERT_GT(StartPair(server, client, kSize, serverSends), 0);
    CNetStream& sender = serverSends ? server : client;
    CNetStream& receiver = serverSends ? client : server;
    const std::vector<char> first = Pattern(kSize, 1);
    const std::vector<char> second = Pattern(kSize, 2);
    ASSERT_EQ(sender.Send(first.data(), kSize), 1);
    // Queued right behind the first without waiting, so the receiver must find the border between
    // the two records exactly; a byte too many or too few would spoil the second.
    ASSERT_EQ(sender.Send(second.data(), kSize), 1);
    std::vector<char> got;
    ASSERT_TRUE(ReceiveRecord(receiver, kSize, got, 60s));
    EXPECT_TRUE(got == first);
    ASSERT_TRUE(ReceiveRecord(receiver, kSize, got, 60s));
    EXPECT_TRUE(got == second);
  }
}

TEST_F(NetStreamPairMore, ClientReachesServerByHostName) {
  CNetStream server;
  CNetStream client;
  ASSERT_GT(StartPair(server, client, 8, false, "localhost"), 0);
  ASSERT_EQ(client.Send("by name", 7), 1);
  std::vector<char> got;
  ASSERT_TRUE(ReceiveRecord(server, 8, got));
  // Seven bytes were sent into a record of 8, so one zero follows the text. The length is given
  // because a plain C string would stop before it.
  EXPECT_EQ(std::string(got.data(), 8), std::string("by name\0", 8));
}

TEST_F(NetStreamPairMore, NewStreamCarriesNoRecordOfTheOldOne) {
  constexpr int kSize = 32;
  const std::vector<char> old = Pattern(kSize, 1);
  const std::vector<char> fresh = Pattern(kSize, 2);
  CNetStream server;
  CNetStream client;
  ASSERT_GT(StartPair(server, client, kSize, false), 0);
  // Two records wait unread on the server, one more waits queued on a
  // client that has not connected.
  ASSERT_EQ(client.Send(old.data(), kSize), 1);
  ASSERT_EQ(client.Send(old.data(), kSize), 1);
  ASSERT_TRUE(WaitUntil([&] { return client.GetUnansweredCount() == 0; }));
  // Creating a client on a handle in use replaces its worker. Port -1 never connects, so the next
  // record stays queued in this handle.
  ASSERT_EQ(client.CreateClient("127.0.0.1", -1, kSize, 1), 1);
  ASSERT_EQ(client.Send(old.data(), kSize), 1);

  // Both handles are started again without a Destroy, so it is the new start that must drop the
  // two unread records and the queued one.
  ASSERT_GT(StartPair(server, client, kSize, false), 0);
  ASSERT_EQ(client.Send(fresh.data(), kSize), 1);
  std::vector<char> got;
  ASSERT_TRUE(ReceiveRecord(server, kSize, got));
  EXPECT_EQ(got, fresh);
  // Once the fresh record is answered nothing else is under way, so the 0 below rules out a
  // leftover that is merely late.
  ASSERT_TRUE(WaitUntil([&] { return client.GetUnansweredCount() == 0; }));
  EXPECT_EQ(server.Receive(got.data(), kSize), 0);
}

}  // namespace
}  // namespace wirekit::test
