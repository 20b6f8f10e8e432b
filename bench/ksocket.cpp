// Blocking streams: bytes per second of 1 MiB blocks through a
// CKSocketStream pair beside raw TCP moving the same bytes with 4096-byte
// send/recv calls, in the same run (the ratio of the medians is printed at
// the end; the target is at least 0.9), and the processor time of idle
// connected streams over 2 seconds (target about 0).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "wirekit/platform/Thread.h"
#include "wirekit/platform/WinSock.h"
#include "bench/support/LoopbackBench.h"

namespace {

constexpr std::size_t kBlock = 1 << 20;
constexpr std::size_t kPiece = 4096;

using wirekit::bench::ListenerPort;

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
BENCHMARK(BM_StreamBlocks)->UseRealTime()->MinTime(0.5)->Repetitions(7)->ReportAggregatesOnly(true);

// The same bytes over plain POSIX TCP, 4096 bytes a call, default Nagle
// setting as the stream has.
void BM_RawTcpBlocks(benchmark::State& state) {
  const int listening = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ::bind(listening, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listening, 1);
  ::getsockname(listening, reinterpret_cast<sockaddr*>(&addr), &length);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    state.SkipWithError("cannot connect");
    return;
  }
  const int server = ::accept(listening, nullptr, nullptr);
  ::close(listening);

  std::vector<char> out(kBlock, 'x');
  std::vector<char> in(kBlock);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop) {
      for (std::size_t done = 0; done < kBlock;) {
        const ssize_t sent = ::send(client, out.data() + done, std::min(kPiece, kBlock - done), MSG_NOSIGNAL);
        if (sent <= 0) {
          return;
        }
        done += static_cast<std::size_t>(sent);
      }
    }
  });
  for (auto _ : state) {
    for (std::size_t done = 0; done < kBlock;) {
      const ssize_t got = ::recv(server, in.data() + done, std::min(kPiece, kBlock - done), 0);
      if (got <= 0) {
        state.SkipWithError("receive failed");
        break;
      }
      done += static_cast<std::size_t>(got);
    }
  }
  stop = true;
  // A send that waits for room ends only when its own socket is shut down.
  ::shutdown(client, SHUT_RDWR);
  ::shutdown(server, SHUT_RDWR);
  sender.join();
  ::close(server);
  ::close(client);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBlock));
}
BENCHMARK(BM_RawTcpBlocks)->UseRealTime()->MinTime(0.5)->Repetitions(7)->ReportAggregatesOnly(true);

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
