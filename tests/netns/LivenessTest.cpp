// A link that goes dead without a word: once the two hosts are connected,
// everything into and out of B is dropped, so that neither end ever gets a
// close or a reset. With a liveness bound, each end of every service must
// tell its application that the peer is gone within that bound, both the
// end that has unacknowledged data queued and the one that is idle. Without
// one, nothing is told (the system's behaviour, kept as the default).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "netns/TwoHosts.h"

namespace wirekit::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr DWORD kBound = 3000;
// Timers of the system and the loops that notice them.
constexpr milliseconds kLate{500};

struct Case {
  ServicePair pair;
  bool liveness;
};

std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (const ServicePair& pair : kEveryPair) {
    cases.push_back({pair, true});
  }
  // The default, once: the bound is what makes the difference.
  cases.push_back({kEveryPair[0], false});
  return cases;
}

class LinkCut : public TwoHosts, public ::testing::WithParamInterface<Case> {};

TEST_P(LinkCut, EachEndTellsThePeerGoneWithinTheBound) {
  const Case& c = GetParam();
  EndSettings settings;
  if (c.liveness) {
    settings.liveness = LivenessWithin(kBound);
  }
  int port = -1;
  ASSERT_TRUE(Serve(c.pair.server, settings, &port));
  Connect(c.pair.client, settings, Hosts().A().v4, port);
  ASSERT_EQ(Outcome::kReady, Client().Await(kPatience))
      << "the client did not connect to port " << port << " (error " << Client().StartError() << ")";
  ASSERT_EQ(Outcome::kReady, Server().Await(kPatience));
  Service& sender = ServerSends(c.pair) ? Server() : Client();
  Service& receiver = ServerSends(c.pair) ? Client() : Server();
  ASSERT_TRUE(Carries(sender, receiver, 0, 1)) << "the link did not work before the cut";

  ASSERT_TRUE(Hosts().Cut(Hosts().B()));
  const Clock::time_point cut = Clock::now();
  // From here on A counts every packet that reaches it from B: none may.
  ASSERT_TRUE(Hosts().Nft(Hosts().A(), "table inet wkseen {\n  counter fromb { }\n"
                                       "  chain in { type filter hook input priority -10;\n"
                                       "    ip saddr " + Hosts().B().v4 + " counter name fromb\n  }\n}\n"));
  // One end has data that will never be acknowledged; the other is idle.
  sender.Send(1);

  const milliseconds limit = c.liveness ? milliseconds(kBound) + kLate : milliseconds(2 * kBound);
  const bool told = WaitUntil([&] { return sender.PeerGone() && receiver.PeerGone(); }, limit);
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - cut);
  if (c.liveness) {
    EXPECT_TRUE(told) << "after " << took.count() << " ms: the sending end "
                      << (sender.PeerGone() ? "told" : "did not tell") << " the peer gone, the idle end "
                      << (receiver.PeerGone() ? "told" : "did not tell");
    std::printf("two hosts: %s: both ends told the peer gone %lld ms after the cut (bound %lu ms)\n",
                c.pair.name, static_cast<long long>(took.count()), static_cast<unsigned long>(kBound));
  } else {
    EXPECT_FALSE(sender.PeerGone()) << "without a liveness bound the sending end told the peer gone";
    EXPECT_FALSE(receiver.PeerGone()) << "without a liveness bound the idle end told the peer gone";
  }
  EXPECT_EQ(0, Hosts().Counter(Hosts().A(), "wkseen", "fromb")) << "packets from B reached A after the cut";
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return std::string(info.param.pair.name) + (info.param.liveness ? "_WithLiveness" : "_WithoutLiveness");
}

INSTANTIATE_TEST_SUITE_P(EveryService, LinkCut, ::testing::ValuesIn(AllCases()), CaseName);

}  // namespace
}  // namespace wirekit::test
