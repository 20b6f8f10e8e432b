// Text messages under load, each beside raw TCP doing the same work:
//   - one connection, 100-byte texts sent without pause by a thread of their
//     own (a steady stream: a batch that ends would end in a delayed-
//     acknowledgement stall on both sides and measure that instead); the
//     node's callback and the raw reader each count once per message;
//   - one listener thread serving 1, 10, 100 and 1000 connections fed by
//     plain sockets, against a raw epoll server on one thread doing the same
//     per-message work: messages per second and the server thread's
//     processor time per message;
//   - 1000 connections × 100 messages on one listener thread, every message
//     checked to come once and in order.
//
// Run the release preset: build/release/bench/bench_nettext
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "wirekit/nettext/NetTextListener.h"
#include "wirekit/nettext/NetTextNode.h"
#include "wirekit/platform/kernel/Thread.h"
#include "wirekit/platform/socket/WinSock.h"
#include "wirekit/platform/socket/detail/SocketLayer.h"
#include "bench/support/AwaitedCount.h"
#include "bench/support/LoopbackBench.h"
#include "bench/support/ManyConnections.h"
#include "bench/support/SteadyRate.h"
#include "bench/support/TextListenerThread.h"
#include "bench/support/ThreadCpu.h"

namespace {

using namespace wirekit;
using wirekit::bench::AwaitedCount;
using wirekit::bench::MeasureSteady;
using wirekit::bench::RaiseDescriptorLimit;
using wirekit::bench::SkipRun;
using wirekit::bench::WaitUntil;
using wirekit::bench::ListenerThread;
using wirekit::bench::ThreadCpuClock;

constexpr int kTextBytes = 100;

// The Nagle setting of a node's socket, read before the benchmarks run; the
// raw sockets copy it.
int g_noDelay = 0;



// --- The per-message work of every receiver -------------------------------

// The texts of the scaling benchmarks: the sender's connection number and a
// sequence number in fixed-width digits, padded to kTextBytes.
constexpr int kClientDigits = 8;
constexpr int kSeqDigits = 12;

void StampText(char* text, long client, std::uint64_t seq) {
  std::snprintf(text, kClientDigits + 1, "%0*ld", kClientDigits, client);
  text[kClientDigits] = ' ';
  for (int i = kClientDigits + kSeqDigits; i > kClientDigits; --i, seq /= 10) {
    text[i] = static_cast<char>('0' + seq % 10);
  }
}

std::uint64_t Digits(const char* text, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) {
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  return value;
}

// What a receiver does with each text of one connection: checks that it is
// the next one of the same sender, then counts it. The node's callback and
// the raw server call the same function.
struct SequenceCheck {
  AwaitedCount* delivered = nullptr;
  std::atomic<long>* faults = nullptr;
  std::uint64_t client = ~std::uint64_t{0};
  std::uint64_t next = 0;

  void Take(const char* text, std::size_t length) {
    const std::uint64_t from = Digits(text, kClientDigits);
    const std::uint64_t seq = Digits(text + kClientDigits + 1, kSeqDigits);
    if (length != kTextBytes || (next != 0 && (seq != next || from != client))) {
      faults->fetch_add(1, std::memory_order_relaxed);
    }
    client = from;
    next = seq + 1;
    delivered->Add(1);
  }
};

// Zero-terminated messages out of the chunks a raw reader receives: whole
// messages are handed on where they lie, a tail waits in a buffer of the
// node's window for the rest.
class MessageSplitter {
 public:
  // Hands every complete message of `data` to take(text, length). False
  // when 2048 bytes came without a zero (the connection is out of step).
  template <class Take>
  bool Feed(const char* data, std::size_t size, Take&& take) {
    const char* end = data + size;
    if (m_tail > 0) {
      const char* zero = static_cast<const char*>(std::memchr(data, 0, size));
      const std::size_t part = zero != nullptr ? static_cast<std::size_t>(zero - data) : size;
      if (m_tail + part >= sizeof m_buffer) {
        return false;
      }
      std::memcpy(m_buffer + m_tail, data, part);
      m_tail += part;
      if (zero == nullptr) {
        return true;
      }
      take(m_buffer, m_tail);
      m_tail = 0;
      data = zero + 1;
    }
    while (data < end) {
      const char* zero = static_cast<const char*>(std::memchr(data, 0, static_cast<std::size_t>(end - data)));
      if (zero == nullptr) {
        break;
      }
      take(data, static_cast<std::size_t>(zero - data));
      data = zero + 1;
    }
    const auto rest = static_cast<std::size_t>(end - data);
    if (rest >= sizeof m_buffer) {
      return false;
    }
    std::memcpy(m_buffer, data, rest);
    m_tail = rest;
    return true;
  }

