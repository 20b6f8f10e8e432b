// Two faults that need an address other than the loopback:
//   - a connect to an address whose host swallows every handshake (a
//     namespace rule drops the SYNs) ends within its deadline, with
//     WSAETIMEDOUT, for every client;
//   - a listener bound to one address serves that address only: bound to
//     the loopback it refuses a connection to the host's other address, and
//     bound to the host's link address it refuses one to the loopback.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "faults/RawPeer.h"
#include "netns/TwoHosts.h"

namespace wirekit::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr DWORD kDeadline = 1000;
constexpr milliseconds kLate{500};

struct SilentCase {
  ServicePair pair;
  bool v6;
};

std::vector<SilentCase> SilentCases() {
  std::vector<SilentCase> cases;
  for (const ServicePair& pair : kEveryPair) {
    cases.push_back({pair, false});
    cases.push_back({pair, true});
  }
  return cases;
}

class SilentAddress : public TwoHosts, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(SilentAddress, ConnectEndsWithinItsDeadline) {
  const SilentCase& c = GetParam();
  const std::string silent = c.v6 ? Hosts().A().spareV6 : Hosts().A().spareV4;
  ASSERT_TRUE(Hosts().Nft(Hosts().A(), std::string("table inet wksilent {\n  chain in { type filter hook input priority 0;\n") +
                                           (c.v6 ? "    ip6" : "    ip") + " daddr " + silent +
                                           " tcp flags syn drop\n  }\n}\n"));
  EndSettings settings;
  settings.connectTimeout = kDeadline;
  const Clock::time_point start = Clock::now();
  Connect(c.pair.client, settings, silent, 9);
  EXPECT_EQ(Outcome::kFailed, Client().Await(milliseconds(kDeadline) + kPatience));
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  EXPECT_GE(took.count(), static_cast<long>(kDeadline) - 50) << "it gave up before its deadline";
  EXPECT_LE(took, milliseconds(kDeadline) + kLate) << "it gave up " << took.count() << " ms after it began";
  EXPECT_EQ(WSAETIMEDOUT, Client().StartError());
}

std::string SilentName(const ::testing::TestParamInfo<SilentCase>& info) {
  return std::string(info.param.pair.name) + (info.param.v6 ? "_IPv6" : "_IPv4");
}

INSTANTIATE_TEST_SUITE_P(EveryClient, SilentAddress, ::testing::ValuesIn(SilentCases()), SilentName);

enum class Bound { kIPv4Loopback, kIPv6Loopback, kLinkAddress };

struct BindCase {
  ServicePair pair;
  Bound bound;
};

std::vector<BindCase> BindCases() {
  std::vector<BindCase> cases;
  for (const ServicePair& pair : kEveryPair) {
    for (Bound b : {Bound::kIPv4Loopback, Bound::kIPv6Loopback, Bound::kLinkAddress}) {
      cases.push_back({pair, b});
    }
  }
  return cases;
}

class BoundListener : public TwoHosts, public ::testing::WithParamInterface<BindCase> {};

TEST_P(BoundListener, ServesItsAddressOnly) {
  const BindCase& c = GetParam();
  const Host& a = Hosts().A();
  // Where the listener is bound, where a connection must be refused, and
  // from which host each is tried.
  std::string bound;
  std::string refusedAt;
  const Host* refusedFrom = &Hosts().B();
  const Host* servedFrom = &a;
  switch (c.bound) {
    case Bound::kIPv4Loopback:
      bound = "127.0.0.1";
      refusedAt = a.v4;
      break;
    case Bound::kIPv6Loopback:
      bound = "::1";
      refusedAt = a.ula;
      break;
    case Bound::kLinkAddress:
      bound = a.v4;
      refusedAt = "127.0.0.1";
      refusedFrom = &a;
      servedFrom = &Hosts().B();
      break;
  }
  EndSettings settings;
  settings.bindAddress = bound;
  int port = -1;
  ASSERT_TRUE(Serve(c.pair.server, settings, &port)) << "cannot listen on " << bound;
  int refused = 0;
  Hosts().RunIn(*refusedFrom, [&] { refused = ConnectOnce(refusedAt, port, 2000); });
  EXPECT_EQ(ECONNREFUSED, refused) << "a connection to " << refusedAt << " was not refused";
  RawPeer peer;
  Hosts().RunIn(*servedFrom, [&] { peer = RawPeer::Connect(port, kPatience, bound.c_str()); });
  ASSERT_TRUE(peer.Valid()) << "the bound address " << bound << " was not served";
  EXPECT_EQ(Outcome::kReady, Server().Await(kPatience));
}

std::string BindName(const ::testing::TestParamInfo<BindCase>& info) {
  const char* bound[] = {"BoundToIPv4Loopback", "BoundToIPv6Loopback", "BoundToLinkAddress"};
  return std::string(info.param.pair.name) + "_" + bound[static_cast<int>(info.param.bound)];
}

INSTANTIATE_TEST_SUITE_P(EveryListener, BoundListener, ::testing::ValuesIn(BindCases()), BindName);

}  // namespace
}  // namespace wirekit::test
