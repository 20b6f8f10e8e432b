// Every service between two hosts, reached by each kind of address a user
// may give: IPv4, an IPv6 unique local address, an IPv6 link-local address
// with its interface ("fe80::…%if"), a name with only an IPv6 address, and
// a name whose first address (in the resolver's order) swallows the
// handshake, so that the connect must go on to the next address within its
// one deadline. The units must arrive unchanged in every case.
#include <gtest/gtest.h>

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "faults/RawPeer.h"
#include "netns/TwoHosts.h"
#include "support/HostsFile.h"
#include "wirekit/platform/kernel/String.h"
#include "wirekit/platform/socket/AsyncSocket.h"

namespace wirekit::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

enum class Addressing { kIPv4, kUniqueLocal, kLinkLocal, kNameWithOnlyIPv6, kNameWhoseFirstAddressIsSilent };

struct Case {
  ServicePair pair;
  Addressing addressing;
};

const char* NameOf(Addressing a) {
  switch (a) {
    case Addressing::kIPv4:
      return "IPv4";
    case Addressing::kUniqueLocal:
      return "IPv6UniqueLocal";
    case Addressing::kLinkLocal:
      return "IPv6LinkLocal";
    case Addressing::kNameWithOnlyIPv6:
      return "NameWithOnlyIPv6";
    case Addressing::kNameWhoseFirstAddressIsSilent:
      return "NameWhoseFirstAddressIsSilent";
  }
  return "?";
}

std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (const ServicePair& pair : kEveryPair) {
    for (Addressing a : {Addressing::kIPv4, Addressing::kUniqueLocal, Addressing::kLinkLocal,
                         Addressing::kNameWithOnlyIPv6, Addressing::kNameWhoseFirstAddressIsSilent}) {
      cases.push_back({pair, a});
    }
  }
  return cases;
}

constexpr int kUnits = 3;
constexpr DWORD kDeadline = 4000;

class TwoHostAddressing : public TwoHosts, public ::testing::WithParamInterface<Case> {};

TEST_P(TwoHostAddressing, CarriesTheSameUnits) {
  const Case& c = GetParam();
  const Host& a = Hosts().A();
  const Host& b = Hosts().B();
  EndSettings client;
  client.connectTimeout = kDeadline;
  std::string target;
  switch (c.addressing) {
    case Addressing::kIPv4:
      target = a.v4;
      break;
    case Addressing::kUniqueLocal:
      target = a.ula;
      break;
    case Addressing::kLinkLocal:
      target = a.linkLocal + "%" + b.link;  // the scope is the connecting host's interface
      break;
    case Addressing::kNameWithOnlyIPv6:
      target = "wk-six.test";
      client.hostsFile = "127.0.0.1 localhost\n" + a.ula + " wk-six.test\n";
      break;
    case Addressing::kNameWhoseFirstAddressIsSilent: {
      target = "wk-both.test";
      client.hostsFile = "127.0.0.1 localhost\n" + a.spareV6 + " wk-both.test\n" + a.v4 + " wk-both.test\n";
      // Whichever address the resolver puts first is the one that swallows
      // the handshake.
      std::vector<std::string> order;
      Hosts().RunIn(b, [&] { order = ResolvedAddresses(target); }, client.hostsFile);
      ASSERT_EQ(2u, order.size()) << "the name resolves to " << order.size() << " addresses";
      const bool v6 = order[0].find(':') != std::string::npos;
      ASSERT_TRUE(Hosts().Nft(a, std::string("table inet wksilent {\n  chain in { type filter hook input priority 0;\n") +
                                     (v6 ? "    ip6" : "    ip") + " daddr " + order[0] +
                                     " tcp flags syn drop\n  }\n}\n"));
      break;
    }
  }
  int port = -1;
  ASSERT_TRUE(Serve(c.pair.server, EndSettings{}, &port));
  const Clock::time_point start = Clock::now();
  Connect(c.pair.client, client, target, port);
  ASSERT_EQ(Outcome::kReady, Client().Await(milliseconds(kDeadline) + kPatience))
      << "the client did not connect to " << target << " (error " << Client().StartError() << ")";
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  EXPECT_LT(took.count(), static_cast<long>(kDeadline)) << "the connect took longer than its deadline";
  ASSERT_EQ(Outcome::kReady, Server().Await(kPatience));
  if (ServerSends(c.pair)) {
    EXPECT_TRUE(Carries(Server(), Client(), 0, kUnits));
  } else {
    EXPECT_TRUE(Carries(Client(), Server(), 0, kUnits));
  }
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return std::string(info.param.pair.name) + "_" + NameOf(info.param.addressing);
}

INSTANTIATE_TEST_SUITE_P(EveryService, TwoHostAddressing, ::testing::ValuesIn(AllCases()), CaseName);

// An event socket's connect that does not block goes on to the next address
// of a name by itself, and tells OnConnect once: with the first address that
// answers, or with the last refusal when none does.
class Connecting final : public CAsyncSocket {
 public:
  void OnConnect(int nErrorCode) override {
    ++notices;
    error = nErrorCode;
  }
  int notices = 0;
  int error = -1;
};

TEST_F(TwoHosts, AsyncConnectGoesOnToTheNextAddressOfAName) {
  const Host& a = Hosts().A();
  const std::string hosts = "127.0.0.1 localhost\n" + a.spareV6 + " wk-two.test\n" + a.v4 + " wk-two.test\n";
  std::vector<std::string> order;
  Hosts().RunIn(Hosts().B(), [&] { order = ResolvedAddresses("wk-two.test"); }, hosts);
  ASSERT_EQ(2u, order.size());
  // Only the second address listens: the first refuses.
  int port = -1;
  RawPeer listener;
  Hosts().RunIn(a, [&] { listener = RawPeer::Listen(5, &port, order[1].c_str()); });
  ASSERT_TRUE(listener.Valid());
  for (const bool listening : {true, false}) {
    SCOPED_TRACE(listening ? "the second address listens" : "no address listens");
    if (!listening) {
      listener.Close();
    }
    Hosts().RunIn(
        Hosts().B(),
        [&] {
          Connecting socket;
          ASSERT_TRUE(socket.Create());
          if (!socket.Connect("wk-two.test", static_cast<UINT>(port))) {
            ASSERT_EQ(WSAEWOULDBLOCK, WSAGetLastError());
          }
          ASSERT_TRUE(PumpUntil([&] { return socket.notices > 0; }));
          EXPECT_FALSE(PumpUntil([&] { return socket.notices > 1; }, milliseconds(200))) << "OnConnect twice";
          if (listening) {
            EXPECT_EQ(0, socket.error);
            CString peer;
            UINT peerPort = 0;
            ASSERT_TRUE(socket.GetPeerNameEx(peer, peerPort));
            EXPECT_EQ(order[1], peer.GetString());
          } else {
            EXPECT_EQ(WSAECONNREFUSED, socket.error);
          }
        },
        hosts);
  }
}

}  // namespace
}  // namespace wirekit::test
