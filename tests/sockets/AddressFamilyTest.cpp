// How the socket layer meets IPv6 and reports addresses of both families:
// the plain calls on IPv6 sockets (IPv6 only until IPV6_V6ONLY is turned
// off), the IPv4 record forms that stay IPv4 only (an IPv4 peer of a
// dual-stack socket reads as plain IPv4, an IPv6 one does not fit and is
// still accepted), and the event sockets, which listen on both families
// and connect to IPv6 addresses in every written form.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "SocketTestUtil.h"
#include "wirekit/platform/kernel/String.h"
#include "wirekit/platform/socket/AsyncSocket.h"
#include "wirekit/platform/socket/WinSock.h"

namespace wirekit::test {
namespace {

// The IPv6 family as this file's system headers number it, and as the
// original platform does.
constexpr int kSystemInet6 = AF_INET6;
constexpr int kWindowsInet6 = 23;

class AddressFamily : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = WhyNoIPv6Loopback(); !why.empty()) {
      GTEST_SKIP() << "IPv6 is not available here (" << why << ")";
    }
  }

  // A plain (layer) listener on every IPv6 address, made with `family`,
  // dual-stack when `both`; its port in *port.
  static SOCKET PlainListener(int family, bool both, int* port) {
    const SOCKET s = (wirekit::socket)(family, SOCK_STREAM, 0);
    EXPECT_NE(INVALID_SOCKET, s);
    const int v6only = both ? 0 : 1;
    EXPECT_EQ(0, (wirekit::setsockopt)(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6only),
                                       sizeof v6only));
    SOCKADDR_IN6 any{};
    any.sin6_family = static_cast<std::int16_t>(family);
    EXPECT_EQ(0, (wirekit::bind)(s, reinterpret_cast<const SOCKADDR*>(&any), sizeof any));
    EXPECT_EQ(0, (wirekit::listen)(s, 5));
    SOCKADDR_IN6 local{};
    int length = sizeof local;
    EXPECT_EQ(0, (wirekit::getsockname)(s, reinterpret_cast<SOCKADDR*>(&local), &length));
    *port = (ntohs)(local.sin6_port);
    return s;
  }
};

TEST_F(AddressFamily, PlainIPv6SocketServesIPv4OnlyOnceToldSo) {
  for (const bool both : {false, true}) {
    SCOPED_TRACE(both ? "IPV6_V6ONLY off" : "as made");
    int port = 0;
    const SOCKET listener = PlainListener(kSystemInet6, both, &port);
    const Fd v4 = RawConnect(port);
    EXPECT_EQ(both, v4.Valid()) << "an IPv4 connect to an IPv6 listener";
    const Fd v6 = RawConnectV6(port);
    EXPECT_TRUE(v6.Valid());
    closesocket(listener);
  }
}

TEST_F(AddressFamily, IPv4PeerOfADualStackSocketReadsAsPlainIPv4) {
  int port = 0;
  const SOCKET listener = PlainListener(kSystemInet6, true, &port);
  const Fd client = RawConnect(port);
  ASSERT_TRUE(client.Valid());
  SOCKADDR_IN peer{};
  int length = sizeof peer;
  const SOCKET accepted = (wirekit::accept)(listener, reinterpret_cast<SOCKADDR*>(&peer), &length);
  ASSERT_NE(INVALID_SOCKET, accepted);
  EXPECT_EQ(static_cast<int>(sizeof(SOCKADDR_IN)), length);
  EXPECT_EQ(AF_INET, peer.sin_family);
  EXPECT_STREQ("127.0.0.1", (wirekit::inet_ntoa)(peer.sin_addr));
  EXPECT_EQ(RawLocalPort(client.Get()), (ntohs)(peer.sin_port));
  // getpeername and getsockname say the same, in the same 16-byte form,
  // also when the caller leaves room for more.
  for (const bool local : {false, true}) {
    SOCKADDR_STORAGE name{};
    length = sizeof name;
    auto* record = reinterpret_cast<SOCKADDR*>(&name);
    ASSERT_EQ(0, local ? (wirekit::getsockname)(accepted, record, &length)
                       : (wirekit::getpeername)(accepted, record, &length));
    EXPECT_EQ(static_cast<int>(sizeof(SOCKADDR_IN)), length);
    const auto* in = reinterpret_cast<const SOCKADDR_IN*>(&name);
    EXPECT_EQ(AF_INET, in->sin_family);
    EXPECT_STREQ("127.0.0.1", (wirekit::inet_ntoa)(in->sin_addr));
  }
  closesocket(accepted);
  closesocket(listener);
}

