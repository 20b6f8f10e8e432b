// A thousand text clients whose listener restarts. Every client connects,
// says hello and waits for the answer; then the server drops every
// connection and stops listening; the clients, told of the close, try
// again with the pauses of the `wirekit` command (tools/Backoff: doubling,
// half fixed and half random) and are refused while it is down; once each
// has been refused twice the server listens again on the same port. Every
// client must come back, say hello once and be answered: none lost, none
// twice. How the attempts and the returns spread out in time is measured
// and told (as test properties), so that a change of the pauses shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "faults/OwnerLoop.h"
#include "load/LoadSupport.h"
#include "support/Support.h"
#include "tools/Backoff.h"
#include "wirekit/nettext/NetTextListener.h"
#include "wirekit/nettext/NetTextNode.h"

namespace wirekit::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kClients = 1000;
constexpr int kClientThreads = 10;
// One attempt's connect: a handshake dropped by a full backlog is given up
// and tried again later, as the command does with what is left.
constexpr DWORD kAttemptMs = 250;

// The server: one listener thread, every accepted node on it. Each hello
// (the client's number) is answered on its own connection; the numbers
// heard are kept per life of the listener.
class Server {
 public:
  Server() : m_loop([this] { Stop(); }) {}

  // Listens on `port` (0: one the system picks), told in *bound.
  bool Start(int port, int* bound) {
    bool listening = false;
    m_loop.Run(
        [&] {
          m_listener = std::make_unique<CNetTextListener>();
          CString address;
          UINT local = 0;
          listening = m_listener->Create(port, &Server::Accept, this) == 1 && m_listener->GetSockName(address, local);
          *bound = static_cast<int>(local);
          std::lock_guard lock(m_mutex);
          m_heard.emplace_back();
          m_upAt = Clock::now();
        },
        kPatience);
    return listening;
  }

  // Drops every connection and stops listening.
  void GoDown() {
    m_loop.Run([this] { Stop(); }, kPatience);
  }

  int Heard(std::size_t life) const {
    std::lock_guard lock(m_mutex);
    return life < m_heard.size() ? static_cast<int>(m_heard[life].size()) : 0;
  }
  int Repeats() const { return m_repeats.load(); }
  // When each hello of the latest life came, in ms from its start.
  std::vector<long> ArrivalsMs() const {
    std::lock_guard lock(m_mutex);
    return m_arrivalsMs;
  }
  void Quit() { m_loop.Quit(); }

 private:
  struct Peer {
    Server* server = nullptr;
    std::unique_ptr<CNetTextNode> node;
  };

  static int Accept(CNetTextListener* pListener, void* pUserData) {
    auto* self = static_cast<Server*>(pUserData);
    auto peer = std::make_unique<Peer>();
    peer->server = self;
    peer->node = std::make_unique<CNetTextNode>(&Server::Hello, peer.get());
    if (peer->node->Create(pListener) == 1) {
      self->m_peers.push_back(std::move(peer));
    }
    return 1;
  }

  static void Hello(CString text, void* pUserData) {
    auto* peer = static_cast<Peer*>(pUserData);
    Server* self = peer->server;
    {
      std::lock_guard lock(self->m_mutex);
      if (!self->m_heard.back().insert(std::atoi(text.GetString())).second) {
        self->m_repeats.fetch_add(1);
      }
      self->m_arrivalsMs.push_back(
          static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - self->m_upAt).count()));
    }
    peer->node->SendText(text);  // the answer: the same number back
  }

  void Stop() {
    m_peers.clear();
    m_listener.reset();
    std::lock_guard lock(m_mutex);
    m_arrivalsMs.clear();
  }

  mutable std::mutex m_mutex;
  std::vector<std::set<int>> m_heard;  // per life
  std::vector<long> m_arrivalsMs;
  Clock::time_point m_upAt;
  std::atomic<int> m_repeats{0};
  std::unique_ptr<CNetTextListener> m_listener;  // loop thread
  std::vector<std::unique_ptr<Peer>> m_peers;    // loop thread
  OwnerLoop m_loop;  // last: its thread uses the members above
};

// What every client thread adds to, read by the test.
struct Tally {
  std::atomic<int> answered{0};        // answers, over all lives
  std::atomic<int> refusedTwice{0};    // clients refused twice since the last loss
  std::atomic<bool> counting{false};   // attempts are timed from `since`
  Clock::time_point since;
  std::mutex mutex;
  std::vector<long> attemptsMs;        // under mutex
};

