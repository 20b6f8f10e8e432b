// ZeroMQ as a second baseline: a REQ/REP round trip of 1 KiB (beside the
// record stream's record-and-token round trip) and PUSH/PULL of 100-byte
// messages (beside text messages), over TCP on 127.0.0.1.
#include <benchmark/benchmark.h>
#include <zmq.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Binds `socket` to an OS-picked port on loopback and returns its endpoint.
std::string BindAnyPort(void* socket) {
  zmq_bind(socket, "tcp://127.0.0.1:*");
  char endpoint[256] = {};
  size_t size = sizeof endpoint;
  zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, endpoint, &size);
  return endpoint;
}

void BM_ZmqReqRepRoundTrip(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  void* context = zmq_ctx_new();
  void* rep = zmq_socket(context, ZMQ_REP);
  const std::string endpoint = BindAnyPort(rep);
  std::thread server([rep, size] {
    std::vector<char> buffer(size);
    for (;;) {
      const int n = zmq_recv(rep, buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        return;  // the empty message ends the run
      }
      zmq_send(rep, "tokn", 4, 0);
    }
  });
  void* req = zmq_socket(context, ZMQ_REQ);
  zmq_connect(req, endpoint.c_str());
  std::vector<char> record(size, 'r');
  char token[4];
  for (auto _ : state) {
    zmq_send(req, record.data(), record.size(), 0);
    zmq_recv(req, token, sizeof token, 0);
  }
  zmq_send(req, "", 0, 0);
  server.join();
  zmq_close(req);
  zmq_close(rep);
  zmq_ctx_term(context);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_ZmqReqRepRoundTrip)->Arg(1024)->UseRealTime();

void BM_ZmqPushPull(benchmark::State& state) {
  constexpr std::size_t kSize = 100;
  constexpr int kBatch = 10000;
  void* context = zmq_ctx_new();
  void* pull = zmq_socket(context, ZMQ_PULL);
  const std::string endpoint = BindAnyPort(pull);
  void* push = zmq_socket(context, ZMQ_PUSH);
  zmq_connect(push, endpoint.c_str());
  std::vector<char> message(kSize, 'm');
  std::vector<char> buffer(kSize);
  for (auto _ : state) {
    std::thread receiver([&] {
      for (int i = 0; i < kBatch; ++i) {
        zmq_recv(pull, buffer.data(), buffer.size(), 0);
      }
    });
    for (int i = 0; i < kBatch; ++i) {
      zmq_send(push, message.data(), message.size(), 0);
    }
    receiver.join();
  }
  zmq_close(push);
  zmq_close(pull);
  zmq_ctx_term(context);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ZmqPushPull)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
