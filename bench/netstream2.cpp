// Event stream (CNetStream2) costs, each beside what the same work costs
// without the library:
//   - throughput of 64 KiB records from a client to a server, against raw
//     TCP with 64 KiB writes, the stream's own Nagle setting, and an epoll
//     reader that receives as much a call as the stream does (one record),
//     acknowledges promptly once it has emptied the queue and counts once
//     per record, as the stream does; the ratio
//     is printed at the end (target: at least 0.8);
//   - the round trip of a user message posted with PostThreadMessage to its
//     OnMsgUser1 callback.
#include <benchmark/benchmark.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "wirekit/netstream2/NetStream2.h"
#include "wirekit/platform/kernel/Thread.h"
#include "bench/support/CountingStream.h"
#include "bench/support/EpollReader.h"
#include "bench/support/LoopbackBench.h"

namespace {

using wirekit::BYTE;
using wirekit::bench::AwaitedCount;
using wirekit::bench::CountingStream;
using wirekit::bench::OpenPair;
using wirekit::bench::EpollReader;
using wirekit::bench::FreePort;
using wirekit::bench::NoDelayOfConnectionTo;
using wirekit::bench::RawConnection;
using wirekit::bench::EventStreamShape;
using wirekit::bench::ReaderShape;
using wirekit::DWORD;
using wirekit::UINT;

constexpr int kRecord = 64 * 1024;
constexpr int kRecordsPerBatch = 256;  // 16 MiB per iteration
constexpr std::uint64_t kBatchBytes = static_cast<std::uint64_t>(kRecord) * kRecordsPerBatch;

double g_streamBytesPerSecond = 0;
double g_rawBytesPerSecond = 0;
// The stream's own TCP_NODELAY setting, read from its socket; the raw
// connection copies it.
int g_noDelay = 0;

void BM_NetStream2Records(benchmark::State& state) {
  CountingStream server;
  CountingStream client;
  int port = 0;
  if (!OpenPair(server, client, kRecord, &port)) {
    state.SkipWithError("no connection");
    return;
  }
  const std::vector<char> record(kRecord, 'r');
  std::uint64_t expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRecordsPerBatch; ++i) {
      if (client.Send(record.data()) != 1) {
        state.SkipWithError("send failed");
        return;
      }
    }
    expected += kBatchBytes;
    if (!server.counter.WaitFor(expected)) {
      state.SkipWithError("bytes lost");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(expected));
  state.counters["nodelay"] = g_noDelay;
}

void BM_RawTcpRecords(benchmark::State& state) {
  RawConnection raw;
  if (!raw.Open(g_noDelay)) {
    state.SkipWithError("no connection");
    return;
  }
  const int stopFd = ::eventfd(0, EFD_CLOEXEC);
  AwaitedCount counter;
  const ReaderShape shape = EventStreamShape(kRecord);
  std::thread readerThread(EpollReader, raw.farFd, stopFd, shape, std::ref(counter));

  const std::vector<char> record(kRecord, 'r');
  std::uint64_t expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRecordsPerBatch; ++i) {
      for (std::size_t off = 0; off < record.size();) {
        const ssize_t n = ::send(raw.nearFd, record.data() + off, record.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
          break;
        }
        off += static_cast<std::size_t>(n);
      }
    }
    expected += kBatchBytes;
    if (!counter.WaitFor(expected)) {
      state.SkipWithError("bytes lost");
      break;  // the reader still has to be stopped
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(expected));
  state.counters["nodelay"] = g_noDelay;

  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t w = ::write(stopFd, &one, sizeof one);
  readerThread.join();
  ::close(stopFd);
}

void BM_NetStream2UserMessageRoundTrip(benchmark::State& state) {
  CountingStream server;
  server.Create(FreePort(), 0, 16);  // listening, no client needed
  const DWORD id = server.GetThreadID();
  if (id == 0) {
    state.SkipWithError("no worker");
    return;
  }
  std::uint64_t seen = server.messages.load();
  for (auto _ : state) {
    wirekit::PostThreadMessage(id, wirekit::WM_NETSTREAM2_USER1, 1, 2);
    server.messages.wait(seen, std::memory_order_acquire);
    seen = server.messages.load(std::memory_order_acquire);
  }
}

BENCHMARK(BM_NetStream2Records)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawTcpRecords)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NetStream2UserMessageRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Reads the Nagle setting of one connected stream, before any benchmark
// runs (their order may be shuffled). 0, the system's default, when it
// cannot be read.
int ProbeNoDelay() {
  CountingStream server;
  CountingStream client;
  int port = 0;
  if (OpenPair(server, client, 64, &port)) {
    return std::max(0, NoDelayOfConnectionTo(port));
  }
  std::fprintf(stderr, "netstream2: no stream connected; raw TCP keeps Nagle on\n");
  return 0;
}

// Prints the benchmarks as usual and keeps the two throughputs.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) != 0 ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end() || run.run_type != Run::RT_Iteration) {
        continue;
      }
      const std::string name = run.benchmark_name();
      if (name.rfind("BM_NetStream2Records", 0) == 0) {
        g_streamBytesPerSecond = it->second.value;
      } else if (name.rfind("BM_RawTcpRecords", 0) == 0) {
        g_rawBytesPerSecond = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  g_noDelay = ProbeNoDelay();
  benchmark::AddCustomContext("nodelay_netstream2", std::to_string(g_noDelay));
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (g_streamBytesPerSecond > 0 && g_rawBytesPerSecond > 0) {
    const double ratio = g_streamBytesPerSecond / g_rawBytesPerSecond;
    std::printf("netstream2 / raw TCP throughput, 64 KiB records: %.1f / %.1f MB/s = %.2f (target >= 0.80): %s\n",
                g_streamBytesPerSecond / 1e6, g_rawBytesPerSecond / 1e6, ratio, ratio >= 0.8 ? "met" : "NOT met");
  }
  return 0;
}
