// One handle against a raw socket that plays the peer byte by byte, so that
// the bytes on the wire are seen exactly.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "StreamTestUtil.h"
#include "support/Ports.h"
#include "wirekit/netstream/NetStream.h"

namespace wirekit::test {
namespace {

// The peer sends these bytes to let a sending handle go on, and expects them from a receiving
// handle.
constexpr char kToken[4] = {0, 0, 0, 0};
// Long enough for a worker on a loaded machine to act on bytes it has got.
constexpr auto kQuiet = 100ms;

// One row of test parameters. streamIsServer says whether the handle under test listens or
// connects; the raw peer takes the other side.
struct WireCase {
  const char* name;
  bool streamIsServer;
  int recordSize;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures instead
// of the raw bytes of the struct.
void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

class NetStreamWire : public DescriptorCheck, public ::testing::WithParamInterface<WireCase> {
 protected:
  void TearDown() override {
    // Both ends must be closed before the base class counts descriptors. The members are destroyed
    // only after TearDown, so an end still open here would be counted as left behind.
    m_stream.Destroy();
    m_peer.Close();
    DescriptorCheck::TearDown();
  }
  int Size() const { return GetParam().recordSize; }

  // Connects the handle, in the given role, to a raw peer.
  void Connect(int bSender) {
    if (GetParam().streamIsServer) {
      // Port 0 lets the system choose, and with a time-out of 0 the call returns 0 because no
      // client has come yet. The chosen port is then read from the handle.
      ASSERT_EQ(m_stream.CreateServer(0, Size(), 0, bSender), 0);
      const int port = ListeningPort(m_stream);
      ASSERT_GT(port, 0);
      m_peer = RawSocket::Connect(port);
    } else {
      int port = -1;
      RawSocket listener = RawSocket::Listen(&port);
      ASSERT_TRUE(listener.Valid());
      // The kernel completes the connection from the listener's backlog, so the client can be
      // created before Accept is called on this same thread.
      ASSERT_EQ(m_stream.CreateClient("127.0.0.1", port, Size(), bSender), 1);
      m_peer = listener.Accept();
    }
    ASSERT_TRUE(m_peer.Valid());
    // A server handle returned from its Create before the peer connected, so its state has to be
    // awaited before a test relies on the connection.
    ASSERT_TRUE(WaitUntil([&] { return m_stream.GetState() == NetStreamState::kConnected; }));
  }

  void ExpectToken() {
    // Filled with ones, so that the zeros compared below can only have come from the wire. The
    // strings are built with an explicit length because a zero byte would otherwise end them.
    char token[4] = {1, 1, 1, 1};
    ASSERT_TRUE(m_peer.ReceiveExact(token, sizeof token));
    EXPECT_EQ(std::string(token, 4), std::string(kToken, 4));
  }

  CNetStream m_stream;
  RawSocket m_peer;
};

TEST_P(NetStreamWire, ReceiverTakesOnlyWholeRecordsAndAnswersEach) {
  ASSERT_NO_FATAL_FAILURE(Connect(0));
  ASSERT_NO_FATAL_FAILURE(ExpectToken());  // the first token comes unasked
  std::vector<char> got(static_cast<std::size_t>(Size()));
  for (int seed = 1; seed <= 2; ++seed) {
    SCOPED_TRACE("record " + std::to_string(seed));
    const std::vector<char> record = Pattern(Size(), seed);
    // Sends all but the last byte, one at a time: for size 4 that is i = 0, 1, 2. The handle has
    // to put the record together from single bytes.
    for (int i = 0; i + 1 < Size(); ++i) {
      ASSERT_TRUE(m_peer.SendAll(&record[static_cast<std::size_t>(i)], 1));
    }
    EXPECT_TRUE(m_peer.StaysQuiet(kQuiet)) << "answered a record that was not whole";
    EXPECT_EQ(m_stream.Receive(got.data(), Size()), 0);
    ASSERT_TRUE(m_peer.SendAll(&record.back(), 1));
    // The token arrives before the test has taken the record, so it answers the record's arrival,
    // not the call to Receive. Once it is here, Receive must deliver at once, without polling.
    ASSERT_NO_FATAL_FAILURE(ExpectToken());
    ASSERT_EQ(m_stream.Receive(got.data(), Size()), Size());
    EXPECT_EQ(got, record);
  }
}

TEST_P(NetStreamWire, SenderSendsOneRecordPerWholeToken) {
  ASSERT_NO_FATAL_FAILURE(Connect(1));
  const std::vector<char> first = Pattern(Size(), 1);
  const std::vector<char> second = Pattern(Size(), 2);
  const std::vector<char> third = Pattern(Size(), 3);
  // Send accepts records while no token has come: each returns 1 and waits in the handle, which
  // the count of 3 below confirms.
  ASSERT_EQ(m_stream.Send(first.data(), Size()), 1);
  ASSERT_EQ(m_stream.Send(second.data(), Size()), 1);
  ASSERT_EQ(m_stream.Send(third.data(), Size()), 1);
  EXPECT_TRUE(m_peer.StaysQuiet(kQuiet)) << "sent before any token";
  EXPECT_EQ(m_stream.GetUnansweredCount(), 3);

  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(m_peer.SendAll(&kToken[i], 1));
  }
  EXPECT_TRUE(m_peer.StaysQuiet(kQuiet)) << "sent on three bytes of a token";
  ASSERT_TRUE(m_peer.SendAll(&kToken[3], 1));
  std::vector<char> got(static_cast<std::size_t>(Size()));
  ASSERT_TRUE(m_peer.ReceiveExact(got.data(), got.size()));
  EXPECT_EQ(got, first);
  EXPECT_TRUE(m_peer.StaysQuiet(kQuiet)) << "sent two records for one token";
  EXPECT_EQ(m_stream.GetUnansweredCount(), 3) << "the first record is not answered yet";

