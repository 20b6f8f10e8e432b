// What TLS costs, each figure beside the same work over plain TCP in the
// same run:
//   - 64 KiB records from a CNetStream2 client to its server (goal: at
//     least 0.6 of plain), with how busy the sending and the receiving
//     thread were;
//   - 1 MiB blocks through a CKSocketStream pair (goal: at least 0.6 of
//     plain);
//   - 100-byte texts over one CNetTextNode connection, steady stream;
//   - full handshakes per second on one CNetTextListener thread, against
//     `openssl s_server -www` on one thread, both driven by the same client:
//     four threads (within the text listener's backlog of 5) that connect,
//     shake hands, send close_notify and wait for the close (goal: at least
//     0.8 of s_server); the server's processor time per handshake beside it.
// Both ends use the same EC P-256 certificate of a test CA made at start.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/AwaitedCount.h"
#include "bench/support/CountingStream.h"
#include "bench/support/LoopbackBench.h"
#include "bench/support/SteadyRate.h"
#include "bench/support/TextListenerThread.h"
#include "bench/support/ThreadCpu.h"
#include "support/TlsFixtures.h"
#include "wirekit/ksocket/KSocketListener.h"
#include "wirekit/ksocket/KSocketStream.h"
#include "wirekit/netstream2/NetStream2.h"
#include "wirekit/nettext/NetTextNode.h"

extern char** environ;

namespace {

using wirekit::BYTE;
using wirekit::DWORD;
using wirekit::TlsSettings;
using wirekit::UINT;
using wirekit::bench::AwaitedCount;
using wirekit::bench::CountingStream;
using wirekit::bench::FreePort;
using wirekit::bench::ListenerPort;
using wirekit::bench::ListenerThread;
using wirekit::bench::MeasureSteady;

// --- 64 KiB records through CNetStream2 -------------------------------------

constexpr int kRecord = 64 * 1024;
constexpr int kRecordsPerBatch = 256;  // 16 MiB per iteration

void Records(benchmark::State& state, bool tls) {
  CountingStream server;
  CountingStream client;
  if (tls && (!server.SetTls(wirekit::test::ServerTls()) || !client.SetTls(wirekit::test::ClientTls()))) {
    state.SkipWithError("TLS settings refused");
    return;
  }
  int port = 0;
  if (!wirekit::bench::OpenPair(server, client, kRecord, &port)) {
    state.SkipWithError("no connection");
    return;
  }
  const std::vector<char> record(kRecord, 'r');
  // One record first, so that the receiving thread is known before the
  // clocks start.
  std::uint64_t expected = kRecord;
  if (client.Send(record.data()) != 1 || !server.counter.WaitFor(expected)) {
    state.SkipWithError("first record lost");
    return;
  }
  const wirekit::bench::ThreadCpuClock sender(::pthread_self());
  const double senderStart = sender.Seconds();
  const double receiverStart = server.ReceiverCpuSeconds();
  const auto wallStart = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < kRecordsPerBatch; ++i) {
      if (client.Send(record.data()) != 1) {
        state.SkipWithError("send failed");
        return;
      }
    }
    expected += static_cast<std::uint64_t>(kRecord) * kRecordsPerBatch;
    if (!server.counter.WaitFor(expected)) {
      state.SkipWithError("bytes lost");
      return;
    }
  }
  // How busy each end's thread was, as a share of the time measured: which
  // of them bounds the rate.
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  if (wall > 0) {
    state.counters["sender_busy"] = (sender.Seconds() - senderStart) / wall;
    state.counters["receiver_busy"] = (server.ReceiverCpuSeconds() - receiverStart) / wall;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(expected - kRecord));
}

void BM_PlainNetStream2Records(benchmark::State& state) { Records(state, false); }
void BM_TlsNetStream2Records(benchmark::State& state) { Records(state, true); }
BENCHMARK(BM_PlainNetStream2Records)->UseRealTime();
BENCHMARK(BM_TlsNetStream2Records)->UseRealTime();

// --- 1 MiB blocks through CKSocketStream ------------------------------------

