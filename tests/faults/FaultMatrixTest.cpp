// One fault suite over every service: each case is a (service, fault, side)
// row. A raw POSIX peer on the far end misbehaves; the service must deliver
// only whole, uncorrupted units (or, for the event stream, exactly the bytes
// that came), never one twice, report the end where it promises to, give
// the 0 results it promises, and end within one second when destroyed.
// A SIGPIPE would kill the test process; LeakSanitizer and ThreadSanitizer
// watch the rest. Every row runs over IPv4 and again over IPv6 (::1),
// where the same units must make the same bytes.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "faults/RawPeer.h"
#include "faults/Service.h"
#include "support/Support.h"
#include "wirekit/platform/kernel/Thread.h"

namespace wirekit::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

enum class Fault {
  kPeerClosesMidUnit,
  kPeerResetsMidUnit,
  kPeerGoesSilent,
  kPeerNeverCompletesUnit,
  kConnectionRefused,
  kUnresolvableHost,
  kConnectToFullBacklog,
  kListenerBacklogOverflows,
  kPeersOfBothFamiliesAtOnce,
};

enum class Side { kServes, kConnects };

struct FaultCase {
  ServiceKind service;
  Fault fault;
  Side side;
  const char* host;  // the loopback address the two ends meet on
};

constexpr const char* kIPv6 = "::1";

const char* NameOf(Fault fault) {
  switch (fault) {
    case Fault::kPeerClosesMidUnit:
      return "PeerClosesMidUnit";
    case Fault::kPeerResetsMidUnit:
      return "PeerResetsMidUnit";
    case Fault::kPeerGoesSilent:
      return "PeerGoesSilent";
    case Fault::kPeerNeverCompletesUnit:
      return "PeerNeverCompletesUnit";
    case Fault::kConnectionRefused:
      return "ConnectionRefused";
    case Fault::kUnresolvableHost:
      return "UnresolvableHost";
    case Fault::kConnectToFullBacklog:
      return "ConnectToFullBacklog";
    case Fault::kListenerBacklogOverflows:
      return "ListenerBacklogOverflows";
    case Fault::kPeersOfBothFamiliesAtOnce:
      return "PeersOfBothFamiliesAtOnce";
  }
  return "?";
}

std::vector<FaultCase> AllCases() {
  const ServiceKind services[] = {ServiceKind::kTextNode, ServiceKind::kRecordSender, ServiceKind::kRecordReceiver,
                                  ServiceKind::kEventStream, ServiceKind::kBlockingStream};
  const Fault peerFaults[] = {Fault::kPeerClosesMidUnit, Fault::kPeerResetsMidUnit, Fault::kPeerGoesSilent,
                              Fault::kPeerNeverCompletesUnit};
  const Fault connectFaults[] = {Fault::kConnectionRefused, Fault::kUnresolvableHost, Fault::kConnectToFullBacklog};
  std::vector<FaultCase> cases;
  for (const char* host : {RawPeer::kIPv4, kIPv6}) {
    for (const ServiceKind service : services) {
      for (const Fault fault : peerFaults) {
        cases.push_back({service, fault, Side::kServes, host});
        cases.push_back({service, fault, Side::kConnects, host});
      }
      for (const Fault fault : connectFaults) {
        // A name that does not resolve is the same for either family.
        if (fault != Fault::kUnresolvableHost || std::string_view(host) == RawPeer::kIPv4) {
          cases.push_back({service, fault, Side::kConnects, host});
        }
      }
      cases.push_back({service, Fault::kListenerBacklogOverflows, Side::kServes, host});
    }
  }
  // One listener for both families: an IPv6 and an IPv4 peer together.
  for (const ServiceKind service : services) {
    cases.push_back({service, Fault::kPeersOfBothFamiliesAtOnce, Side::kServes, kIPv6});
  }
  return cases;
}

std::string CaseName(const ::testing::TestParamInfo<FaultCase>& info) {
  return std::string(NameOf(info.param.service)) + "_" + NameOf(info.param.fault) +
         (info.param.side == Side::kServes ? "_AsServer" : "_AsClient") +
         (std::string_view(info.param.host) == kIPv6 ? "_OverIPv6" : "");
}

