// A buffer lent to an event socket's read side: arriving bytes land in it
// in order, a notice comes for each arrival and never without one, bytes
// read ahead before the loan come first, bytes beyond it stay for Receive,
// and a peer's close mid-buffer gives one close notice.
#include <string>
#include <vector>

#include "ProbeConnection.h"
#include "SocketProbe.h"
#include "SocketTestUtil.h"
#include "wirekit/platform/socket/WinSock.h"

namespace wirekit {
namespace {

using test::AsyncProbe;

// Passes of the loop after which a notice that repeats on its own would
// have shown many times.
constexpr int kQuietPasses = 100;

using Connection = test::ProbeConnection;

bool PeerSends(const Connection& c, const std::string& bytes, std::size_t from, std::size_t count) {
  return test::RawSendAll(c.peer.Get(), bytes.data() + from, count);
}

class LentBuffer : public ::testing::Test {
 protected:
  void TearDown() override { m_leaks.Verify(); }
  test::LeakCheck m_leaks;
};

TEST_F(LentBuffer, ArrivingPiecesFillItInOrderAndNoNoticeComesWithoutBytes) {
  Connection c;
  ASSERT_TRUE(c.Open());
  const std::string sent = test::Pattern(100000);
  std::vector<char> lent(sent.size(), '\0');
  std::vector<int> seen;  // the count the handler found at each notice
  c.socket->onReceive = [&](AsyncProbe& s, int) { seen.push_back(s.GetLentReceiveCount()); };
  ASSERT_TRUE(c.socket->LendReceiveBuffer(lent.data(), static_cast<int>(lent.size())));
  EXPECT_EQ(c.socket->GetLentReceiveCount(), 0);

  const std::size_t pieces[] = {1, 999, 40000, 59000};
  std::size_t from = 0;
  for (const std::size_t piece : pieces) {
    SCOPED_TRACE("after " + std::to_string(from + piece) + " bytes");
    const std::size_t notices = seen.size();
    ASSERT_TRUE(PeerSends(c, sent, from, piece));
    from += piece;
    ASSERT_TRUE(test::PumpUntil([&] { return c.socket->GetLentReceiveCount() == static_cast<int>(from); }));
    ASSERT_TRUE(test::PumpUntil([&] { return !seen.empty() && seen.back() == static_cast<int>(from); }));
    EXPECT_GT(seen.size(), notices);
    // A handler that takes nothing is not called again until more bytes come.
    const std::size_t settled = seen.size();
    test::RunLoopPasses(kQuietPasses);
    EXPECT_EQ(seen.size(), settled);
  }
  EXPECT_EQ(std::string(lent.begin(), lent.end()), sent);
  EXPECT_EQ(c.socket->ReclaimReceiveBuffer(), static_cast<int>(sent.size()));
  EXPECT_EQ(c.socket->GetLentReceiveCount(), 0);
  char byte = 0;
  EXPECT_EQ(c.socket->Receive(&byte, 1, 0), SOCKET_ERROR) << "the lent bytes were also left for Receive";
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
}

TEST_F(LentBuffer, BytesReadAheadBeforeTheLoanComeFirstAndBytesBeyondItStayForReceive) {
  Connection c;
  ASSERT_TRUE(c.Open());
  const std::string sent = test::Pattern(300);
  // The first 50 bytes are read ahead while nobody takes them.
  ASSERT_TRUE(PeerSends(c, sent, 0, 50));
  ASSERT_TRUE(test::PumpUntil([&] { return c.socket->receives.load() >= 1; }));

  std::vector<char> lent(100, '\0');
  ASSERT_TRUE(c.socket->LendReceiveBuffer(lent.data(), static_cast<int>(lent.size())));
  EXPECT_EQ(c.socket->GetLentReceiveCount(), 50);
  ASSERT_TRUE(PeerSends(c, sent, 50, 250));
  ASSERT_TRUE(test::PumpUntil([&] { return c.socket->GetLentReceiveCount() == 100; }));
  EXPECT_EQ(std::string(lent.begin(), lent.end()), sent.substr(0, 100));

  std::string rest;
  ASSERT_TRUE(test::PumpUntil([&] {
    rest += c.socket->Drain();
    return rest.size() >= 200;
  }));
  EXPECT_EQ(rest, sent.substr(100));
  EXPECT_EQ(c.socket->ReclaimReceiveBuffer(), 100);
}

// A peer that ends the connection with the lent buffer part-filled: the
// bytes that came stay in it, and one close notice follows, with no read
// notice after it.
TEST_F(LentBuffer, PeerClosingMidBufferGivesOneCloseAndKeepsTheBytes) {
  Connection c;
  ASSERT_TRUE(c.Open());
  const std::string sent = test::Pattern(40);
  std::vector<char> lent(100, '\0');
  ASSERT_TRUE(c.socket->LendReceiveBuffer(lent.data(), static_cast<int>(lent.size())));
  ASSERT_TRUE(PeerSends(c, sent, 0, sent.size()));
  ASSERT_TRUE(test::PumpUntil([&] { return c.socket->GetLentReceiveCount() == 40; }));
  c.peer.Close();
  ASSERT_TRUE(test::PumpUntil([&] { return c.socket->closes.load() == 1; }));
  const int receives = c.socket->receives.load();
  test::RunLoopPasses(kQuietPasses);
  EXPECT_EQ(c.socket->closes.load(), 1);
  EXPECT_EQ(c.socket->receives.load(), receives);
  EXPECT_EQ(c.socket->closeError.load(), 0);
  EXPECT_EQ(std::string(lent.begin(), lent.begin() + 40), sent);
  EXPECT_EQ(c.socket->ReclaimReceiveBuffer(), 40);
}

TEST_F(LentBuffer, RefusedWithoutHandleOrBuffer) {
  AsyncProbe unopened;
  char buffer[8];
  EXPECT_FALSE(unopened.LendReceiveBuffer(buffer, sizeof buffer));
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  EXPECT_EQ(unopened.ReclaimReceiveBuffer(), 0);

  Connection c;
  ASSERT_TRUE(c.Open());
  struct Case {
    const char* what;
    char* buffer;
    int length;
  };
  const Case cases[] = {{"no buffer", nullptr, 8}, {"no length", buffer, 0}, {"negative length", buffer, -1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_FALSE(c.socket->LendReceiveBuffer(k.buffer, k.length));
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  }
  // Nothing was lent: the bytes are Receive's.
  ASSERT_TRUE(PeerSends(c, "abc", 0, 3));
  std::string got;
  ASSERT_TRUE(test::PumpUntil([&] {
    got += c.socket->Drain();
    return got.size() >= 3;
  }));
  EXPECT_EQ(got, "abc");
}

}  // namespace
}  // namespace wirekit