// The connecting side: clients on a thread of their own, each of which
// connects, says its number, waits for it to come back and, when its
// connection is lost, tries again after the command's pauses.
class ClientThread {
 public:
  ClientThread(int first, int count, int port, Tally& tally)
      : m_first(first), m_count(count), m_port(port), m_tally(tally), m_thread([this] { Main(); }) {}
  ~ClientThread() {
    m_stop.store(true);
    PostThreadMessage(m_id.load(), WM_NULL, 0, 0);
    m_thread.join();
  }

 private:
  struct Client;

  // Tells its client when the connection has ended and when the answer came.
  class Node final : public CNetTextNode {
   public:
    explicit Node(Client* client) : CNetTextNode(&Node::Answer, client), m_client(client) {}
    void Close() override {
      if (m_hSocket != INVALID_SOCKET) {
        m_client->lost = true;
      }
      CNetTextNode::Close();
    }

   private:
    static void Answer(CString text, void* pUserData) {
      auto* client = static_cast<Client*>(pUserData);
      if (std::atoi(text.GetString()) == client->id) {
        ++client->answers;
        client->owner->m_tally.answered.fetch_add(1);
        client->backoff.Reset();
      }
    }
    Client* m_client;
  };

  struct Client {
    ClientThread* owner = nullptr;
    int id = 0;
    std::unique_ptr<Node> node;
    bool waiting = true;  // for its next attempt, due then
    bool lost = false;    // its connection ended: a new attempt is owed
    Clock::time_point due;
    tool::Backoff backoff;
    int refusals = 0;  // since the last loss
    int answers = 0;
    explicit Client(std::uint32_t seed) : backoff(seed) {}
  };

  void Main() {
    MSG msg{};
    PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);  // this thread's queue
    m_id.store(GetCurrentThreadId());
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < m_count; ++i) {
      auto client = std::make_unique<Client>(static_cast<std::uint32_t>(m_first + i));
      client->owner = this;
      client->id = m_first + i;
      // The first wave paced (two a millisecond over all threads), so that
      // the one that is measured, after the restart, starts from a calm
      // server.
      client->due = Clock::now() + milliseconds(5 * i);
      clients.push_back(std::move(client));
    }
    while (!m_stop.load()) {
      Clock::time_point next = Clock::now() + milliseconds(50);
      for (auto& client : clients) {
        Step(*client);
        if (client->waiting) {
          next = std::min(next, client->due);
        }
      }
      const auto left = std::chrono::duration_cast<milliseconds>(next - Clock::now());
      // Socket notices run meanwhile; a lost connection ends the wait early.
      PumpUntil([&] { return m_stop.load() || AnyLost(clients); }, std::max(left, milliseconds(0)));
    }
  }

  static bool AnyLost(const std::vector<std::unique_ptr<Client>>& clients) {
    return std::any_of(clients.begin(), clients.end(), [](const auto& c) { return c->lost && !c->waiting; });
  }

  void Step(Client& c) {
    const Clock::time_point now = Clock::now();
    if (c.lost && !c.waiting) {
      // A server that went down takes every client with it: each comes back
      // after a pause of its own, not all in the same moment.
      c.lost = false;
      c.waiting = true;
      c.refusals = 0;
      c.due = now + milliseconds(c.backoff.Next());
      return;
    }
    if (!c.waiting || now < c.due) {
      return;
    }
    Note(now);
    c.node = std::make_unique<Node>(&c);  // a failed connect keeps its socket: each attempt has its own
    c.node->SetConnectTimeout(kAttemptMs);
    if (c.node->Create("127.0.0.1", m_port) == 1) {
      c.waiting = false;
      c.lost = false;
      if (c.node->SendText(CString(std::to_string(c.id).c_str())) != 1) {
        c.lost = true;
      }
      return;
    }
    if (WSAGetLastError() == WSAECONNREFUSED && ++c.refusals == 2) {
      m_tally.refusedTwice.fetch_add(1);
    }
    c.due = Clock::now() + milliseconds(c.backoff.Next());
  }

  void Note(Clock::time_point at) {
    if (m_tally.counting.load()) {
      std::lock_guard lock(m_tally.mutex);
      m_tally.attemptsMs.push_back(
          static_cast<long>(std::chrono::duration_cast<milliseconds>(at - m_tally.since).count()));
    }
  }

  const int m_first;
  const int m_count;
  const int m_port;
  Tally& m_tally;
  std::atomic<bool> m_stop{false};
  std::atomic<DWORD> m_id{0};
  std::thread m_thread;  // last: it uses the members above
};