// Whole inbound units the peer sends before its fault, and units the
// service sends first.
constexpr int kWholeUnits = 3;
constexpr int kServiceSends = 2;
// A bounded look for something that must not happen.
constexpr milliseconds kQuiet{200};
constexpr milliseconds kDestroyLimit{1000};

int SendResultWhileConnected(const Service& svc) { return svc.Sends() == SendPromise::kRefused ? 0 : 1; }
int SendResultWithoutConnection(const Service& svc) { return svc.Sends() == SendPromise::kQueues ? 1 : 0; }

std::string Concat(const Service& svc, int count, std::string (Service::*unit)(int) const) {
  std::string all;
  for (int i = 0; i < count; ++i) {
    all += (svc.*unit)(i);
  }
  return all;
}

// Compares long byte strings without printing them.
::testing::AssertionResult SameBytes(const std::string& expected, const std::string& actual) {
  if (expected == actual) {
    return ::testing::AssertionSuccess();
  }
  const auto mismatch = std::mismatch(expected.begin(), expected.end(), actual.begin(), actual.end());
  return ::testing::AssertionFailure() << "expected " << expected.size() << " bytes, got " << actual.size()
                                       << ", first difference at byte " << (mismatch.first - expected.begin());
}

// Aborts the process, with a message, if it is not destroyed within `limit`.
class Watchdog {
 public:
  Watchdog(milliseconds limit, std::string message)
      : m_thread([this, limit, message = std::move(message)] {
          std::unique_lock lock(m_mutex);
          if (!m_done.wait_for(lock, limit, [&] { return m_finished; })) {
            std::fprintf(stderr, "%s\n", message.c_str());
            std::abort();
          }
        }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    {
      std::lock_guard lock(m_mutex);
      m_finished = true;
    }
    m_done.notify_all();
    m_thread.join();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_done;
  bool m_finished = false;
  std::thread m_thread;  // last: it uses the members above
};

class FaultMatrix : public ::testing::TestWithParam<FaultCase> {
 protected:
  void SetUp() override {
    // The process must die on SIGPIPE for these tests to notice one.
    struct sigaction current {};
    ASSERT_EQ(0, sigaction(SIGPIPE, nullptr, &current));
    ASSERT_EQ(SIG_DFL, current.sa_handler) << "SIGPIPE is not at its default: a raised one would go unseen";
    // The test thread's own queue is made on first use; made here, it is
    // not counted as something a case left open.
    MSG msg{};
    PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
    m_descriptors = OpenDescriptorCount();
    if (const std::string why = RawPeer::WhyNotOn(GetParam().host); !why.empty()) {
      GTEST_SKIP() << "IPv6 is not available here (" << why << ")";
    }
    m_svc = MakeService(GetParam().service);
    ASSERT_NE(nullptr, m_svc);
  }

  void TearDown() override {
    m_svc.reset();
    EXPECT_TRUE(WaitUntil([&] { return OpenDescriptorCount() <= m_descriptors; }))
        << OpenDescriptorCount() - m_descriptors << " descriptors left open";
  }

  Service& Svc() { return *m_svc; }
  const char* Host() const { return GetParam().host; }

  // The service connected to a raw peer; `listener` keeps the raw
  // listener of a client case.
  void Establish(RawPeer& peer, RawPeer& listener) {
    int port = -1;
    if (GetParam().side == Side::kServes) {
      ASSERT_TRUE(Svc().BeginServe(&port));
      peer = RawPeer::Connect(port, kPatience, Host());
    } else {
      listener = RawPeer::Listen(5, &port, Host());
      ASSERT_TRUE(listener.Valid());
      Svc().BeginConnect(Host(), port);
      peer = listener.Accept(kPatience);
    }
    ASSERT_TRUE(peer.Valid()) << "the raw peer could not reach the service";
    ASSERT_EQ(Outcome::kReady, Svc().Await(kPatience));
  }

