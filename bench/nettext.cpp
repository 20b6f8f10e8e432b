// Text messages under load: one listener thread serving 1000 connections,
// and the message rate of one connection against a raw TCP loop.
//
// Run the release preset: build/release/bench/bench_nettext
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "wirekit/nettext/NetTextListener.h"
#include "wirekit/nettext/NetTextNode.h"
#include "wirekit/platform/Thread.h"
#include "wirekit/platform/WinSock.h"

// Plain sockets for the comparison loop, outside the reach of the library's
// names of the same calls.
namespace rawtcp {
sockaddr_in Loopback() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}
}  // namespace rawtcp

namespace {

using namespace wirekit;
using namespace std::chrono_literals;

constexpr auto kPatience = 120s;
constexpr int kTextBytes = 100;

// Messages counted on one thread, awaited on another.
class Counter {
 public:
  void Add(long n) {
    const long now = m_count.fetch_add(n) + n;
    if (now >= m_target.load()) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_cv.notify_all();
    }
  }
  bool AwaitAtLeast(long target) {
    m_target.store(target);
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, kPatience, [&] { return m_count.load() >= target; });
  }
  long Count() const { return m_count.load(); }

 private:
  std::atomic<long> m_count{0};
  std::atomic<long> m_target{LONG_MAX};
  std::mutex m_mutex;
  std::condition_variable m_cv;
};

// A thread that runs a CNetTextListener and every node it accepts from its
// own message loop, until WM_QUIT. `makeNode` gives the accepted node of
// each connection (owned by the thread, released on it).
class ListenerThread {
 public:
  using MakeNode = std::function<std::unique_ptr<CNetTextNode>()>;

  explicit ListenerThread(MakeNode makeNode) : m_makeNode(std::move(makeNode)) {
    std::promise<void> ready;
    std::future<void> started = ready.get_future();
    m_thread = std::thread([this, &ready] { Run(ready); });
    started.wait();
  }
  ListenerThread(const ListenerThread&) = delete;
  ListenerThread& operator=(const ListenerThread&) = delete;
  ~ListenerThread() {
    PostThreadMessage(m_id.load(), WM_QUIT, 0, 0);
    m_thread.join();
  }

  int Port() const { return m_port.load(); }
  long Accepted() const { return m_accepted.load(); }

 private:
  void Run(std::promise<void>& ready) {
    MSG msg{};
    PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the queue exists from here on
    m_id = GetCurrentThreadId();
    CNetTextListener listener;
    std::vector<std::unique_ptr<CNetTextNode>> nodes;
    struct Ctx {
      ListenerThread* self;
      std::vector<std::unique_ptr<CNetTextNode>>* nodes;
    } ctx{this, &nodes};
    listener.Create(
        0,
        [](CNetTextListener* l, void* p) {
          auto* c = static_cast<Ctx*>(p);
          std::unique_ptr<CNetTextNode> node = c->self->m_makeNode();
          if (node->Create(l)) {
            c->nodes->push_back(std::move(node));
            c->self->m_accepted.fetch_add(1);
          }
          return 1;
        },
        &ctx);
    CString address;
    UINT port = 0;
    listener.GetSockName(address, port);
    m_port = static_cast<int>(port);
    ready.set_value();
    while (GetMessage(&msg, nullptr, 0, 0)) {
      DispatchMessage(&msg);
    }
  }

  MakeNode m_makeNode;
  std::atomic<DWORD> m_id{0};
  std::atomic<int> m_port{0};
  std::atomic<long> m_accepted{0};
  std::thread m_thread;
};

bool RaiseDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return false;
  }
  if (limit.rlim_cur >= wanted) {
    return true;
  }
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= wanted;
}

// --- 1000 connections on one listener thread ----------------------------

// The receiving end of one connection: every message of its sender must
// come once and in order ("client seq" texts, seq counting from 0).
struct OrderCheck {
  Counter* delivered = nullptr;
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
  CheckedNode(Counter* delivered, std::atomic<long>* faults) : CNetTextNode(&OrderCheck::OnText, &m_check) {
    m_check.delivered = delivered;
    m_check.faults = faults;
  }

 private:
  OrderCheck m_check;
};

void BM_ThousandConnectionsOneThread(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  const int perConnection = static_cast<int>(state.range(1));
  if (!RaiseDescriptorLimit(static_cast<rlim_t>(connections) * 3 + 64)) {
    state.SkipWithError("descriptor limit too low for the connections");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    Counter delivered;
    std::atomic<long> faults{0};
    auto server = std::make_unique<ListenerThread>(
        [&] { return std::make_unique<CheckedNode>(&delivered, &faults); });
    std::vector<std::unique_ptr<CNetTextNode>> clients;
    for (int i = 0; i < connections; ++i) {
      auto client = std::make_unique<CNetTextNode>();
      if (!client->Create("127.0.0.1", server->Port())) {
        state.SkipWithError("connect failed");
        return;
      }
      clients.push_back(std::move(client));
    }
    state.ResumeTiming();

    char text[64];
    for (int seq = 0; seq < perConnection; ++seq) {
      for (int i = 0; i < connections; ++i) {
        std::snprintf(text, sizeof text, "%d %d", i, seq);
        if (!clients[static_cast<std::size_t>(i)]->SendText(text)) {
          state.SkipWithError("send failed");
          return;
        }
      }
    }
    const long total = static_cast<long>(connections) * perConnection;
    const bool all = delivered.AwaitAtLeast(total);

    state.PauseTiming();
    const long accepted = server->Accepted();
    clients.clear();
    server.reset();
    if (!all || delivered.Count() != total || faults.load() != 0) {
      state.SkipWithError("messages lost, doubled or out of order");
      return;
    }
    state.counters["accepted"] = static_cast<double>(accepted);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * connections * perConnection);
}
BENCHMARK(BM_ThousandConnectionsOneThread)
    ->Args({1000, 100})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// --- One connection: CNetTextNode against raw TCP -----------------------