constexpr DWORD kBlock = 1 << 20;

void Blocks(benchmark::State& state, bool tls) {
  wirekit::CKSocketListener listener;
  wirekit::CKSocketStream client;
  wirekit::CKSocketStream server;
  if (tls && (!listener.SetTls(wirekit::test::ServerTls()) || !client.SetTls(wirekit::test::ClientTls()))) {
    state.SkipWithError("TLS settings refused");
    return;
  }
  if (listener.Create(0, nullptr) != 1) {
    state.SkipWithError("cannot listen");
    return;
  }
  // Both handshakes need the other end at the same time.
  std::atomic<int> connected{0};
  std::thread connecting([&] { connected = client.Create("127.0.0.1", ListenerPort(listener), kBlock); });
  const int accepted = server.Create(&listener, kBlock);
  connecting.join();
  listener.Destroy();
  if (accepted != 1 || connected != 1) {
    state.SkipWithError("cannot connect a stream pair");
    return;
  }
  std::vector<char> out(kBlock, 'x');
  std::vector<char> in(kBlock);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop && client.SendData(out.data()) == 1) {
    }
  });
  for (auto _ : state) {
    if (server.ReceiveData(in.data()) == 0) {
      state.SkipWithError("receive failed");
      break;
    }
  }
  stop = true;
  server.Destroy();  // ends a send that waits for room
  sender.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBlock));
}

void BM_PlainKSocketBlocks(benchmark::State& state) { Blocks(state, false); }
void BM_TlsKSocketBlocks(benchmark::State& state) { Blocks(state, true); }
BENCHMARK(BM_PlainKSocketBlocks)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_TlsKSocketBlocks)->UseRealTime()->MinTime(0.5);

// --- 100-byte texts ---------------------------------------------------------

constexpr int kTextBytes = 100;

struct CountingNode : wirekit::CNetTextNode {
  explicit CountingNode(AwaitedCount* counter) : CNetTextNode(&OnText, counter) {}
  static void OnText(wirekit::CString text, void* p) {
    if (text.GetLength() == kTextBytes) {
      static_cast<AwaitedCount*>(p)->Add(1);
    }
  }
};

void Texts(benchmark::State& state, bool tls) {
  const TlsSettings serverTls = wirekit::test::ServerTls();
  AwaitedCount received;
  ListenerThread server([&] { return std::make_unique<CountingNode>(&received); }, tls ? &serverTls : nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0};
  std::thread sender([&] {
    wirekit::CNetTextNode client;
    if ((tls && !client.SetTls(wirekit::test::ClientTls())) || !client.Create("127.0.0.1", server.Port())) {
      failed = 1;
      return;
    }
    const wirekit::CString text(std::string(kTextBytes, 'm'));
    while (!stop.load(std::memory_order_relaxed)) {
      if (!client.SendText(text)) {
        failed = 1;
        return;
      }
    }
  });
  std::string failure = MeasureSteady(state, received, server.Cpu());
  stop = true;
  sender.join();
  if (failed.load() != 0) {
    failure = "the sending node could not connect or send; " + failure;
  }
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
  }
}

void BM_PlainTextMessages(benchmark::State& state) { Texts(state, false); }
void BM_TlsTextMessages(benchmark::State& state) { Texts(state, true); }
BENCHMARK(BM_PlainTextMessages)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TlsTextMessages)->UseRealTime()->Unit(benchmark::kMillisecond);

// --- handshakes per second ----------------------------------------------------

constexpr int kClients = 4;
constexpr int kHandshakesPerIteration = 400;

// One full handshake against 127.0.0.1:port, the server checked as a
// client does, then close_notify and the wait for the server's close.
bool OneHandshake(SSL_CTX* context, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = wirekit::bench::Loopback(port);
  // Without Nagle's algorithm: the close_notify right behind the client's
  // last flight would otherwise wait for the server's delayed
  // acknowledgement, and every handshake would cost 40 ms of nothing.
  if (fd >= 0) {
    wirekit::bench::SetNoDelay(fd, 1);
  }
  bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  SSL* ssl = ok ? SSL_new(context) : nullptr;
  if (ssl != nullptr) {
    SSL_set_fd(ssl, fd);
    SSL_set1_host(ssl, "localhost");
    SSL_set_tlsext_host_name(ssl, "localhost");
    ok = SSL_connect(ssl) == 1;
    if (ok) {
      SSL_shutdown(ssl);
      char byte = 0;
      while (SSL_read(ssl, &byte, 1) > 0) {
      }
    }
    SSL_free(ssl);
  }
  if (fd >= 0) {
    ::close(fd);
  }
  return ok;
}