  // Both directions work: the service sends kServiceSends units, the peer
  // kWholeUnits whole ones, and each side sees exactly what it is promised.
  void Exchange(RawPeer& peer) {
    for (int i = 0; i < kServiceSends; ++i) {
      Svc().Send(i);
    }
    for (int i = 0; i < kWholeUnits; ++i) {
      ASSERT_TRUE(peer.SendAll(Svc().InboundUnit(i)));
    }
    const std::string expected =
        Concat(Svc(), Svc().OutboundUnitsFor(kServiceSends, kWholeUnits), &Service::OutboundUnit);
    EXPECT_TRUE(SameBytes(expected, peer.Read(expected.size(), kPatience))) << "outbound units";
    EXPECT_TRUE(peer.StaysQuiet(kQuiet)) << "more went out than the service promises";
    ExpectWholeDeliveries(kWholeUnits);
    ASSERT_TRUE(Svc().WaitFor([](const Observed& o) { return o.sendsDone == kServiceSends; }, kPatience));
    const Observed seen = Svc().Snapshot();
    for (int result : seen.sendResults) {
      EXPECT_EQ(SendResultWhileConnected(Svc()), result);
    }
  }

  // Waits until the deliveries for `whole` inbound units have come and
  // checks them, unit by unit or byte by byte.
  void ExpectWholeDeliveries(int whole) {
    if (Svc().KeepsUnits()) {
      const auto count = static_cast<std::size_t>(Svc().DeliveredUnitsFor(whole));
      EXPECT_TRUE(Svc().WaitFor([&](const Observed& o) { return o.units.size() >= count; }, kPatience));
      const Observed seen = Svc().Snapshot();
      ASSERT_EQ(count, seen.units.size());
      for (std::size_t i = 0; i < count; ++i) {
        EXPECT_TRUE(SameBytes(Svc().InboundDelivery(static_cast<int>(i)), seen.units[i])) << "delivery " << i;
      }
    } else {
      const std::string expected = Concat(Svc(), whole, &Service::InboundUnit);
      EXPECT_TRUE(Svc().WaitFor([&](const Observed& o) { return o.Bytes().size() >= expected.size(); }, kPatience));
      EXPECT_TRUE(SameBytes(expected, Svc().Snapshot().Bytes()));
    }
  }

  // After the peer's end: deliveries are those of `minWhole` to `maxWhole`
  // whole units (plus, for a service without units, a prefix of `tail`),
  // the end is told at most once, and nothing comes after it.
  void ExpectEndedAfter(int minWhole, int maxWhole, const std::string& tail) {
    if (Svc().TellsEnd()) {
      EXPECT_TRUE(Svc().WaitFor([](const Observed& o) { return o.ends > 0; }, kPatience))
          << "the end of the connection was not told";
    }
    // Nothing further may come.
    EXPECT_FALSE(Svc().WaitFor([](const Observed& o) { return o.ends > 1; }, kQuiet));
    const Observed seen = Svc().Snapshot();
    EXPECT_LE(seen.ends, 1);
    EXPECT_FALSE(seen.deliveredAfterEnd);
    if (Svc().KeepsUnits()) {
      EXPECT_GE(seen.units.size(), static_cast<std::size_t>(Svc().DeliveredUnitsFor(minWhole)));
      EXPECT_LE(seen.units.size(), static_cast<std::size_t>(Svc().DeliveredUnitsFor(maxWhole)));
      for (std::size_t i = 0; i < seen.units.size(); ++i) {
        EXPECT_TRUE(SameBytes(Svc().InboundDelivery(static_cast<int>(i)), seen.units[i])) << "delivery " << i;
      }
      return;
    }
    const std::string all = Concat(Svc(), maxWhole, &Service::InboundUnit) + tail;
    const std::string got = seen.Bytes();
    EXPECT_GE(got.size(), static_cast<std::size_t>(minWhole * Svc().UnitSize()));
    EXPECT_TRUE(SameBytes(all.substr(0, got.size()), got)) << "delivered bytes are not what was sent";
  }