constexpr long kBatch = 20000;
// Rates of every repetition, for the median of each side.
std::vector<double> g_textRates;
std::vector<double> g_rawRates;

// The library's own short runs that size the iterations count for nothing.
void RecordRate(std::vector<double>& rates, long messages, double seconds) {
  if (seconds >= 0.5) {
    rates.push_back(static_cast<double>(messages) / seconds);
  }
}

double Median(std::vector<double> rates) {
  std::sort(rates.begin(), rates.end());
  return rates.empty() ? 0 : rates[rates.size() / 2];
}

// The Nagle setting that the node's socket has, for the raw loop to match.
int g_noDelay = 0;

int NoDelayOf(int fd) {
  int value = 0;
  socklen_t len = sizeof value;
  ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &len);
  return value;
}

struct CountingNode : CNetTextNode {
  explicit CountingNode(Counter* counter) : CNetTextNode(&OnText, counter) {}
  static void OnText(CString text, void* p) {
    if (text.GetLength() == kTextBytes) {
      static_cast<Counter*>(p)->Add(1);
    }
  }
};

void BM_TextNodeMessages(benchmark::State& state) {
  Counter received;
  ListenerThread server([&] { return std::make_unique<CountingNode>(&received); });
  CNetTextNode client;
  if (!client.Create("127.0.0.1", server.Port())) {
    state.SkipWithError("connect failed");
    return;
  }
  g_noDelay = NoDelayOf(detail::NativeDescriptor(client.m_hSocket));
  const CString text(std::string(kTextBytes, 'm'));
  long sent = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (long i = 0; i < kBatch; ++i) {
      if (!client.SendText(text)) {
        state.SkipWithError("send failed");
        return;
      }
    }
    sent += kBatch;
    if (!received.AwaitAtLeast(sent)) {
      state.SkipWithError("messages lost");
      return;
    }
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  RecordRate(g_textRates, sent, elapsed.count());
  state.SetItemsProcessed(sent);
  state.counters["nodelay"] = g_noDelay;
}

// A plain socket loop: one send per zero-terminated message; the reader
// takes large chunks and counts the zeros.
void BM_RawTcpMessages(benchmark::State& state) {
  const int listening = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = rawtcp::Loopback();
  socklen_t len = sizeof addr;
  ::bind(listening, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listening, 5);
  ::getsockname(listening, reinterpret_cast<sockaddr*>(&addr), &len);
  const int sender = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(sender, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    state.SkipWithError("connect failed");
    ::close(sender);
    ::close(listening);
    return;
  }
  const int reader = ::accept(listening, nullptr, nullptr);
  ::close(listening);
  ::setsockopt(sender, IPPROTO_TCP, TCP_NODELAY, &g_noDelay, sizeof g_noDelay);
  ::setsockopt(reader, IPPROTO_TCP, TCP_NODELAY, &g_noDelay, sizeof g_noDelay);

  Counter received;
  std::thread readLoop([&] {
    std::vector<char> chunk(64 * 1024);
    for (;;) {
      const ssize_t n = ::recv(reader, chunk.data(), chunk.size(), 0);
      if (n <= 0) {
        return;
      }
      long zeros = 0;
      for (ssize_t i = 0; i < n; ++i) {
        zeros += chunk[static_cast<std::size_t>(i)] == 0;
      }
      if (zeros > 0) {
        received.Add(zeros);
      }
    }
  });

  std::string message(kTextBytes, 'm');
  message.push_back('\0');
  long sent = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (long i = 0; i < kBatch; ++i) {
      if (::send(sender, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) {
        state.SkipWithError("send failed");
        break;
      }
    }
    sent += kBatch;
    if (!received.AwaitAtLeast(sent)) {
      state.SkipWithError("messages lost");
      break;
    }
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  RecordRate(g_rawRates, sent, elapsed.count());
  state.SetItemsProcessed(sent);
  state.counters["nodelay"] = g_noDelay;
  ::shutdown(sender, SHUT_WR);  // ends the read loop
  readLoop.join();
  ::close(sender);
  ::close(reader);
}

}  // namespace

int main(int argc, char** argv) {
  // The two sides take turns, so that a change in the machine's load
  // during the run weighs on both alike; each side's median is compared.
  constexpr int kTurns = 5;
  for (int turn = 0; turn < kTurns; ++turn) {
    const std::string suffix = "/turn:" + std::to_string(turn);
    benchmark::RegisterBenchmark(("BM_TextNodeMessages" + suffix).c_str(), BM_TextNodeMessages)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(1.0);
    benchmark::RegisterBenchmark(("BM_RawTcpMessages" + suffix).c_str(), BM_RawTcpMessages)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(1.0);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double text = Median(g_textRates);
  const double raw = Median(g_rawRates);
  if (text > 0 && raw > 0) {
    const double ratio = text / raw;
    std::printf(
        "CNetTextNode / raw TCP, 100-byte messages over one connection (medians of %zu and %zu runs): "
        "%.0f / %.0f msg/s = %.2f (target >= 0.80)%s\n",
        g_textRates.size(), g_rawRates.size(), text, raw, ratio, ratio >= 0.8 ? "" : "  BELOW TARGET");
  }
  return 0;
}