 private:
  char m_buffer[CNetTextNode::kWindow];
  std::size_t m_tail = 0;
};

// --- One connection: CNetTextNode against raw TCP -----------------------

struct CountingNode : CNetTextNode {
  explicit CountingNode(AwaitedCount* counter) : CNetTextNode(&OnText, counter) {}
  static void OnText(CString text, void* p) {
    if (text.GetLength() == kTextBytes) {
      static_cast<AwaitedCount*>(p)->Add(1);
    }
  }
};

void BM_TextNodeMessages(benchmark::State& state) {
  AwaitedCount received;
  ListenerThread server([&] { return std::make_unique<CountingNode>(&received); });
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0};
  // The node that sends belongs to the thread that sends.
  std::thread sender([&] {
    CNetTextNode client;
    if (!client.Create("127.0.0.1", server.Port())) {
      failed = 1;
      return;
    }
    const CString text(std::string(kTextBytes, 'm'));
    while (!stop.load(std::memory_order_relaxed)) {
      if (!client.SendText(text)) {
        failed = 1;
        return;
      }
    }
  });
  std::string failure = MeasureSteady(state, received, server.Cpu());
  state.counters["nodelay"] = g_noDelay;
  stop = true;
  sender.join();
  if (failed.load() != 0) {
    failure = "the sending node could not connect or send; " + failure;
  }
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
  }
}

// A plain socket stream: one send per zero-terminated message; the reader
// takes large chunks and hands on each message (length checked, counted
// once) as the node's callback does.
void BM_RawTcpMessages(benchmark::State& state) {
  bench::RawConnection raw;
  if (!raw.Open(g_noDelay)) {
    SkipRun(state, "no loopback connection");
    return;
  }
  AwaitedCount received;
  std::thread reader([&] {
    MessageSplitter splitter;
    std::vector<char> chunk(64 * 1024);
    const auto take = [&](const char*, std::size_t length) {
      if (length == kTextBytes) {
        received.Add(1);
      }
    };
    for (;;) {
      const ssize_t n = ::recv(raw.farFd, chunk.data(), chunk.size(), 0);
      if (n <= 0 || !splitter.Feed(chunk.data(), static_cast<std::size_t>(n), take)) {
        return;
      }
    }
  });
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    std::string message(kTextBytes, 'm');
    message.push_back('\0');
    while (!stop.load(std::memory_order_relaxed)) {
      if (::send(raw.nearFd, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) {
        return;
      }
    }
    ::shutdown(raw.nearFd, SHUT_WR);  // ends the reader
  });
  const std::string failure = MeasureSteady(state, received, ThreadCpuClock(reader.native_handle()));
  state.counters["nodelay"] = g_noDelay;
  stop = true;
  sender.join();
  raw.Shutdown();
  reader.join();
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
  }
}

// --- One thread serving many connections: listener against raw epoll -------

// Plain client sockets fed by a few threads, each sending to its share of
// the connections in turn, one message per send, until told to stop.
class Senders {
 public:
  explicit Senders(const std::vector<int>& fds) {
    const std::size_t threads = std::min<std::size_t>(fds.size(), 6);
    for (std::size_t t = 0; t < threads; ++t) {
      std::vector<std::pair<int, long>> share;
      for (std::size_t i = t; i < fds.size(); i += threads) {
        share.emplace_back(fds[i], static_cast<long>(i));
      }
      m_threads.emplace_back([this, share = std::move(share)] { Send(share); });
    }
  }
  Senders(const Senders&) = delete;
  Senders& operator=(const Senders&) = delete;
  ~Senders() { Stop(); }
  void Stop() {
    m_stop = true;
    for (std::thread& thread : m_threads) {
      if (thread.joinable()) {
        thread.join();
      }
    }
  }
  bool Failed() const { return m_failed.load(); }