  // Sends after the peer has gone: a service that reports its sends fails
  // within a few (the first may still be taken by the system), a queuing
  // one queues, a receiving one refuses.
  void ExpectSendsAfterPeerGone() {
    const int before = Svc().Snapshot().sendsIssued;
    if (Svc().Sends() != SendPromise::kDelivers) {
      Svc().Send(before);
      ASSERT_TRUE(Svc().WaitFor([&](const Observed& o) { return o.sendsDone == before + 1; }, kPatience));
      EXPECT_EQ(SendResultWithoutConnection(Svc()), Svc().Snapshot().sendResults.back());
      return;
    }
    bool failed = false;
    for (int i = 0; i < 20 && !failed; ++i) {
      Svc().Send(before + i);
      ASSERT_TRUE(Svc().WaitFor([&](const Observed& o) { return o.sendsDone == before + i + 1; }, kPatience))
          << "a send to a peer that has gone did not return";
      failed = Svc().Snapshot().sendResults.back() == 0;
    }
    EXPECT_TRUE(failed) << "sends to a peer that has gone kept succeeding";
  }

  void ExpectNoDeliveries() {
    const Observed seen = Svc().Snapshot();
    EXPECT_TRUE(seen.units.empty());
    EXPECT_EQ(0, seen.ends);
  }

  // Destroy (or the end of the owning thread) within the limit. One that
  // never returns ends the run with its name rather than a silent hang.
  void DestroyPromptly() {
    const Clock::time_point start = Clock::now();
    {
      const Watchdog watchdog(kPatience, std::string("Destroy of ") + NameOf(GetParam().service) + " in " +
                                             NameOf(GetParam().fault) + " never returned");
      Svc().Destroy();
    }
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    EXPECT_LT(took, kDestroyLimit) << "Destroy took " << took.count() << " ms";
    EXPECT_FALSE(Svc().Snapshot().sendBusy) << "a send was still in progress after Destroy";
  }

  void PeerClosesMidUnit();
  void PeerResetsMidUnit();
  void PeerGoesSilent();
  void PeerNeverCompletesUnit();
  void ConnectFails(const std::string& host, int port, bool unresolvable);
  void ConnectToFullBacklog();
  void ListenerBacklogOverflows();
  void PeersOfBothFamiliesAtOnce();
  // Every peer listed in `sending` sent InboundUnit(its index) at once; a
  // service that serves many serves them all, each unit whole and once, a
  // service that serves one serves the first alone.
  void ExpectEveryPeerServed(const std::vector<int>& sending);