long Percentile(std::vector<long> values, double p) {
  if (values.empty()) {
    return -1;
  }
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// The most attempts that fell within any one window of `windowMs`.
int Peak(std::vector<long> times, long windowMs) {
  std::sort(times.begin(), times.end());
  int most = 0;
  std::size_t begin = 0;
  for (std::size_t end = 0; end < times.size(); ++end) {
    while (times[end] - times[begin] >= windowMs) {
      ++begin;
    }
    most = std::max(most, static_cast<int>(end - begin + 1));
  }
  return most;
}

TEST(ReconnectLoad, ThousandClientsComeBackSpreadOutWhenTheirListenerRestarts) {
  ASSERT_TRUE(RaiseOpenFileLimit(3 * kClients + 100)) << "cannot raise the open-file limit";
  Server server;
  int port = 0;
  ASSERT_TRUE(server.Start(0, &port));
  Tally tally;
  std::vector<std::unique_ptr<ClientThread>> threads;
  constexpr int kPerThread = kClients / kClientThreads;
  for (int t = 0; t < kClientThreads; ++t) {
    threads.push_back(std::make_unique<ClientThread>(t * kPerThread, kPerThread, port, tally));
  }
  const Clock::time_point start = Clock::now();
  ASSERT_TRUE(WaitUntil([&] { return tally.answered.load() == kClients; }, std::chrono::seconds(60)))
      << tally.answered.load() << " of " << kClients << " clients answered";
  const auto firstIn = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  EXPECT_EQ(kClients, server.Heard(0));

  // The restart: every connection dropped, nothing listening, until every
  // client has been refused twice.
  tally.since = Clock::now();
  tally.counting.store(true);
  server.GoDown();
  ASSERT_TRUE(WaitUntil([&] { return tally.refusedTwice.load() == kClients; }, std::chrono::seconds(60)))
      << tally.refusedTwice.load() << " of " << kClients << " clients were refused twice";
  const auto downFor = std::chrono::duration_cast<milliseconds>(Clock::now() - tally.since);
  int again = 0;
  ASSERT_TRUE(server.Start(port, &again)) << "cannot listen on port " << port << " again";

  ASSERT_TRUE(WaitUntil([&] { return tally.answered.load() == 2 * kClients; }, std::chrono::seconds(60)))
      << tally.answered.load() - kClients << " of " << kClients << " clients came back";
  EXPECT_TRUE(WaitUntil([&] { return server.Heard(1) == kClients; })) << server.Heard(1) << " clients heard again";
  EXPECT_EQ(0, server.Repeats()) << "clients heard twice in one life of the server";
  const auto backIn = std::chrono::duration_cast<milliseconds>(Clock::now() - tally.since) - downFor;
  const std::vector<long> arrivals = server.ArrivalsMs();
  threads.clear();
  server.Quit();

  // The spread: of the attempts while the server was down and after, and
  // of the clients' return once it was up again.
  std::vector<long> attempts;
  {
    std::lock_guard lock(tally.mutex);
    attempts = tally.attemptsMs;
  }
  const int peak = Peak(attempts, 10);
  RecordProperty("first_connect_ms", static_cast<int>(firstIn.count()));
  RecordProperty("down_ms", static_cast<int>(downFor.count()));
  RecordProperty("back_ms", static_cast<int>(backIn.count()));
  RecordProperty("attempts", static_cast<int>(attempts.size()));
  RecordProperty("peak_attempts_per_10ms", peak);
  RecordProperty("return_p50_ms", static_cast<int>(Percentile(arrivals, 0.5)));
  RecordProperty("return_p90_ms", static_cast<int>(Percentile(arrivals, 0.9)));
  RecordProperty("return_max_ms", static_cast<int>(Percentile(arrivals, 1.0)));
  std::printf("reconnect load: %d clients connected in %lld ms; down %lld ms, back in %lld ms; %zu attempts "
              "from the drop on (at most %d in any 10 ms); each back after %ld ms (half), %ld ms (90%%), "
              "%ld ms (all)\n",
              kClients, static_cast<long long>(firstIn.count()), static_cast<long long>(downFor.count()),
              static_cast<long long>(backIn.count()), attempts.size(), peak, Percentile(arrivals, 0.5),
              Percentile(arrivals, 0.9), Percentile(arrivals, 1.0));
  EXPECT_EQ(static_cast<std::size_t>(kClients), arrivals.size());
}

}  // namespace
}  // namespace wirekit::test