 private:
  void Send(const std::vector<std::pair<int, long>>& share) {
    char text[kTextBytes + 1];
    std::memset(text, 'm', kTextBytes);
    text[kTextBytes] = '\0';
    for (std::uint64_t seq = 0; !m_stop.load(std::memory_order_relaxed); ++seq) {
      for (const auto& [fd, client] : share) {
        StampText(text, client, seq);
        if (::send(fd, text, sizeof text, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof text)) {
          m_failed = true;
          return;
        }
      }
    }
  }

  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_failed{false};
  std::vector<std::thread> m_threads;
};

// Client sockets, reset on the way out: a run makes up to a thousand
// connections, and closing them in order would leave as many ports waiting
// out TIME_WAIT for the runs after it.
struct Clients {
  std::vector<int> fds;
  ~Clients() {
    const linger reset{1, 0};
    for (const int fd : fds) {
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(fd);
    }
  }
  // "" or why not every connection was made.
  std::string Connect(int port, int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = bench::RawConnect(port, g_noDelay);
      if (fd < 0) {
        return "connect " + std::to_string(i + 1) + " of " + std::to_string(count) + " failed: " + std::strerror(errno);
      }
      fds.push_back(fd);
    }
    return "";
  }
};

// The raw server: one thread, one epoll set over the listening socket and
// every accepted connection, one 64 KiB receive per readiness event, each
// message handed to the same SequenceCheck as the node's callback.
class RawEpollServer {
 public:
  RawEpollServer(AwaitedCount* delivered, std::atomic<long>* faults) : m_delivered(delivered), m_faults(faults) {
    m_listener = bench::RawListen(1024, &m_port);
    m_stopFd = ::eventfd(0, EFD_CLOEXEC);
    m_thread = std::thread([this] { Run(); });
  }
  RawEpollServer(const RawEpollServer&) = delete;
  RawEpollServer& operator=(const RawEpollServer&) = delete;
  ~RawEpollServer() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t w = ::write(m_stopFd, &one, sizeof one);
    m_thread.join();
    ::close(m_stopFd);
    if (m_listener >= 0) {
      ::close(m_listener);
    }
  }
  int Port() const { return m_port; }
  long Accepted() const { return m_accepted.load(); }
  ThreadCpuClock Cpu() { return ThreadCpuClock(m_thread.native_handle()); }

 private:
  struct Connection {
    int fd = -1;
    MessageSplitter splitter;
    SequenceCheck check;
  };

  void Run() {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // the listener
    ::epoll_ctl(ep, EPOLL_CTL_ADD, m_listener, &ev);
    ev.data.ptr = this;  // the stop request
    ::epoll_ctl(ep, EPOLL_CTL_ADD, m_stopFd, &ev);
    std::vector<std::unique_ptr<Connection>> connections;
    std::vector<char> chunk(64 * 1024);
    epoll_event ready[256];
    for (bool stop = false; !stop;) {
      const int n = ::epoll_wait(ep, ready, 256, -1);
      for (int i = 0; i < n; ++i) {
        void* const what = ready[i].data.ptr;
        if (what == this) {
          stop = true;
        } else if (what == nullptr) {
          Accept(ep, connections);
        } else {
          Read(ep, *static_cast<Connection*>(what), chunk);
        }
      }
    }
    for (const std::unique_ptr<Connection>& c : connections) {
      if (c->fd >= 0) {
        ::close(c->fd);
      }
    }
    ::close(ep);
  }

  void Accept(int ep, std::vector<std::unique_ptr<Connection>>& connections) {
    const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      return;
    }
    bench::SetNoDelay(fd, g_noDelay);
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->check.delivered = m_delivered;
    c->check.faults = m_faults;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = c.get();
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    connections.push_back(std::move(c));
    m_accepted.fetch_add(1);
  }

  static void Read(int ep, Connection& c, std::vector<char>& chunk) {
    const ssize_t n = ::recv(c.fd, chunk.data(), chunk.size(), 0);
    const bool ok = n > 0 && c.splitter.Feed(chunk.data(), static_cast<std::size_t>(n),
                                             [&](const char* text, std::size_t length) { c.check.Take(text, length); });
    if (!ok) {
      ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
      ::close(c.fd);
      c.fd = -1;
    }
  }

  AwaitedCount* m_delivered;
  std::atomic<long>* m_faults;
  int m_listener = -1;
  int m_port = 0;
  int m_stopFd = -1;
  std::atomic<long> m_accepted{0};
  std::thread m_thread;
};