 private:
  std::unique_ptr<Service> m_svc;
  int m_descriptors = 0;
};

void FaultMatrix::PeerClosesMidUnit() {
  RawPeer peer;
  RawPeer listener;
  ASSERT_NO_FATAL_FAILURE(Establish(peer, listener));
  ASSERT_NO_FATAL_FAILURE(Exchange(peer));
  // An orderly close right after half a unit: nothing unread at the peer,
  // so the service sees the end, not a reset.
  const std::string partial = Svc().PartialInbound(kWholeUnits);
  EXPECT_TRUE(peer.Drain().empty());
  ASSERT_TRUE(peer.SendAll(partial));
  peer.Close();
  if (!Svc().KeepsUnits()) {
    // Every byte that came is delivered, the half unit included.
    const std::size_t all = static_cast<std::size_t>(kWholeUnits * Svc().UnitSize()) + partial.size();
    EXPECT_TRUE(Svc().WaitFor([&](const Observed& o) { return o.Bytes().size() >= all; }, kPatience));
  }
  ExpectEndedAfter(kWholeUnits, kWholeUnits, partial);
  ExpectSendsAfterPeerGone();
  DestroyPromptly();
}

void FaultMatrix::PeerResetsMidUnit() {
  RawPeer peer;
  RawPeer listener;
  ASSERT_NO_FATAL_FAILURE(Establish(peer, listener));
  ASSERT_NO_FATAL_FAILURE(Exchange(peer));
  // One more whole unit and half of the next, then a reset at once: the
  // last unit may or may not make it, the half one never as a unit.
  const std::string tail = Svc().PartialInbound(kWholeUnits + 1);
  ASSERT_TRUE(peer.SendAll(Svc().InboundUnit(kWholeUnits) + tail));
  peer.Reset();
  ExpectEndedAfter(kWholeUnits, kWholeUnits + 1, tail);
  ExpectSendsAfterPeerGone();
  DestroyPromptly();
}

void FaultMatrix::PeerGoesSilent() {
  RawPeer peer;
  RawPeer listener;
  ASSERT_NO_FATAL_FAILURE(Establish(peer, listener));
  if (!Svc().SendBlocks()) {
    // Nothing to push against: the service's own sends are queued or
    // refused, and only what its protocol sends unasked reaches the peer.
    for (int i = 0; i < kServiceSends; ++i) {
      Svc().Send(i);
    }
    ASSERT_TRUE(Svc().WaitFor([](const Observed& o) { return o.sendsDone == kServiceSends; }, kPatience));
    for (int result : Svc().Snapshot().sendResults) {
      EXPECT_EQ(SendResultWhileConnected(Svc()), result);
    }
    const std::size_t unasked = Concat(Svc(), Svc().OutboundUnitsFor(kServiceSends, 0), &Service::OutboundUnit).size();
    EXPECT_TRUE(WaitUntil([&] { return peer.Unread() >= static_cast<int>(unasked); }));
    EXPECT_FALSE(WaitUntil([&] { return peer.Unread() > static_cast<int>(unasked); }, kQuiet));
    ExpectNoDeliveries();
    DestroyPromptly();
    return;
  }
  // Send until a send stays blocked on the full buffers of a peer that
  // never reads, with a few more queued behind it.
  int issued = 0;
  int blockedAt = -1;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
  while (blockedAt < 0 && Clock::now() < deadline) {
    const int done = Svc().Snapshot().sendsDone;
    while (issued - done < 4) {
      Svc().Send(issued++);
    }
    const bool moved =
        Svc().WaitFor([&](const Observed& o) { return o.sendsDone > done || o.sendsFailed > 0; }, milliseconds(300));
    const Observed seen = Svc().Snapshot();
    ASSERT_EQ(0, seen.sendsFailed) << "a send to a silent but open peer failed";
    // Blocked, not merely slow: a second, longer look sees no progress either.
    if (!moved && seen.sendBusy &&
        !Svc().WaitFor([&](const Observed& o) { return o.sendsDone > seen.sendsDone; }, milliseconds(1000))) {
      blockedAt = seen.sendsDone;
    }
  }
  ASSERT_GE(blockedAt, 0) << "sends never blocked on a peer that does not read";
  ExpectNoDeliveries();
  DestroyPromptly();
  const Observed seen = Svc().Snapshot();
  ASSERT_GT(seen.sendResults.size(), static_cast<std::size_t>(blockedAt));
  EXPECT_EQ(0, seen.sendResults[static_cast<std::size_t>(blockedAt)]) << "the blocked send did not fail";
  for (int i = 0; i < blockedAt; ++i) {
    EXPECT_EQ(1, seen.sendResults[static_cast<std::size_t>(i)]) << "send " << i;
  }
}

void FaultMatrix::PeerNeverCompletesUnit() {
  RawPeer peer;
  RawPeer listener;
  ASSERT_NO_FATAL_FAILURE(Establish(peer, listener));
  ASSERT_NO_FATAL_FAILURE(Exchange(peer));
  const std::string partial = Svc().PartialInbound(kWholeUnits);
  ASSERT_TRUE(peer.SendAll(partial));
  const auto wholeBytes = static_cast<std::size_t>(kWholeUnits * Svc().UnitSize());
  if (!Svc().KeepsUnits()) {
    // The part that came is delivered as it is.
    EXPECT_TRUE(Svc().WaitFor([&](const Observed& o) { return o.Bytes().size() >= wholeBytes + partial.size(); },
                              kPatience));
  }
  const std::size_t units = Svc().Snapshot().units.size();
  // The service waits for the rest without spinning on it.
  const auto cpuBefore = ProcessCpuTime();
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(Svc().WaitFor([&](const Observed& o) { return o.units.size() > units || o.ends > 0; },
                             milliseconds(500)))
      << "a unit that never completed was delivered, or the connection ended";
  const auto cpu = ProcessCpuTime() - cpuBefore;
  const auto wall = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  EXPECT_LT(cpu.count(), wall.count() / 4) << "busy while waiting for the rest of a unit: " << cpu.count()
                                           << " us of processor time in " << wall.count() << " us";
  if (Svc().KeepsUnits()) {
    EXPECT_EQ(static_cast<std::size_t>(Svc().DeliveredUnitsFor(kWholeUnits)), Svc().Snapshot().units.size());
  } else {
    EXPECT_TRUE(SameBytes(Concat(Svc(), kWholeUnits, &Service::InboundUnit) + partial, Svc().Snapshot().Bytes()));
  }
  EXPECT_TRUE(peer.StaysQuiet(milliseconds(0))) << "an incomplete unit was answered";
  DestroyPromptly();
}

void FaultMatrix::ConnectFails(const std::string& host, int port, bool unresolvable) {
  const Clock::time_point start = Clock::now();
  Svc().BeginConnect(host, port);
  EXPECT_EQ(Outcome::kFailed, Svc().Await(kPatience));
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  EXPECT_LT(took, milliseconds(1000)) << "the failure took " << took.count() << " ms to show";
  Svc().CheckFailedConnect(unresolvable);
  Svc().Send(0);
  ASSERT_TRUE(Svc().WaitFor([](const Observed& o) { return o.sendsDone == 1; }, kPatience));
  EXPECT_EQ(SendResultWithoutConnection(Svc()), Svc().Snapshot().sendResults.at(0));
  ExpectNoDeliveries();
  DestroyPromptly();
}

void FaultMatrix::ConnectToFullBacklog() {
  FullBacklog backlog;
  ASSERT_TRUE(backlog.Fill(Host())) << "could not fill a listener's backlog";
  Svc().BeginConnect(Host(), backlog.Port());
  // The handshake is never answered. A start that gives up by itself does
  // so after its time-out; any other is still connecting.
  const milliseconds givesUp = Svc().ConnectGivesUpAfter();
  const Outcome outcome = Svc().Await(givesUp.count() > 0 ? givesUp + kPatience : milliseconds(300));
  EXPECT_EQ(givesUp.count() > 0 ? Outcome::kFailed : Outcome::kPending, outcome);
  ExpectNoDeliveries();
  DestroyPromptly();
}

void FaultMatrix::ListenerBacklogOverflows() {
  constexpr int kCrowd = 12;
  int port = -1;
  ASSERT_TRUE(Svc().BeginServe(&port));
  std::vector<RawPeer> peers;
  peers.push_back(RawPeer::Connect(port, kPatience, Host()));
  ASSERT_TRUE(peers[0].Valid());
  ASSERT_EQ(Outcome::kReady, Svc().Await(kPatience));
  // A crowd arrives while the service accepts nothing: more than the
  // backlog of 5 holds.
  Svc().HoldAccepts(true);
  for (int i = 1; i <= kCrowd; ++i) {
    peers.push_back(RawPeer::ConnectLater(port, Host()));
    ASSERT_TRUE(peers.back().Valid());
  }
  std::vector<int> sending = {0};
  for (int i = 1; i <= kCrowd; ++i) {
    if (peers[static_cast<std::size_t>(i)].Established(milliseconds(i == 1 ? 300 : 10))) {
      sending.push_back(i);
    } else {
      peers[static_cast<std::size_t>(i)].Close();
    }
  }
  Svc().HoldAccepts(false);
  for (int i : sending) {
    // A failed send is a peer the service has refused; its unit is lost.
    (void)peers[static_cast<std::size_t>(i)].SendAll(Svc().InboundUnit(i));
  }
  ExpectEveryPeerServed(sending);
}

void FaultMatrix::PeersOfBothFamiliesAtOnce() {
  int port = -1;
  ASSERT_TRUE(Svc().BeginServe(&port));
  std::vector<RawPeer> peers;
  peers.push_back(RawPeer::Connect(port, kPatience, kIPv6));
  ASSERT_TRUE(peers[0].Valid());
  ASSERT_EQ(Outcome::kReady, Svc().Await(kPatience));
  peers.push_back(RawPeer::Connect(port, kPatience, RawPeer::kIPv4));
  ASSERT_TRUE(peers[1].Valid() || !Svc().AcceptsMany()) << "the listener refused an IPv4 peer";
  for (int i = 0; i < 2; ++i) {
    (void)peers[static_cast<std::size_t>(i)].SendAll(Svc().InboundUnit(i));
  }
  ExpectEveryPeerServed({0, 1});
}

void FaultMatrix::ExpectEveryPeerServed(const std::vector<int>& sending) {
  if (!Svc().AcceptsMany()) {
    // One peer is served, the first; the crowd never is.
    ExpectWholeDeliveries(1);
    EXPECT_FALSE(Svc().WaitFor(
        [&](const Observed& o) { return o.units.size() > static_cast<std::size_t>(Svc().DeliveredUnitsFor(1)); },
        kQuiet));
    DestroyPromptly();
    return;
  }
  // Every peer that got in is served, each unit whole and once.
  if (Svc().KeepsUnits()) {
    const auto count = sending.size() * static_cast<std::size_t>(Svc().DeliveredUnitsFor(1));
    EXPECT_TRUE(Svc().WaitFor([&](const Observed& o) { return o.units.size() >= count; }, kPatience));
    std::vector<std::string> expected;
    for (int i : sending) {
      expected.push_back(Svc().InboundDelivery(i));
    }
    std::vector<std::string> got = Svc().Snapshot().units;
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_TRUE(expected == got) << "expected " << expected.size() << " units, got " << got.size();
  } else {
    const std::size_t total = sending.size() * static_cast<std::size_t>(Svc().UnitSize());
    EXPECT_TRUE(Svc().WaitFor([&](const Observed& o) { return o.Bytes().size() >= total; }, kPatience));
    // Deliveries of several connections interleave, but each is a run of
    // one connection's bytes, continuing where that connection left off.
    std::vector<std::size_t> offset(sending.size(), 0);
    for (const std::string& chunk : Svc().Snapshot().units) {
      bool placed = false;
      for (std::size_t p = 0; p < sending.size() && !placed; ++p) {
        const std::string unit = Svc().InboundUnit(sending[p]);
        if (unit.compare(offset[p], chunk.size(), chunk) == 0 && offset[p] + chunk.size() <= unit.size()) {
          offset[p] += chunk.size();
          placed = true;
        }
      }
      EXPECT_TRUE(placed) << "a delivery of " << chunk.size() << " bytes that no peer sent there";
    }
    for (std::size_t p = 0; p < sending.size(); ++p) {
      EXPECT_EQ(static_cast<std::size_t>(Svc().UnitSize()), offset[p]) << "peer " << sending[p];
    }
  }
  DestroyPromptly();
}

TEST_P(FaultMatrix, ReportsWhatItPromises) {
  switch (GetParam().fault) {
    case Fault::kPeerClosesMidUnit:
      PeerClosesMidUnit();
      break;
    case Fault::kPeerResetsMidUnit:
      PeerResetsMidUnit();
      break;
    case Fault::kPeerGoesSilent:
      PeerGoesSilent();
      break;
    case Fault::kPeerNeverCompletesUnit:
      PeerNeverCompletesUnit();
      break;
    case Fault::kConnectionRefused: {
      int port = -1;
      const RawPeer bound = RawPeer::BindOnly(&port, Host());
      ASSERT_TRUE(bound.Valid());
      ConnectFails(Host(), port, false);
      break;
    }
    case Fault::kUnresolvableHost:
      ConnectFails("no-such-host.invalid", 9, true);
      break;
    case Fault::kConnectToFullBacklog:
      ConnectToFullBacklog();
      break;
    case Fault::kListenerBacklogOverflows:
      ListenerBacklogOverflows();
      break;
    case Fault::kPeersOfBothFamiliesAtOnce:
      PeersOfBothFamiliesAtOnce();
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryService, FaultMatrix, ::testing::ValuesIn(AllCases()), CaseName);

}  // namespace
}  // namespace wirekit::test
