// The blocking listener serves both families on one socket: an IPv6 and an
// IPv4 peer are accepted into two streams at once, each stream moves its
// own peer's blocks, and GetPeerName tells the IPv4 peer as plain IPv4
// while only GetPeerNameEx can tell the IPv6 one. The connecting stream
// reaches IPv6 addresses in every written form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KSocketTestUtil.h"
#include "wirekit/ksocket/KSocketListener.h"
#include "wirekit/ksocket/KSocketStream.h"

namespace wirekit::test {
namespace {

constexpr DWORD kBlock = 9000;  // more than two pieces

class KSocketDualStack : public SocketLeakCheck {
 protected:
  // The base SetUp runs first so that the socket count is taken before the probe opens; the probe
  // closes itself when this method returns. A skip here keeps the test body from running, while
  // TearDown still compares the counts.
  void SetUp() override {
    SocketLeakCheck::SetUp();
    const Socket probe((wirekit::socket)(AF_INET6, SOCK_STREAM, 0));
    SOCKADDR_IN6 loopback{};
    loopback.sin6_family = AF_INET6;
    // Fifteen zero bytes and a final 1 make ::1. The port stays 0, so the bind cannot fail because
    // some port is taken.
    loopback.sin6_addr.u.Byte[15] = 1;
    if (probe.Get() == INVALID_SOCKET ||
        (wirekit::bind)(probe.Get(), reinterpret_cast<const SOCKADDR*>(&loopback), sizeof loopback) != 0) {
      GTEST_SKIP() << "IPv6 is not available here (no ::1 to bind, error " << WSAGetLastError() << ")";
    }
  }
};

// The buffer is a SOCKADDR_STORAGE because the listener may report an IPv6 record, which does not
// fit in the SOCKADDR_IN that LocalPort uses.
int ListenerPort(const CKSocketListener& listener) {
  SOCKADDR_STORAGE local{};
  int length = sizeof local;
  EXPECT_EQ(0, (wirekit::getsockname)(listener.GetSocket(), reinterpret_cast<SOCKADDR*>(&local), &length));
  return (ntohs)(reinterpret_cast<const SOCKADDR_IN*>(&local)->sin_port);  // at the same place in both records
}

TEST_F(KSocketDualStack, ListenerServesAnIPv6AndAnIPv4PeerAtOnce) {
  CKSocketListener listener;
  ASSERT_EQ(1, listener.Create(0, nullptr));
  const int port = ListenerPort(listener);
  CKSocketStream fromV6;
  CKSocketStream fromV4;
  // Both clients connect before anything is accepted; the listener's backlog holds the two
  // connections until the Creates below take them.
  ASSERT_EQ(1, fromV6.Create("::1", port, kBlock));
  ASSERT_EQ(1, fromV4.Create("127.0.0.1", port, kBlock));
  CKSocketStream first;
  CKSocketStream second;
  ASSERT_EQ(1, first.Create(&listener, kBlock));
  ASSERT_EQ(1, second.Create(&listener, kBlock));
  CString address;
  unsigned int peerPort = 0;
  CKSocketStream* ofV4 = &first;
  CKSocketStream* ofV6 = &second;
  // GetPeerName returns 0 for an IPv6 peer, so a failure on the first stream means that the guess
  // above was the wrong way round.
  if (first.GetPeerName(address, &peerPort) == 0) {
    std::swap(ofV4, ofV6);  // the order in which the system accepted them
  }
  ASSERT_EQ(1, ofV4->GetPeerName(address, &peerPort));
  EXPECT_STREQ("127.0.0.1", address);
  EXPECT_EQ(1, ofV4->GetPeerNameEx(address, &peerPort));
  EXPECT_STREQ("127.0.0.1", address);
  // A marker value: the failing call must leave the caller's string as it was.
  address = "unchanged";
  EXPECT_EQ(0, ofV6->GetPeerName(address, &peerPort)) << "an IPv6 peer in the IPv4 form";
  EXPECT_STREQ("unchanged", address);
  ASSERT_EQ(1, ofV6->GetPeerNameEx(address, &peerPort));
  EXPECT_STREQ("::1", address);
  ASSERT_EQ(1, fromV6.GetPeerNameEx(address, &peerPort));
  EXPECT_STREQ("::1", address);
  // The peer of the connecting side is the listener's end, so the port is the one it listens on.
  EXPECT_EQ(static_cast<unsigned>(port), peerPort);

  const std::vector<char> a = Pattern(kBlock, 1);
  const std::vector<char> b = Pattern(kBlock, 2);
  // Both blocks are under way before either is read, and the seeds 1 and 2 give them different
  // bytes. Data that landed on the wrong stream would fail the comparison.
  ASSERT_EQ(1, fromV6.SendData(a.data()));
  ASSERT_EQ(1, fromV4.SendData(b.data()));
  std::vector<char> got(kBlock);
  ASSERT_EQ(1, ofV6->ReceiveData(got.data()));
  EXPECT_TRUE(got == a) << "the IPv6 peer's block";
  ASSERT_EQ(1, ofV4->ReceiveData(got.data()));
  EXPECT_TRUE(got == b) << "the IPv4 peer's block";
  ASSERT_EQ(1, ofV4->SendData(a.data()));
  ASSERT_EQ(1, fromV4.ReceiveData(got.data()));
  EXPECT_TRUE(got == a) << "the way back to the IPv4 peer";
}

TEST_F(KSocketDualStack, StreamTakesEveryWrittenFormOfAnIPv6Address) {
  CKSocketListener listener;
  ASSERT_EQ(1, listener.Create(0, nullptr));
  const int port = ListenerPort(listener);
  for (const char* host : {"::1", "[::1]", "0::1"}) {
    SCOPED_TRACE(host);
    CKSocketStream client;
    ASSERT_EQ(1, client.Create(host, port, kBlock)) << "error " << WSAGetLastError();
    CKSocketStream server;
    // Accepting in every pass empties the backlog, so the next pass takes its own client.
    ASSERT_EQ(1, server.Create(&listener, kBlock));
  }
}

TEST_F(KSocketDualStack, ListenerBoundToOneLoopbackRefusesTheOther) {
  for (const char* bound : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(bound);
    CKSocketListener listener;
    listener.SetBindAddress(bound);
    ASSERT_EQ(1, listener.Create(0, nullptr));
    const int port = ListenerPort(listener);
    CKSocketStream other;
    EXPECT_EQ(0, other.Create(std::string(bound) == "::1" ? "127.0.0.1" : "::1", port, kBlock));
    EXPECT_EQ(WSAECONNREFUSED, WSAGetLastError());
    CKSocketStream same;
    // Nobody accepts this connection: a connecting Create succeeds as soon as the backlog has it.
    EXPECT_EQ(1, same.Create(bound, port, kBlock));
  }
}

}  // namespace
}  // namespace wirekit::test
