// Blocking streams: bytes per second of 1 MiB blocks through a
// CKSocketStream pair beside raw TCP making the same calls (4096-byte
// send/recv, every piece of a block but the last sent as followed by more,
// the stream's own Nagle setting), in the same run (the ratio of the medians
// is printed at the end; the target is at least 0.9); beside whole-block
// send/recv too (what the pieces cost); and the processor time of idle
// connected streams over 2 seconds (target about 0).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "wirekit/ksocket/KSocketListener.h"
#include "wirekit/ksocket/KSocketStream.h"
#include "wirekit/platform/kernel/Thread.h"
#include "wirekit/platform/socket/WinSock.h"
#include "bench/support/LoopbackBench.h"

namespace {

constexpr std::size_t kBlock = 1 << 20;
constexpr std::size_t kPiece = 4096;

using wirekit::bench::ListenerPort;
using wirekit::bench::NoDelayOfConnectionTo;
using wirekit::bench::Pieces;
using wirekit::bench::RawConnection;
using wirekit::bench::ReceiveBlock;
using wirekit::bench::SendBlock;

// The stream's own TCP_NODELAY setting, read from its socket before the
// benchmarks run; the raw connections copy it.
int g_noDelay = 0;

struct StreamPair {
  wirekit::CKSocketListener listener;
  wirekit::CKSocketStream client;
  wirekit::CKSocketStream server;

  bool Connect(wirekit::DWORD blockSize) {
    return listener.Create(0, nullptr) == 1 && client.Create("127.0.0.1", ListenerPort(listener), blockSize) == 1 &&
           server.Create(&listener, blockSize) == 1;
  }
};

void BM_StreamBlocks(benchmark::State& state) {
  StreamPair pair;
  if (!pair.Connect(kBlock)) {
    state.SkipWithError("cannot connect a stream pair");
    return;
  }
  pair.listener.Destroy();
  std::vector<char> out(kBlock, 'x');
  std::vector<char> in(kBlock);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop && pair.client.SendData(out.data()) == 1) {
    }
  });
  for (auto _ : state) {
    if (pair.server.ReceiveData(in.data()) == 0) {
      state.SkipWithError("receive failed");
      break;
    }
  }
  stop = true;
  pair.server.Destroy();  // ends a send that waits for room
  sender.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBlock));
}
BENCHMARK(BM_StreamBlocks)->UseRealTime()->MinTime(0.5)->Repetitions(7);

// The same bytes over plain POSIX TCP: each block sent in `out` pieces and
// received in pieces of at most `in` bytes.
void RawBlocks(benchmark::State& state, Pieces out, std::size_t in) {
  RawConnection raw;
  if (!raw.Open(g_noDelay)) {
    state.SkipWithError("cannot connect");
    return;
  }
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    const std::vector<char> block(kBlock, 'x');
    while (!stop && SendBlock(raw.nearFd, block.data(), kBlock, out)) {
    }
  });
  std::vector<char> block(kBlock);
  for (auto _ : state) {
    if (!ReceiveBlock(raw.farFd, block.data(), kBlock, in)) {
      state.SkipWithError("receive failed");
      break;
    }
  }
  stop = true;
  raw.Shutdown();  // a send that waits for room ends only when its own socket is shut down
  sender.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBlock));
  state.counters["nodelay"] = g_noDelay;
}

void BM_RawTcpBlocks(benchmark::State& state) { RawBlocks(state, {kPiece, true}, kPiece); }
BENCHMARK(BM_RawTcpBlocks)->UseRealTime()->MinTime(0.5)->Repetitions(7);

void BM_RawTcpWholeBlocks(benchmark::State& state) { RawBlocks(state, {kBlock, false}, kBlock); }
BENCHMARK(BM_RawTcpWholeBlocks)->UseRealTime()->MinTime(0.5)->Repetitions(7);

// Reads the Nagle setting of one connected stream. 0, the system's default,
// when it cannot be read.
int ProbeNoDelay() {
  StreamPair pair;
  const int value = pair.Connect(64) ? NoDelayOfConnectionTo(ListenerPort(pair.listener)) : -1;
  if (value < 0) {
    std::cerr << "ksocket: no stream connected; raw TCP keeps Nagle on\n";
  }
  return std::max(0, value);
}

double ProcessCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// state.range(0) connections, both ends a stream with its watcher, idle for
// 2 seconds: the process's processor time over that span.
void BM_IdleStreamsCpu(benchmark::State& state) {
  const auto connections = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    wirekit::CKSocketListener listener;
    if (listener.Create(0, nullptr) == 0) {
      state.SkipWithError("cannot listen");
      return;
    }
    const int port = ListenerPort(listener);
    std::vector<std::unique_ptr<wirekit::CKSocketStream>> streams;
    for (std::size_t i = 0; i < connections; ++i) {
      auto client = std::make_unique<wirekit::CKSocketStream>();
      auto server = std::make_unique<wirekit::CKSocketStream>();
      if (client->Create("127.0.0.1", port, 4096) == 0 || server->Create(&listener, 4096) == 0) {
        state.SkipWithError("cannot connect");
        return;
      }
      streams.push_back(std::move(client));
      streams.push_back(std::move(server));
    }
    listener.Destroy();
    wirekit::Sleep(100);  // every watcher reaches its wait
    const double before = ProcessCpuMs();
    wirekit::Sleep(2000);
    state.counters["cpu_ms_per_2s"] = ProcessCpuMs() - before;
    state.counters["streams"] = static_cast<double>(streams.size());
  }
}
BENCHMARK(BM_IdleStreamsCpu)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints as usual and keeps the throughputs (the median of the repetitions
// where there are any), for the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const auto found = run.counters.find("bytes_per_second");
      if (found == run.counters.end()) {
        continue;
      }
      if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median") {
        m_rates[run.run_name.function_name] = found->second.value;
      }
    }
  }
  double Rate(const std::string& name) const {
    const auto found = m_rates.find(name);
    return found == m_rates.end() ? 0.0 : found->second;
  }

 private:
  std::map<std::string, double> m_rates;
};

}  // namespace

int main(int argc, char** argv) {
  // The repetitions of the two throughputs run interleaved, so that a change
  // of load on the machine falls on both alike (a later flag overrides).
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  argc = count;
  argv = args.data();
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  g_noDelay = ProbeNoDelay();
  benchmark::AddCustomContext("nodelay_ksocket", std::to_string(g_noDelay));
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double stream = reporter.Rate("BM_StreamBlocks");
  const double raw = reporter.Rate("BM_RawTcpBlocks");
  if (stream > 0 && raw > 0) {
    std::cout << "stream / raw TCP throughput: " << stream / raw << " (target >= 0.9)\n";
  }
  return 0;
}
