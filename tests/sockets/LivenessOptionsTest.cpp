// The liveness setting: LivenessWithin picks values whose worst case stays
// within the bound asked for, and SetLiveness puts them on the sockets that
// carry the connection (the connecting one, the accepted one, and the
// listening one, whose connections inherit them). That a silent peer is
// then given up is shown on a cut link in tests/netns.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "SocketTestUtil.h"
#include "wirekit/ksocket/KSocketListener.h"
#include "wirekit/ksocket/KSocketStream.h"
#include "wirekit/platform/socket/AsyncSocket.h"
#include "wirekit/platform/socket/WinSock.h"
#include "wirekit/platform/socket/detail/SocketLayer.h"

namespace wirekit::test {
namespace {

// When the system gives a silent peer up with these values: while data
// waits for an answer, at the user time-out; while idle, at the first probe
// sent once the user time-out has passed (probes go out after the idle time
// and then every interval, in whole seconds).
struct WorstCase {
  DWORD busyMs;
  DWORD idleMs;
};

WorstCase GivesUpAfter(const LIVENESS& l) {
  // The first probe goes at the idle time; the end comes at a later one.
  DWORD end = l.dwIdle + l.dwInterval;
  while (end < l.dwUserTimeout) {
    end += l.dwInterval;
  }
  return {l.dwUserTimeout, end};
}

TEST(LivenessWithin, StaysWithinTheBoundInWholeSeconds) {
  for (const DWORD bound : {2000u, 2500u, 3000u, 5000u, 10000u, 30000u, 60000u, 600000u}) {
    SCOPED_TRACE(bound);
    const LIVENESS l = LivenessWithin(bound);
    EXPECT_EQ(0u, l.dwIdle % 1000);
    EXPECT_EQ(0u, l.dwInterval % 1000);
    EXPECT_GE(l.dwIdle, 1000u);
    EXPECT_GE(l.dwInterval, 1000u);
    EXPECT_GE(l.dwProbes, 1u);
    const WorstCase worst = GivesUpAfter(l);
    EXPECT_LE(worst.busyMs, bound);
    EXPECT_LE(worst.idleMs, bound);
    // Not far below it either: a bound is not a reason to probe often.
    EXPECT_GE(worst.idleMs, bound / 2);
  }
}

TEST(LivenessWithin, ZeroIsOffAndTinyBoundsAreTwoSeconds) {
  EXPECT_EQ(LIVENESS{}, LivenessWithin(0));
  EXPECT_EQ(LivenessWithin(2000), LivenessWithin(1));
  EXPECT_LE(GivesUpAfter(LivenessWithin(1)).idleMs, 2000u);
}

// What the system holds for a socket of the layer.
struct Held {
  int keepalive = -1;
  int idle = -1;
  int interval = -1;
  int probes = -1;
  unsigned userTimeout = 0;
};

Held HeldBy(SOCKET s) {
  const int fd = detail::NativeDescriptor(s);
  Held h;
  socklen_t length = sizeof(int);
  ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &h.keepalive, &length);
  ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &h.idle, &length);
  ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &h.interval, &length);
  ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &h.probes, &length);
  length = sizeof h.userTimeout;
  ::getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &h.userTimeout, &length);
  return h;
}

void ExpectHolds(SOCKET s, const LIVENESS& l) {
  const Held h = HeldBy(s);
  EXPECT_EQ(1, h.keepalive);
  EXPECT_EQ(static_cast<int>(l.dwIdle / 1000), h.idle);
  EXPECT_EQ(static_cast<int>(l.dwInterval / 1000), h.interval);
  EXPECT_EQ(static_cast<int>(l.dwProbes), h.probes);
  EXPECT_EQ(l.dwUserTimeout, h.userTimeout);
}

TEST(Liveness, OffUnlessSet) {
  CSocket socket;
  ASSERT_TRUE(socket.Create());
  EXPECT_EQ(0, HeldBy(socket.m_hSocket).keepalive);
  EXPECT_EQ(0u, HeldBy(socket.m_hSocket).userTimeout);
}

TEST(Liveness, EventSocketsHoldItOnEveryConnection) {
  const LIVENESS mine = LivenessWithin(10000);
  const LIVENESS theirs = LivenessWithin(4000);
  CSocket listener;
  listener.SetLiveness(theirs);
  ASSERT_TRUE(listener.Create(0));
  ASSERT_TRUE(listener.Listen());
  ExpectHolds(listener.m_hSocket, theirs);
  CString address;
  UINT port = 0;
  ASSERT_TRUE(listener.GetSockName(address, port));
  CSocket client;
  client.SetLiveness(mine);
  ASSERT_TRUE(client.Create());
  ExpectHolds(client.m_hSocket, mine);
  ASSERT_TRUE(client.Connect("127.0.0.1", port));
  ExpectHolds(client.m_hSocket, mine);
  // An accepted socket holds its listener's, unless it has one of its own.
  CSocket inherits;
  ASSERT_TRUE(listener.Accept(inherits));
  ExpectHolds(inherits.m_hSocket, theirs);
  CSocket second;
  ASSERT_TRUE(second.Create());
  ASSERT_TRUE(second.Connect("127.0.0.1", port));
  CSocket own;
  own.SetLiveness(mine);
  ASSERT_TRUE(listener.Accept(own));
  ExpectHolds(own.m_hSocket, mine);
}

TEST(Liveness, BlockingStreamsHoldIt) {
  const LIVENESS mine = LivenessWithin(5000);
  const LIVENESS theirs = LivenessWithin(20000);
  CKSocketListener listener;
  listener.SetLiveness(theirs);
  ASSERT_EQ(1, listener.Create(0, nullptr));
  SOCKADDR_IN local{};
  int length = sizeof local;
  ASSERT_EQ(0, getsockname(listener.GetSocket(), reinterpret_cast<SOCKADDR*>(&local), &length));
  CKSocketStream client;
  client.SetLiveness(mine);
  ASSERT_EQ(1, client.Create("127.0.0.1", (ntohs)(local.sin_port), 16));
  ExpectHolds(client.GetSocket(), mine);
  CKSocketStream server;
  ASSERT_EQ(1, server.Create(&listener, 16));
  ExpectHolds(server.GetSocket(), theirs);
}

}  // namespace
}  // namespace wirekit::test