class SequenceNode : public CNetTextNode {
 public:
  SequenceNode(AwaitedCount* delivered, std::atomic<long>* faults) : CNetTextNode(&OnText, &m_check) {
    m_check.delivered = delivered;
    m_check.faults = faults;
  }

 private:
  static void OnText(CString text, void* p) {
    static_cast<SequenceCheck*>(p)->Take(text.GetString(), static_cast<std::size_t>(text.GetLength()));
  }
  SequenceCheck m_check;
};

// Starts the server (made by `make(delivered, faults)`), connects
// state.range(0) plain clients to it, keeps them sending, and measures the
// server while it delivers.
template <class Make>
void MeasureServer(benchmark::State& state, Make make) {
  const int connections = static_cast<int>(state.range(0));
  if (!RaiseDescriptorLimit(static_cast<rlim_t>(connections) * 3 + 64)) {
    SkipRun(state, "descriptor limit too low for the connections");
    return;
  }
  AwaitedCount delivered;
  std::atomic<long> faults{0};
  auto server = make(&delivered, &faults);
  Clients clients;
  std::string failure = clients.Connect(server->Port(), connections);
  if (failure.empty() && !WaitUntil([&] { return server->Accepted() >= connections; })) {
    failure = "the server accepted " + std::to_string(server->Accepted()) + " of " + std::to_string(connections) +
              " connections in 30 s";
  }
  if (!failure.empty()) {
    SkipRun(state, failure);
    return;
  }
  Senders senders(clients.fds);
  failure = MeasureSteady(state, delivered, server->Cpu());
  senders.Stop();
  if (senders.Failed()) {
    failure += " a send failed;";
  }
  if (faults.load() != 0) {
    failure += " " + std::to_string(faults.load()) + " messages out of order;";
  }
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
  }
  state.counters["connections"] = connections;
}

void BM_TextListenerScale(benchmark::State& state) {
  MeasureServer(state, [](AwaitedCount* delivered, std::atomic<long>* faults) {
    return std::make_unique<ListenerThread>([=] { return std::make_unique<SequenceNode>(delivered, faults); });
  });
}

void BM_RawEpollServerScale(benchmark::State& state) {
  MeasureServer(state, [](AwaitedCount* delivered, std::atomic<long>* faults) {
    return std::make_unique<RawEpollServer>(delivered, faults);
  });
}

// --- 1000 connections × 100 messages, each checked ---------------------------

// The receiving end of one connection: every message of its sender must
// come once and in order ("client seq" texts, seq counting from 0).
struct OrderCheck {
  AwaitedCount* delivered = nullptr;
  std::atomic<long>* faults = nullptr;
  long client = -1;
  long next = 0;

  static void OnText(CString text, void* p) {
    auto* self = static_cast<OrderCheck*>(p);
    long client = -1;
    long seq = -1;
    if (std::sscanf(text.GetString(), "%ld %ld", &client, &seq) != 2 || seq != self->next ||
        (self->client >= 0 && client != self->client)) {
      self->faults->fetch_add(1);
    }
    self->client = client;
    self->next = seq + 1;
    self->delivered->Add(1);
  }
};

class CheckedNode : public CNetTextNode {
 public:
  CheckedNode(AwaitedCount* delivered, std::atomic<long>* faults) : CNetTextNode(&OrderCheck::OnText, &m_check) {
    m_check.delivered = delivered;
    m_check.faults = faults;
  }

