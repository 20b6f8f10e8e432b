// The client side of the event stream, and what every Create starts or refuses.
#include <gtest/gtest.h>

#include <climits>
#include <future>
#include <string>
#include <utility>

#include "RawPeer.h"
#include "Recorder.h"

namespace wirekit::test {
namespace {

const DWORD kPatienceMs = static_cast<DWORD>(kPatience.count());

// Covers the state before any Create: a thread id of 0 means no worker, Send reports 0, and
// Destroy may be repeated.
TEST(NetStream2Client, NewObjectHasNoWorkerAndIgnoresEveryCall) {
  Recorder stream;
  EXPECT_EQ(stream.GetThreadID(), 0u);
  stream.Run(10);
  stream.Stop();
  EXPECT_EQ(stream.Send("x"), 0);
  stream.Destroy();
  stream.Destroy();
  EXPECT_EQ(stream.GetThreadID(), 0u);
}

TEST(NetStream2Client, RefusedConnectReturnsZeroAtOnceAndLeavesNoConnection) {
  int port = -1;
  RawSocket bound = BindOnly(&port);  // bound, not listening: connects are refused
  ASSERT_TRUE(bound.Valid());
  Recorder client;
  auto result = std::async(std::launch::async, [&] {
    // With an INFINITE time-out only the refusal itself can end this call, which is what the
    // bounded wait below checks.
    const int created = client.Create("127.0.0.1", port, INFINITE, 8);
    // The last error belongs to the calling thread, so it is read here, right after Create, and
    // carried back with the result.
    return std::make_pair(created, WSAGetLastError());
  });
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  const auto [created, error] = result.get();
  EXPECT_EQ(created, 0);
  EXPECT_EQ(error, WSAECONNREFUSED) << "the caller is told why";
  // A failed connect differs from refused settings, which leave no worker and an id of 0.
  EXPECT_NE(client.GetThreadID(), 0u);  // the worker stays until Destroy
  EXPECT_EQ(client.Send("12345678"), 0);
}

TEST(NetStream2Client, RecordsGoBothWaysUnchanged) {
  int port = -1;
  RawSocket listener = ListenLoopback(5, &port);
  ASSERT_TRUE(listener.Valid());
  Recorder client;
  ASSERT_EQ(client.Create("127.0.0.1", port, kPatienceMs, 6), 1);
  RawSocket peer = AcceptWithin(listener, kPatience);
  ASSERT_TRUE(peer.Valid());

  // The length is given because the first byte is zero and would end the string. Send gets only a
  // pointer; the 6 passed to Create says how much it reads.
  const std::string record("\0\x01\xFFzz\n", 6);  // raw bytes: no framing, no terminator
  ASSERT_EQ(client.Send(record.data()), 1);
  EXPECT_EQ(peer.Read(6, kPatience), record);
  ASSERT_TRUE(peer.WriteAll(record));
  EXPECT_TRUE(client.WaitFor([&](const StreamLog& log) { return log.bytes == record; }));
}

TEST(NetStream2Client, SecondCreateEndsTheFirstWorkerAndItsConnection) {
  int port1 = -1;
  int port2 = -1;
  RawSocket listener1 = ListenLoopback(5, &port1);
  RawSocket listener2 = ListenLoopback(5, &port2);
  ASSERT_TRUE(listener1.Valid() && listener2.Valid());
  Recorder client;
  ASSERT_EQ(client.Create("127.0.0.1", port1, kPatienceMs, 4), 1);
  const DWORD firstWorker = client.GetThreadID();
  RawSocket peer1 = AcceptWithin(listener1, kPatience);
  ASSERT_TRUE(peer1.Valid());

  // Reuses the object without a Destroy in between. Create itself must end the old worker, as the
  // new thread id and the end seen by peer1 show.
  ASSERT_EQ(client.Create("localhost", port2, kPatienceMs, 4), 1);  // and a name that resolves
  EXPECT_NE(client.GetThreadID(), firstWorker);
  RawSocket peer2 = AcceptWithin(listener2, kPatience);
  ASSERT_TRUE(peer2.Valid());
  EXPECT_TRUE(peer1.SeesEnd(kPatience));
  ASSERT_EQ(client.Send("two!"), 1);
  EXPECT_EQ(peer2.Read(4, kPatience), "two!");
}

// One row of settings that Create must refuse.
struct BadSettings {
  const char* name;
  int port;
  DWORD recordSize;
};

class NetStream2BadSettings : public ::testing::TestWithParam<BadSettings> {};

// Runs the same settings through both forms of Create, first the server's and then the one with a
// host. The id of 0 shows that they are refused before a thread starts.
TEST_P(NetStream2BadSettings, CreateReturnsZeroWithoutAWorker) {
  const BadSettings& c = GetParam();
  Recorder stream;
  EXPECT_EQ(stream.Create(c.port, 0, c.recordSize), 0);
  EXPECT_EQ(stream.GetThreadID(), 0u);
  EXPECT_EQ(stream.Create("127.0.0.1", c.port, 0, c.recordSize), 0);
  EXPECT_EQ(stream.GetThreadID(), 0u);
}

// Each row breaks one setting and keeps the other valid. 65536 is one above the highest port.
// INT_MAX is cast to DWORD before 1 is added, since the sum 2147483648 would overflow an int.
INSTANTIATE_TEST_SUITE_P(Cases, NetStream2BadSettings,
                         ::testing::Values(BadSettings{"RecordSizeZero", 1, 0},
                                           BadSettings{"RecordSizeAboveInt", 1, static_cast<DWORD>(INT_MAX) + 1},
                                           BadSettings{"PortAbove65535", 65536, 8},
                                           BadSettings{"NegativePort", -1, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wirekit::test
