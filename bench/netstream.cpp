// Record stream: 1 KiB records through a CNetStream pair against a raw TCP
// ping-pong of the same shape (1 KiB out, 4 bytes back, one in flight,
// TCP_NODELAY on both ends), both over loopback in the same run; the same
// records in application-level lockstep (one record sent and received
// before the next is sent, beside ZeroMQ REQ/REP in bench_zmq); and the
// latency of one record queued while the sender holds a token.
//
// Targets: Pair/ratio_to_raw >= 0.8; IdleSenderLatency well under 1 ms (the
// sender's wait wakes on the queued record, not on its 10 ms poll).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "wirekit/netstream/NetStream.h"
#include "bench/support/LoopbackBench.h"
#include "bench/support/PollUntil.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRecord = 1024;
constexpr int kToken = 4;
constexpr int kAhead = 64;  // records kept queued ahead of the receiver

// Records per second of the raw ping-pong, for the ratio of the pair.
std::atomic<double> g_rawRate{0.0};

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

using wirekit::bench::FreePort;
using wirekit::bench::PollUntil;

bool Exact(int fd, char* data, int size, bool out) {
  while (size > 0) {
    const ssize_t n = out ? send(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL)
                          : recv(fd, data, static_cast<std::size_t>(size), 0);
    if (n <= 0) {
      return false;
    }
    data += n;
    size -= static_cast<int>(n);
  }
  return true;
}

void NoDelay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Both ends of a raw connection; the far end answers every record with a
// token on a thread of its own until the near end closes.
struct RawPair {
  int nearFd = -1;
  std::thread far;

  bool Open() {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(0);
    socklen_t len = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      close(listener);
      return false;
    }
    nearFd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(nearFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(listener);
      return false;
    }
    const int farFd = accept(listener, nullptr, nullptr);
    close(listener);
    NoDelay(nearFd);
    NoDelay(farFd);
    far = std::thread([farFd] {
      std::vector<char> record(kRecord);
      char token[kToken] = {};
      while (Exact(farFd, record.data(), kRecord, false) && Exact(farFd, token, kToken, true)) {
      }
      close(farFd);
    });
    return true;
  }
  ~RawPair() {
    if (nearFd >= 0) {
      shutdown(nearFd, SHUT_RDWR);
      close(nearFd);
    }
    if (far.joinable()) {
      far.join();
    }
  }
};

void RawPingPong(benchmark::State& state) {
  RawPair pair;
  if (!pair.Open()) {
    state.SkipWithError("no loopback connection");
    return;
  }
  std::vector<char> record(kRecord, 'r');
  char token[kToken];
  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    if (!Exact(pair.nearFd, record.data(), kRecord, true) || !Exact(pair.nearFd, token, kToken, false)) {
      state.SkipWithError("connection lost");
      break;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  g_rawRate.store(static_cast<double>(state.iterations()) / seconds);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// A connected pair of handles; the client sends.
bool OpenStreams(wirekit::CNetStream& server, wirekit::CNetStream& client, int size) {
  using wirekit::NetStreamState;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = FreePort();
    server.CreateServer(port, size, 0, 0);
    while (server.GetState() == NetStreamState::kStarting) {
      std::this_thread::yield();
    }
    if (server.GetState() != NetStreamState::kListening) {
      continue;
    }
    client.CreateClient("127.0.0.1", port, size, 1);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    while (server.GetState() != NetStreamState::kConnected && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (server.GetState() == NetStreamState::kConnected) {
      return true;
    }
  }
  return false;
}

// How long a poll waits for what a working stream delivers at once.
constexpr auto kPatience = std::chrono::seconds(10);

// Polls until a record comes (true) or the patience runs out (false): a
// stream that stopped fails the benchmark instead of hanging it. The clock
// is read once every 1024 polls, so the spin stays as tight as before.
bool ReceiveOne(wirekit::CNetStream& stream, std::vector<char>& buffer) {
  const Clock::time_point deadline = Clock::now() + kPatience;
  for (unsigned polls = 1; stream.Receive(buffer.data(), static_cast<int>(buffer.size())) == 0; ++polls) {
    if (polls % 1024 == 0 && Clock::now() > deadline) {
      return false;
    }
  }
  return true;
}


// A connected pair of handles, the client sending, and a record buffer for
// each side.
struct StreamPair {
  wirekit::CNetStream server;
  wirekit::CNetStream client;
  std::vector<char> record = std::vector<char>(kRecord, 'r');
  std::vector<char> got = std::vector<char>(kRecord);

  // False, with the benchmark skipped, when no connection came.
  bool Open(benchmark::State& state) {
    if (OpenStreams(server, client, kRecord)) {
      return true;
    }
    state.SkipWithError("no stream");
    return false;
  }
};

void Pair(benchmark::State& state) {
  StreamPair pair;
  if (!pair.Open(state)) {
    return;
  }
  auto& [server, client, record, got] = pair;
  for (int i = 0; i < kAhead; ++i) {
    client.Send(record.data(), kRecord);
  }
  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    if (!ReceiveOne(server, got)) {
      state.SkipWithError("record lost");
      return;
    }
    client.Send(record.data(), kRecord);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double rate = static_cast<double>(state.iterations()) / seconds;
  for (int i = 0; i < kAhead; ++i) {
    if (!ReceiveOne(server, got)) {
      state.SkipWithError("record lost");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  if (g_rawRate.load() > 0) {
    state.counters["ratio_to_raw"] = rate / g_rawRate.load();
  }
}

// The application sends a record and waits until the receiving application
// has it before it sends the next, as a REQ/REP exchange does.
void Lockstep(benchmark::State& state) {
  StreamPair pair;
  if (!pair.Open(state)) {
    return;
  }
  auto& [server, client, record, got] = pair;
  for (auto _ : state) {
    client.Send(record.data(), kRecord);
    if (!ReceiveOne(server, got)) {
      state.SkipWithError("record lost");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void IdleSenderLatency(benchmark::State& state) {
  StreamPair pair;
  if (!pair.Open(state)) {
    return;
  }
  auto& [server, client, record, got] = pair;
  for (auto _ : state) {
    // Untimed: the token for the last record is back, so the sender holds
    // it and waits for a record.
    if (!PollUntil([&] { return client.GetUnansweredCount() == 0; }, kPatience)) {
      state.SkipWithError("no token came back");
      return;
    }
    const Clock::time_point start = Clock::now();
    client.Send(record.data(), kRecord);
    if (!ReceiveOne(server, got)) {
      state.SkipWithError("record lost");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}

BENCHMARK(RawPingPong)->UseRealTime()->MinTime(1.0);
BENCHMARK(Pair)->UseRealTime()->MinTime(1.0);
BENCHMARK(Lockstep)->UseRealTime()->MinTime(1.0);
BENCHMARK(IdleSenderLatency)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