struct ClientContext {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  ClientContext() {
    SSL_CTX_load_verify_locations(context, wirekit::test::TestTlsFiles().ca.c_str(), nullptr);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  }
  ~ClientContext() { SSL_CTX_free(context); }
};

// Every iteration is kHandshakesPerIteration handshakes, shared among the
// client threads. `serverCpu` tells the server's processor seconds so far;
// its cost per handshake is a counter, which a loaded machine disturbs less
// than the rate.
void DriveHandshakes(benchmark::State& state, int port, const std::function<double()>& serverCpu) {
  const double cpuStart = serverCpu();
  ClientContext client;
  std::int64_t done = 0;
  for (auto _ : state) {
    std::atomic<int> left{kHandshakesPerIteration};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kClients; ++t) {
      threads.emplace_back([&] {
        while (left.fetch_sub(1) > 0) {
          if (!OneHandshake(client.context, port)) {
            failures.fetch_add(1);
          }
        }
      });
    }
    for (std::thread& t : threads) {
      t.join();
    }
    if (failures.load() != 0) {
      state.SkipWithError("a handshake failed");
      return;
    }
    done += kHandshakesPerIteration;
  }
  state.SetItemsProcessed(done);
  if (done > 0) {
    state.counters["server_cpu_us_per_handshake"] = (serverCpu() - cpuStart) * 1e6 / static_cast<double>(done);
  }
}

// Processor seconds a child process has used so far (user and system).
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The fields after the command's name in parentheses; utime and stime
  // are the 12th and 13th of them.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i >= 12) {
      ticks += std::stod(field);
    }
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// An accepted node that takes no text: the peer only shakes hands and
// closes, and the node closes its socket with it.
struct ClosingNode : wirekit::CNetTextNode {
  ClosingNode() : CNetTextNode(nullptr, nullptr) {}
};

void BM_TlsListenerHandshakes(benchmark::State& state) {
  const TlsSettings tls = wirekit::test::ServerTls();
  ListenerThread server([] { return std::make_unique<ClosingNode>(); }, &tls);
  const wirekit::bench::ThreadCpuClock cpu = server.Cpu();
  DriveHandshakes(state, server.Port(), [&] { return cpu.Seconds(); });
}
BENCHMARK(BM_TlsListenerHandshakes)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_OpensslServerHandshakes(benchmark::State& state) {
  const wirekit::test::TlsFiles& f = wirekit::test::TestTlsFiles();
  const int port = FreePort();
  const std::string accept = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> args = {"openssl", "s_server", "-www", "-quiet", "-num_tickets", "0", "-accept", accept,
                                   "-cert", f.server.chain, "-key", f.server.key};
  std::vector<char*> argv;
  for (std::string& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    state.SkipWithError("cannot start openssl s_server");
    return;
  }
  // Ready once a connect is taken.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool ready = false;
  while (!ready && std::chrono::steady_clock::now() < deadline) {
    const int fd = wirekit::bench::RawConnect(port, 0);
    ready = fd >= 0;
    if (fd >= 0) {
      ::close(fd);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (ready) {
    DriveHandshakes(state, port, [pid] { return ProcessCpuSeconds(pid); });
  } else {
    state.SkipWithError("openssl s_server did not listen");
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_OpensslServerHandshakes)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// The TLS figures depend on the cipher code of the OpenSSL the process
// loaded (releases differ by 2x in AES-GCM on the same processor), so the
// report names the one that ran, not the one built against.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::AddCustomContext("tls_library", OpenSSL_version(OPENSSL_VERSION));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
