// What the blocking sockets cost and refuse: processor time while a
// connection waits unaccepted, block sizes that a transfer cannot count,
// and descriptors over repeated Creates.
#include <gtest/gtest.h>

#include <thread>

#include "KSocketTestUtil.h"
#include "support/Support.h"
#include "wirekit/ksocket/KSocketListener.h"
#include "wirekit/ksocket/KSocketStream.h"

namespace wirekit::test {
namespace {

using namespace std::chrono_literals;

class KSocketResource : public SocketLeakCheck {};

// Processor time of the whole process over `span`, in which the test asks
// nothing of any object.
std::chrono::microseconds CpuOver(std::chrono::milliseconds span) {
  const auto before = ProcessCpuTime();
  std::this_thread::sleep_for(span);  // the span is the measurement
  return ProcessCpuTime() - before;
}

TEST_F(KSocketResource, ListenerBurnedACoreWhileAConnectionWaited) {
  Event connectionWaiting;
  CKSocketListener listener;
  ASSERT_EQ(listener.Create(0, connectionWaiting.Get()), 1);
  Socket waiting(ConnectedSocket(LocalPort(listener.GetSocket())));
  ASSERT_TRUE(connectionWaiting.Wait()) << "no signal for the waiting connection";

  // The signal is not taken for a second: the watcher has nothing to do.
  const auto unconsumed = CpuOver(1000ms);
  RecordProperty("cpu_us_signal_pending", static_cast<int>(unconsumed.count()));
  EXPECT_LT(unconsumed, 100ms) << "a connection waiting with its signal pending cost " << unconsumed.count()
                               << " us of processor time in 1 s";

  // Every consumed signal is raised again while the connection waits.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(connectionWaiting.Wait()) << "the waiting connection was not signalled again";
  }
  CKSocketStream stream;
  ASSERT_EQ(stream.Create(&listener, 4), 1);
}

// Exposes the block size, which a derived class may set.
class Stream : public CKSocketStream {
 public:
  ~Stream() override { Destroy(); }
  void SetBlockSize(DWORD size) { m_dwBlockSize = size; }
};

TEST_F(KSocketResource, BlockSizePastTwoGigabytesReportedSuccessForNothing) {
  constexpr DWORD kTooLarge[] = {0x80000000u, 0xFFFFFFFFu};
  CKSocketListener listener;
  ASSERT_EQ(listener.Create(0, nullptr), 1);
  const int port = LocalPort(listener.GetSocket());
  for (const DWORD size : kTooLarge) {
    SCOPED_TRACE(size);
    CKSocketStream client;
    EXPECT_EQ(client.Create("127.0.0.1", port, size), 0);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    EXPECT_EQ(client.GetSocket(), INVALID_SOCKET);
  }

  // Refused before the accept: the waiting connection is left for a Create
  // that can serve it.
  CKSocketStream client;
  ASSERT_EQ(client.Create("127.0.0.1", port, 4), 1);
  for (const DWORD size : kTooLarge) {
    SCOPED_TRACE(size);
    CKSocketStream server;
    EXPECT_EQ(server.Create(&listener, size), 0);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  }
  Stream server;
  ASSERT_EQ(server.Create(&listener, 4), 1);
  ASSERT_EQ(client.SendData("ping"), 1);
  char got[4] = {};
  ASSERT_EQ(server.ReceiveData(got), 1);
  EXPECT_EQ(std::string(got, 4), "ping");

  std::vector<char> buffer(16);
  for (const DWORD size : kTooLarge) {
    SCOPED_TRACE(size);
    server.SetBlockSize(size);
    EXPECT_EQ(server.SendData(buffer.data()), 0);
    EXPECT_EQ(server.ReceiveData(buffer.data()), 0);
  }
}

TEST_F(KSocketResource, RepeatedCreateLeakedTheEarlierConnection) {
  CKSocketListener listener;
  ASSERT_EQ(listener.Create(0, nullptr), 1);
  const int port = LocalPort(listener.GetSocket());
  CKSocketStream client;
  ASSERT_EQ(client.Create("127.0.0.1", port, 4), 1);
  CKSocketStream accepted;
  ASSERT_EQ(accepted.Create(&listener, 4), 1);
  const int descriptors = OpenDescriptorCount();
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(client.Create("127.0.0.1", port, 4), 1);
    ASSERT_EQ(accepted.Create(&listener, 4), 1);
  }
  EXPECT_LE(OpenDescriptorCount(), descriptors) << "repeated Creates left descriptors open";
  // The newest connections are the ones in use.
  ASSERT_EQ(client.SendData("last"), 1);
  char got[4] = {};
  ASSERT_EQ(accepted.ReceiveData(got), 1);
  EXPECT_EQ(std::string(got, 4), "last");
}

}  // namespace
}  // namespace wirekit::test