 private:
  OrderCheck m_check;
};

// One round: a listener thread, `connections` nodes connected to it, each
// sending `perConnection` checked texts. Timed from the first send to the
// last delivery; the timer runs on entry and on return. "" or what failed.
std::string ThousandRound(benchmark::State& state, int connections, int perConnection, long* accepted) {
  state.PauseTiming();
  AwaitedCount delivered;
  std::atomic<long> faults{0};
  auto server = std::make_unique<ListenerThread>([&] { return std::make_unique<CheckedNode>(&delivered, &faults); });
  std::vector<std::unique_ptr<CNetTextNode>> clients;
  std::string failure;
  for (int i = 0; i < connections && failure.empty(); ++i) {
    auto client = std::make_unique<CNetTextNode>();
    if (!client->Create("127.0.0.1", server->Port())) {
      failure = "connect " + std::to_string(i + 1) + " failed";
    }
    clients.push_back(std::move(client));
  }
  state.ResumeTiming();

  char text[64];
  for (int seq = 0; seq < perConnection && failure.empty(); ++seq) {
    for (int i = 0; i < connections && failure.empty(); ++i) {
      std::snprintf(text, sizeof text, "%d %d", i, seq);
      if (!clients[static_cast<std::size_t>(i)]->SendText(text)) {
        failure = "send failed";
      }
    }
  }
  const auto total = static_cast<std::uint64_t>(connections) * static_cast<std::uint64_t>(perConnection);
  const bool all = failure.empty() && delivered.WaitFor(total);

  state.PauseTiming();
  *accepted = server->Accepted();
  clients.clear();
  server.reset();
  if (failure.empty() && (!all || delivered.Value() != total || faults.load() != 0)) {
    failure = "messages lost, doubled or out of order (" + std::to_string(delivered.Value()) + " of " +
              std::to_string(total) + " delivered, " + std::to_string(faults.load()) + " out of order)";
  }
  state.ResumeTiming();
  return failure;
}

void BM_ThousandConnectionsOneThread(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  const int perConnection = static_cast<int>(state.range(1));
  if (!RaiseDescriptorLimit(static_cast<rlim_t>(connections) * 3 + 64)) {
    SkipRun(state, "descriptor limit too low for the connections");
    return;
  }
  std::string failure;
  long accepted = 0;
  for (auto _ : state) {
    if (failure.empty()) {  // after a failure the remaining iterations are empty
      failure = ThousandRound(state, connections, perConnection, &accepted);
    }
  }
  state.counters["accepted"] = static_cast<double>(accepted);
  state.SetItemsProcessed(state.iterations() * connections * perConnection);
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
  }
}

// The Nagle setting that a connected node's socket has.
int ProbeNoDelay() {
  ListenerThread server([] { return std::make_unique<CNetTextNode>(); });
  CNetTextNode client;
  if (!client.Create("127.0.0.1", server.Port())) {
    std::fprintf(stderr, "nettext: no node connected; raw TCP keeps Nagle on\n");
    return 0;
  }
  int value = 0;
  socklen_t len = sizeof value;
  ::getsockopt(detail::NativeDescriptor(client.m_hSocket), IPPROTO_TCP, TCP_NODELAY, &value, &len);
  return value != 0 ? 1 : 0;
}

// A second per run: the senders' segments, and with them the reads of the
// server, switch between a few large and many small ones as the timing of
// acknowledgements goes; a longer run takes both in.
void Scale(benchmark::internal::Benchmark* b) {
  for (const int connections : {1, 10, 100, 1000}) {
    b->Arg(connections);
  }
  b->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
}

BENCHMARK(BM_TextNodeMessages)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawTcpMessages)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextListenerScale)->Apply(Scale);
BENCHMARK(BM_RawEpollServerScale)->Apply(Scale);
BENCHMARK(BM_ThousandConnectionsOneThread)
    ->Args({1000, 100})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  g_noDelay = ProbeNoDelay();
  benchmark::AddCustomContext("nodelay_nettext", std::to_string(g_noDelay));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
