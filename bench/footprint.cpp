// What an idle connection costs to keep: for each service, kPairs connected
// pairs (both ends in this process) are made and left idle, and the
// process's resident memory, its heap in use and its thread count are read
// before and after. Figures are per connection end (one object: a text
// node, a blocking stream, an event stream, a record stream handle), so a
// connection between two processes costs twice as much, once in each.
//
// Kernel memory of the sockets is not in these figures (idle sockets hold
// no buffered bytes).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "wirekit/ksocket/KSocketListener.h"
#include "wirekit/ksocket/KSocketStream.h"
#include "wirekit/netstream/NetStream.h"
#include "wirekit/netstream2/NetStream2.h"
#include "wirekit/nettext/NetTextNode.h"
#include "bench/support/LoopbackBench.h"
#include "bench/support/ManyConnections.h"
#include "bench/support/TextListenerThread.h"

namespace {

using namespace wirekit;
using Clock = std::chrono::steady_clock;
using wirekit::bench::RaiseDescriptorLimit;
using wirekit::bench::WaitUntil;

constexpr int kPairs = 200;
constexpr int kRecord = 1024;

struct Footprint {
  double rssKiB = 0;
  double heapKiB = 0;
  double threads = 0;
};

// VmRSS and Threads from /proc/self/status, heap in use from the allocator.
Footprint Now() {
  Footprint now;
  if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
      long value = 0;
      if (std::sscanf(line, "VmRSS: %ld kB", &value) == 1) {
        now.rssKiB = static_cast<double>(value);
      } else if (std::sscanf(line, "Threads: %ld", &value) == 1) {
        now.threads = static_cast<double>(value);
      }
    }
    std::fclose(status);
  }
  const struct mallinfo2 heap = ::mallinfo2();
  now.heapKiB = static_cast<double>(heap.uordblks + heap.hblkhd) / 1024.0;
  return now;
}


// One family's pairs: Open makes `pairs` connected pairs (false on failure),
// the object holds them until it is destroyed.
class Pairs {
 public:
  virtual ~Pairs() = default;
  virtual bool Open(int pairs) = 0;
};

class TextPairs : public Pairs {
 public:
  bool Open(int pairs) override {
    m_server = std::make_unique<bench::ListenerThread>([] { return std::make_unique<CNetTextNode>(); });
    for (int i = 0; i < pairs; ++i) {
      auto client = std::make_unique<CNetTextNode>();
      if (!client->Create("127.0.0.1", m_server->Port())) {
        return false;
      }
      m_clients.push_back(std::move(client));
    }
    return WaitUntil([&] { return m_server->Accepted() >= pairs; });
  }
  ~TextPairs() override {
    m_clients.clear();
    m_server.reset();
  }

 private:
  std::unique_ptr<bench::ListenerThread> m_server;
  std::vector<std::unique_ptr<CNetTextNode>> m_clients;
};

class BlockingPairs : public Pairs {
 public:
  bool Open(int pairs) override {
    if (m_listener.Create(0, nullptr) != 1) {
      return false;
    }
    const int port = bench::ListenerPort(m_listener);
    for (int i = 0; i < pairs; ++i) {
      auto client = std::make_unique<CKSocketStream>();
      auto server = std::make_unique<CKSocketStream>();
      if (client->Create("127.0.0.1", port, kRecord) != 1 || server->Create(&m_listener, kRecord) != 1) {
        return false;
      }
      m_streams.push_back(std::move(client));
      m_streams.push_back(std::move(server));
    }
    m_listener.Destroy();
    return true;
  }

 private:
  CKSocketListener m_listener;
  std::vector<std::unique_ptr<CKSocketStream>> m_streams;
};

class IdleEventStream : public CNetStream2 {
 public:
  ~IdleEventStream() override { Destroy(); }
  void OnReceive(BYTE*, int) override {}
  void OnCommand(UINT) override {}
  void OnRun() override {}
};

class EventPairs : public Pairs {
 public:
  bool Open(int pairs) override {
    for (int i = 0; i < pairs; ++i) {
      auto server = std::make_unique<IdleEventStream>();
      auto client = std::make_unique<IdleEventStream>();
      bool connected = false;
      for (int attempt = 0; attempt < 5 && !connected; ++attempt) {
        const int port = bench::FreePort();
        server->Create(port, 0, kRecord);
        connected = client->Create("127.0.0.1", port, 5000, kRecord) == 1;
      }
      if (!connected) {
        return false;
      }
      m_streams.push_back(std::move(server));
      m_streams.push_back(std::move(client));
    }
    return true;
  }

 private:
  std::vector<std::unique_ptr<IdleEventStream>> m_streams;
};

class RecordPairs : public Pairs {
 public:
  bool Open(int pairs) override {
    for (int i = 0; i < pairs; ++i) {
      auto server = std::make_unique<CNetStream>();
      auto client = std::make_unique<CNetStream>();
      const int port = bench::FreePort();
      server->CreateServer(port, kRecord, 0, 0);  // no wait: 0 until the peer comes
      if (!WaitUntil([&] { return server->GetState() != NetStreamState::kStarting; }) ||
          server->GetState() != NetStreamState::kListening || client->CreateClient("127.0.0.1", port, kRecord, 1) != 1) {
        return false;
      }
      CNetStream* s = server.get();
      m_streams.push_back(std::move(server));
      m_streams.push_back(std::move(client));
      if (!WaitUntil([s] { return s->GetState() == NetStreamState::kConnected; })) {
        return false;
      }
    }
    return true;
  }

 private:
  std::vector<std::unique_ptr<CNetStream>> m_streams;
};


template <class Family>
void BM_IdleFootprint(benchmark::State& state) {
  if (!RaiseDescriptorLimit(kPairs * 4 + 256)) {
    state.SkipWithError("descriptor limit too low");
    return;
  }
  {
    // One-time costs (the library's start-up, the allocator's arenas for
    // new threads) are paid before the measurement.
    Family warm;
    if (!warm.Open(8)) {
      state.SkipWithError("cannot connect");
      return;
    }
  }
  for (auto _ : state) {
    const Footprint before = Now();
    auto pairs = std::make_unique<Family>();
    if (!pairs->Open(kPairs)) {
      state.SkipWithError("cannot connect");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // every worker reaches its wait
    const Footprint after = Now();
    constexpr double kEnds = 2.0 * kPairs;
    state.counters["rss_kib_per_end"] = (after.rssKiB - before.rssKiB) / kEnds;
    state.counters["heap_kib_per_end"] = (after.heapKiB - before.heapKiB) / kEnds;
    state.counters["threads_per_end"] = (after.threads - before.threads) / kEnds;
  }
  state.counters["ends"] = 2.0 * kPairs;
}

BENCHMARK(BM_IdleFootprint<TextPairs>)->Name("BM_IdleFootprint/text")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleFootprint<BlockingPairs>)
    ->Name("BM_IdleFootprint/blocking")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleFootprint<EventPairs>)->Name("BM_IdleFootprint/event")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleFootprint<RecordPairs>)
    ->Name("BM_IdleFootprint/record")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