TEST_F(AddressFamily, IPv6PeerIsAcceptedWhenItsRecordDoesNotFit) {
  for (const int family : {kSystemInet6, kWindowsInet6}) {
    SCOPED_TRACE(family);
    int port = 0;
    const SOCKET listener = PlainListener(family, true, &port);
    const Fd client = RawConnectV6(port);
    ASSERT_TRUE(client.Valid());
    SOCKADDR_IN small;
    std::memset(&small, 0x5A, sizeof small);
    int length = sizeof small;
    const SOCKET accepted = (wirekit::accept)(listener, reinterpret_cast<SOCKADDR*>(&small), &length);
    ASSERT_NE(INVALID_SOCKET, accepted) << "an IPv6 peer was refused for a short address buffer";
    EXPECT_EQ(static_cast<int>(sizeof(SOCKADDR_IN6)), length) << "the size the record needs";
    EXPECT_EQ(0, small.sin_family) << "the buffer says that it holds no address";
    // The IPv4 form cannot hold it; the IPv6 form carries the family the
    // socket was made with.
    length = sizeof small;
    EXPECT_EQ(SOCKET_ERROR, (wirekit::getpeername)(accepted, reinterpret_cast<SOCKADDR*>(&small), &length));
    EXPECT_EQ(WSAEFAULT, WSAGetLastError());
    SOCKADDR_IN6 peer{};
    length = sizeof peer;
    ASSERT_EQ(0, (wirekit::getpeername)(accepted, reinterpret_cast<SOCKADDR*>(&peer), &length));
    EXPECT_EQ(static_cast<int>(sizeof(SOCKADDR_IN6)), length);
    EXPECT_EQ(family, peer.sin6_family);
    EXPECT_EQ(0, std::memcmp(peer.sin6_addr.u.Byte, &in6addr_loopback, 16));
    EXPECT_EQ(RawLocalPort(client.Get()), (ntohs)(peer.sin6_port));
    closesocket(accepted);
    closesocket(listener);
  }
}

TEST_F(AddressFamily, ListenerOnEveryAddressReadsAsZeroesInTheIPv4Form) {
  int port = 0;
  const SOCKET listener = PlainListener(kSystemInet6, true, &port);
  SOCKADDR_IN v4{};
  int length = sizeof v4;
  ASSERT_EQ(0, (wirekit::getsockname)(listener, reinterpret_cast<SOCKADDR*>(&v4), &length));
  EXPECT_EQ(AF_INET, v4.sin_family);
  EXPECT_EQ(0u, v4.sin_addr.s_addr);
  EXPECT_EQ(port, (ntohs)(v4.sin_port));
  SOCKADDR_IN6 v6{};
  length = sizeof v6;
  ASSERT_EQ(0, (wirekit::getsockname)(listener, reinterpret_cast<SOCKADDR*>(&v6), &length));
  EXPECT_EQ(kSystemInet6, v6.sin6_family);
  EXPECT_EQ(0, std::memcmp(v6.sin6_addr.u.Byte, &in6addr_any, 16));
  closesocket(listener);
}

