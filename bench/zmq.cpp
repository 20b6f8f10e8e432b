// ZeroMQ as a second baseline, used as its guide says, each side with a
// context (and so an I/O thread) of its own, over TCP on 127.0.0.1:
//   - REQ/REP round trips of a 1 KiB request and a 4-byte reply, in
//     application-level lockstep, beside the record stream sending one record
//     and awaiting it before the next (bench_netstream's Lockstep): once with
//     receives that wait, as ZeroMQ is usually used, and once with both
//     applications polling (ZMQ_DONTWAIT), as the record stream's receiver
//     must (its Receive never waits);
//   - PUSH/PULL of 100-byte messages as a steady stream (a sender thread that
//     never pauses, a receiver thread that counts once per message), beside
//     text messages measured the same way (bench_nettext).
// ZeroMQ sets TCP_NODELAY on its own connections; that is its choice, kept.
#include <benchmark/benchmark.h>
#include <zmq.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/AwaitedCount.h"
#include "bench/support/SteadyRate.h"
#include "bench/support/ThreadCpu.h"

namespace {

using wirekit::bench::AwaitedCount;
using wirekit::bench::MeasureSteady;
using wirekit::bench::ThreadCpuClock;

// Binds `socket` to an OS-picked port on loopback and returns its endpoint.
std::string BindAnyPort(void* socket) {
  zmq_bind(socket, "tcp://127.0.0.1:*");
  char endpoint[256] = {};
  size_t size = sizeof endpoint;
  zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, endpoint, &size);
  return endpoint;
}

// One context and one socket of the given type; both go with the object.
class Endpoint {
 public:
  explicit Endpoint(int type) : m_context(zmq_ctx_new()), m_socket(zmq_socket(m_context, type)) {}
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;
  ~Endpoint() {
    zmq_close(m_socket);
    zmq_ctx_term(m_context);
  }
  void* Socket() const { return m_socket; }

 private:
  void* m_context;
  void* m_socket;
};

// One message into `buffer`; with `poll`, by asking again until one is
// there instead of waiting in the library. The length, or -1.
int Receive(void* socket, void* buffer, std::size_t size, bool poll) {
  for (;;) {
    const int n = zmq_recv(socket, buffer, size, poll ? ZMQ_DONTWAIT : 0);
    if (n >= 0 || !poll || zmq_errno() != EAGAIN) {
      return n;
    }
  }
}

void ReqRep(benchmark::State& state, bool poll) {
  const auto size = static_cast<std::size_t>(state.range(0));
  Endpoint rep(ZMQ_REP);
  const std::string endpoint = BindAnyPort(rep.Socket());
  std::thread server([&rep, size, poll] {
    std::vector<char> buffer(size);
    for (;;) {
      const int n = Receive(rep.Socket(), buffer.data(), buffer.size(), poll);
      if (n <= 0) {
        zmq_send(rep.Socket(), "", 0, 0);
        return;  // the empty message ends the run
      }
      zmq_send(rep.Socket(), "tokn", 4, 0);
    }
  });
  Endpoint req(ZMQ_REQ);
  zmq_connect(req.Socket(), endpoint.c_str());
  std::vector<char> record(size, 'r');
  char token[4];
  for (auto _ : state) {
    if (zmq_send(req.Socket(), record.data(), record.size(), 0) != static_cast<int>(size) ||
        Receive(req.Socket(), token, sizeof token, poll) != 4) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  zmq_send(req.Socket(), "", 0, 0);
  Receive(req.Socket(), token, sizeof token, poll);
  server.join();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

void BM_ZmqReqRepRoundTrip(benchmark::State& state) { ReqRep(state, false); }
BENCHMARK(BM_ZmqReqRepRoundTrip)->Arg(1024)->UseRealTime();

void BM_ZmqReqRepPolling(benchmark::State& state) { ReqRep(state, true); }
BENCHMARK(BM_ZmqReqRepPolling)->Arg(1024)->UseRealTime();

void BM_ZmqPushPull(benchmark::State& state) {
  constexpr std::size_t kSize = 100;
  Endpoint pull(ZMQ_PULL);
  const std::string endpoint = BindAnyPort(pull.Socket());
  AwaitedCount received;
  std::thread receiver([&] {
    std::vector<char> buffer(kSize);
    for (;;) {
      const int n = zmq_recv(pull.Socket(), buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        return;  // the empty message ends the run
      }
      if (n == static_cast<int>(kSize)) {
        received.Add(1);
      }
    }
  });
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    Endpoint push(ZMQ_PUSH);
    zmq_connect(push.Socket(), endpoint.c_str());
    const std::vector<char> message(kSize, 'm');
    while (!stop.load(std::memory_order_relaxed)) {
      zmq_send(push.Socket(), message.data(), message.size(), 0);
    }
    zmq_send(push.Socket(), "", 0, 0);
  });
  const std::string failure = MeasureSteady(state, received, ThreadCpuClock(receiver.native_handle()));
  stop = true;
  sender.join();
  receiver.join();
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
  }
}
BENCHMARK(BM_ZmqPushPull)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