  // Two tokens in one piece release the next two records, oldest first.
  char twoTokens[8] = {};
  // With the token above, three have now been sent. The first only released record one; the second
  // answers it and releases record two; the third answers that and releases record three.
  ASSERT_TRUE(m_peer.SendAll(twoTokens, sizeof twoTokens));
  ASSERT_TRUE(m_peer.ReceiveExact(got.data(), got.size()));
  EXPECT_EQ(got, second);
  ASSERT_TRUE(m_peer.ReceiveExact(got.data(), got.size()));
  EXPECT_EQ(got, third);
  // Three tokens answer two records, so 3 - 2 = 1 is left. It takes a fourth token to bring the
  // count to 0.
  EXPECT_TRUE(WaitUntil([&] { return m_stream.GetUnansweredCount() == 1; }));
  ASSERT_TRUE(m_peer.SendAll(kToken, sizeof kToken));
  EXPECT_TRUE(WaitUntil([&] { return m_stream.GetUnansweredCount() == 0; }));
}

TEST_P(NetStreamWire, PeerClosingMidRecordLeavesNothingHalfDone) {
  ASSERT_NO_FATAL_FAILURE(Connect(0));
  ASSERT_NO_FATAL_FAILURE(ExpectToken());
  const std::vector<char> record = Pattern(Size(), 4);
  ASSERT_TRUE(m_peer.SendAll(record.data(), record.size() - 1));
  m_peer.Close();
  std::vector<char> got(static_cast<std::size_t>(Size()));
  const auto cpuBefore = ProcessCpuTime();
  // Polls for 400 ms and expects 0 each time: the bytes of an unfinished record must never be
  // handed out, not even after the close.
  EXPECT_FALSE(WaitUntil([&] { return m_stream.Receive(got.data(), Size()) != 0; }, 4 * kQuiet));
  // The limit is 200 ms of processor time over a wait of 400 ms. A worker that keeps retrying the
  // closed socket would use about the whole wait.
  EXPECT_LT(ProcessCpuTime() - cpuBefore, 2 * kQuiet) << "the worker spins on the unfinished record";
  EXPECT_EQ(m_stream.GetState(), NetStreamState::kPeerClosed) << "the peer's close is reported, nothing more";
  EXPECT_LT(MillisecondsOf([&] { m_stream.Destroy(); }), 1000);
}

// Each size runs in both roles. A record of 4 bytes is as long as a token, and 37 is no multiple
// of it.
const WireCase kWireCases[] = {
    {"ClientSize4", false, 4},
    {"ServerSize4", true, 4},
    {"ClientSize37", false, 37},
    {"ServerSize37", true, 37},
};

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Sides, NetStreamWire, ::testing::ValuesIn(kWireCases),
                         [](const ::testing::TestParamInfo<WireCase>& info) { return std::string(info.param.name); });

// A peer that sends records before their tokens (nothing on the wire
// forbids it): the receiver still takes each one whole, in order, and
// answers each, also when they are larger than what the socket reads ahead.
class NetStreamWireAhead : public NetStreamWire {};

TEST_P(NetStreamWireAhead, RecordsSentBeforeTheirTokensAreEachTakenWholeAndAnswered) {
  ASSERT_NO_FATAL_FAILURE(Connect(0));
  ASSERT_NO_FATAL_FAILURE(ExpectToken());
  constexpr int kRecords = 3;
  std::vector<char> all;
  for (int seed = 1; seed <= kRecords; ++seed) {
    const std::vector<char> record = Pattern(Size(), seed);
    all.insert(all.end(), record.begin(), record.end());
  }
  // All three records go out in one call, up to 900000 bytes, so record borders fall anywhere
  // within what the handle reads.
  ASSERT_TRUE(m_peer.SendAll(all.data(), all.size()));
  for (int i = 0; i < kRecords; ++i) {
    SCOPED_TRACE("token " + std::to_string(i + 1));
    // Receive has not been called yet, so the handle must answer and hold all three records
    // without the caller's help.
    ASSERT_NO_FATAL_FAILURE(ExpectToken());
  }
  EXPECT_TRUE(m_peer.StaysQuiet(kQuiet)) << "more tokens than records";
  std::vector<char> got;
  for (int seed = 1; seed <= kRecords; ++seed) {
    SCOPED_TRACE("record " + std::to_string(seed));
    ASSERT_TRUE(ReceiveRecord(m_stream, Size(), got));
    EXPECT_TRUE(got == Pattern(Size(), seed));
  }
  // Three records were sent and three taken, so nothing may be left over.
  EXPECT_EQ(m_stream.Receive(got.data(), Size()), 0);
}

const WireCase kAheadCases[] = {
    {"ClientSize37", false, 37},
    {"ServerSize37", true, 37},
    {"ClientSize300000", false, 300000},
    {"ServerSize300000", true, 300000},
};

INSTANTIATE_TEST_SUITE_P(Sides, NetStreamWireAhead, ::testing::ValuesIn(kAheadCases),
                         [](const ::testing::TestParamInfo<WireCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wirekit::test