// The event sockets: a listener of CSocket serves both families at once.
TEST_F(AddressFamily, EventListenerServesBothFamiliesAndTellsEachPeer) {
  CSocket listener;
  ASSERT_TRUE(listener.Create(0));
  ASSERT_TRUE(listener.Listen());
  CString address;
  UINT port = 0;
  ASSERT_TRUE(listener.GetSockName(address, port));
  EXPECT_STREQ("0.0.0.0", address);
  ASSERT_TRUE(listener.GetSockNameEx(address, port));
  EXPECT_STREQ("::", address);
  const Fd v4 = RawConnect(static_cast<int>(port));
  const Fd v6 = RawConnectV6(static_cast<int>(port));
  ASSERT_TRUE(v4.Valid());
  ASSERT_TRUE(v6.Valid());
  CSocket first;
  CSocket second;
  ASSERT_TRUE(listener.Accept(first));
  ASSERT_TRUE(listener.Accept(second));
  CSocket* ofV4 = &first;
  CSocket* ofV6 = &second;
  UINT peerPort = 0;
  if (!first.GetPeerName(address, peerPort)) {
    std::swap(ofV4, ofV6);  // the kernel's accept order
  }
  ASSERT_TRUE(ofV4->GetPeerName(address, peerPort));
  EXPECT_STREQ("127.0.0.1", address);
  EXPECT_EQ(static_cast<UINT>(RawLocalPort(v4.Get())), peerPort);
  ASSERT_TRUE(ofV4->GetPeerNameEx(address, peerPort));
  EXPECT_STREQ("127.0.0.1", address);
  EXPECT_FALSE(ofV6->GetPeerName(address, peerPort)) << "an IPv6 peer in the IPv4 form";
  ASSERT_TRUE(ofV6->GetPeerNameEx(address, peerPort));
  EXPECT_STREQ("::1", address);
  EXPECT_EQ(static_cast<UINT>(RawLocalPort(v6.Get())), peerPort);
  // Both are served at once, each its own bytes.
  ASSERT_EQ(2, ofV4->Send("v4", 2));
  ASSERT_EQ(2, ofV6->Send("v6", 2));
  EXPECT_EQ("v4", RawReceive(v4.Get(), 2));
  EXPECT_EQ("v6", RawReceive(v6.Get(), 2));
}

TEST_F(AddressFamily, ConnectTakesEveryWrittenFormOfAnIPv6Address) {
  int port = 0;
  const Fd raw = RawListenV6(&port);
  ASSERT_TRUE(raw.Valid());
  for (const char* host : {"::1", "[::1]", "0:0:0:0:0:0:0:1"}) {
    SCOPED_TRACE(host);
    CSocket client;
    ASSERT_TRUE(client.Create());
    ASSERT_TRUE(client.Connect(host, static_cast<UINT>(port))) << "error " << WSAGetLastError();
    const Fd accepted = RawAccept(raw.Get());
    ASSERT_TRUE(accepted.Valid());
    CString address;
    UINT peerPort = 0;
    ASSERT_TRUE(client.GetPeerNameEx(address, peerPort));
    EXPECT_STREQ("::1", address);
    EXPECT_EQ(static_cast<UINT>(port), peerPort);
    ASSERT_TRUE(client.GetSockNameEx(address, peerPort));
    EXPECT_STREQ("::1", address);
  }
}

TEST_F(AddressFamily, IPv4ConnectOfADualStackSocketReadsAsPlainIPv4) {
  int port = 0;
  const Fd raw = RawListen(&port);
  ASSERT_TRUE(raw.Valid());
  CSocket client;
  ASSERT_TRUE(client.Create());
  ASSERT_TRUE(client.Connect("127.0.0.1", static_cast<UINT>(port)));
  CString address;
  UINT local = 0;
  ASSERT_TRUE(client.GetSockName(address, local));
  EXPECT_STREQ("127.0.0.1", address);
  ASSERT_TRUE(client.GetPeerName(address, local));
  EXPECT_STREQ("127.0.0.1", address);
  EXPECT_EQ(static_cast<UINT>(port), local);
}

TEST_F(AddressFamily, SocketBoundToOneFamilyTellsWhatItCannotReach) {
  int port = 0;
  const Fd raw = RawListenV6(&port);
  ASSERT_TRUE(raw.Valid());
  CSocket client;
  ASSERT_TRUE(client.Create(0, SOCK_STREAM, FD_ALL_EVENTS, "127.0.0.1"));
  EXPECT_FALSE(client.Connect("::1", static_cast<UINT>(port)));
  EXPECT_EQ(WSAEAFNOSUPPORT, WSAGetLastError());
  CSocket unresolvable;
  EXPECT_FALSE(unresolvable.Create(0, SOCK_STREAM, FD_ALL_EVENTS, "no-such-host.invalid"));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());
}

}  // namespace
}  // namespace wirekit::test
