#include <gtest/gtest.h>

#include "KSocketTestUtil.h"
#include "wirekit/ksocket/KSocketListener.h"
#include "wirekit/ksocket/KSocketStream.h"

namespace wirekit::test {
namespace {

using namespace std::chrono_literals;

class KSocketListener : public SocketLeakCheck {};

// Exposes what the listener keeps protected.
class Listener : public CKSocketListener {
 public:
  // A derived class ends the watcher before its own part goes.
  ~Listener() override { Destroy(); }
  HANDLE Event() const { return m_hEvent; }
  HANDLE Thread() const { return m_hThread; }
};

TEST_F(KSocketListener, SignalsAgainWhileNobodyAcceptsAndStopsOnceAccepted) {
  Event connectionWaiting;
  Listener listener;
  ASSERT_EQ(listener.Create(0, connectionWaiting.Get()), 1);
  const int port = LocalPort(listener.GetSocket());
  ASSERT_GT(port, 0);
  // Nothing waits yet: no signal.
  EXPECT_FALSE(connectionWaiting.Wait(100ms));

  Socket first(ConnectedSocket(port));
  // Each wait consumes the signal; an unaccepted connection raises it again.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(connectionWaiting.Wait());
  }

  CKSocketStream stream;
  ASSERT_EQ(stream.Create(&listener, 16), 1);
  // A pass that saw the connection before it was taken may still signal; then
  // the signals stop.
  bool quiet = false;
  for (int pass = 0; pass < 5 && !quiet; ++pass) {
    quiet = !connectionWaiting.Wait(300ms);
  }
  EXPECT_TRUE(quiet) << "the listener kept signalling after the connection was accepted";

  Socket second(ConnectedSocket(port));
  EXPECT_TRUE(connectionWaiting.Wait()) << "no signal for the next connection";
}

TEST_F(KSocketListener, PortInUseFailsAndLeavesListenerIdle) {
  Listener holder;
  ASSERT_EQ(holder.Create(0, nullptr), 1);
  Event event;
  Listener second;
  EXPECT_EQ(second.Create(LocalPort(holder.GetSocket()), event.Get()), 0);
  EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
  EXPECT_EQ(second.GetSocket(), INVALID_SOCKET);
  EXPECT_EQ(second.Event(), nullptr);
  EXPECT_EQ(second.Thread(), nullptr);
}

TEST_F(KSocketListener, RepeatedCreateClosesTheOldSocket) {
  Listener listener;
  ASSERT_EQ(listener.Create(0, nullptr), 1);
  const int oldPort = LocalPort(listener.GetSocket());
  const SOCKET oldSocket = listener.GetSocket();
  ASSERT_EQ(listener.Create(0, nullptr), 1);
  EXPECT_NE(listener.GetSocket(), oldSocket);
  EXPECT_NE(listener.Thread(), nullptr);

  // Nothing listens on the old port any more.
  CKSocketStream stream;
  EXPECT_EQ(stream.Create("127.0.0.1", oldPort, 1), 0);
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
}

TEST_F(KSocketListener, DestroyEndsWaitingWatcherAndMayBeRepeated) {
  Event event;
  Listener listener;
  ASSERT_EQ(listener.Create(0, event.Get()), 1);
  // The watcher waits for a connection; closing the socket must end that wait.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    listener.Destroy();
    EXPECT_EQ(listener.GetSocket(), INVALID_SOCKET);
    EXPECT_EQ(listener.Thread(), nullptr);
    EXPECT_EQ(listener.Event(), nullptr);
  }
}

}  // namespace
}  // namespace wirekit::test
