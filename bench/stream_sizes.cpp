// Throughput against record size for the three stream families, each beside
// raw TCP doing the same work over 127.0.0.1:
//   - CNetStream (record out, 4-byte token back, one record on the wire at a
//     time) beside a raw ping-pong of that shape;
//   - CNetStream2 (the client writes records, the server's worker counts what
//     each receive callback hands it, once per record) beside a raw writer
//     and an epoll reader that receives as much a call as the stream does
//     (256 KiB below 16 KiB records, one record a call from there up), counts
//     once per record and acknowledges promptly once it has emptied the
//     queue, as the stream does;
//   - CKSocketStream (blocking, pieces of at most 4096 bytes each way, every
//     piece of a block but the last sent as followed by more) beside a raw
//     blocking writer and reader making the same calls with the same flags,
//     and beside whole-block send/recv (what the 4096-byte pieces cost).
// Every raw socket gets the TCP_NODELAY setting that the family's own
// connection has, read from its socket before the benchmarks start.
//
// Each iteration moves a fixed volume. In the JSON output the label is the
// family, the counters record_bytes and MBps give the size and megabytes
// (10^6 bytes) per second, nodelay the Nagle setting used.
#include <benchmark/benchmark.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wirekit/ksocket/KSocketListener.h"
#include "wirekit/ksocket/KSocketStream.h"
#include "wirekit/netstream/NetStream.h"
#include "wirekit/netstream2/NetStream2.h"
#include "wirekit/platform/socket/WinSock.h"
#include "bench/support/CountingStream.h"
#include "bench/support/EpollReader.h"
#include "bench/support/LoopbackBench.h"
#include "bench/support/PollUntil.h"

namespace {

using Clock = std::chrono::steady_clock;
using wirekit::BYTE;
using wirekit::UINT;
using wirekit::bench::AwaitedCount;
using wirekit::bench::CountingStream;
using wirekit::bench::OpenPair;
using wirekit::bench::EpollReader;
using wirekit::bench::FreePort;
using wirekit::bench::ListenerPort;
using wirekit::bench::NoDelayOfConnectionTo;
using wirekit::bench::Pieces;
using wirekit::bench::PollUntil;
using wirekit::bench::RawConnection;
using wirekit::bench::EventStreamShape;
using wirekit::bench::ReaderShape;
using wirekit::bench::ReceiveBlock;
using wirekit::bench::SendBlock;

constexpr std::int64_t kSizes[] = {64, 256, 1024, 4096, 16 << 10, 64 << 10, 256 << 10, 1 << 20, 4 << 20, 8 << 20};
constexpr int kToken = 4;
constexpr std::int64_t kPingPongVolume = 256 << 10;  // bytes per iteration, one record in flight
constexpr std::int64_t kStreamVolume = 4 << 20;      // bytes per iteration, streaming
constexpr std::int64_t kMinRecords = 4;
// The steady shape, shared by the steady stream and its hand-off baseline:
// at most this many records unanswered, at least this many an iteration.
constexpr int kSteadyAhead = 2;
constexpr std::int64_t kSteadyMinRecords = 32;
constexpr auto kPatience = std::chrono::seconds(30);  // a lost record fails, it does not hang

int g_noDelayNetStream = 0;
int g_noDelayNetStream2 = 0;
int g_noDelayKSocket = 0;

std::int64_t RecordsPerIteration(std::int64_t size, std::int64_t volume, std::int64_t least = kMinRecords) {
  return std::max(least, volume / size);
}

void Report(benchmark::State& state, const char* family, std::int64_t size, std::int64_t records, int noDelay) {
  const std::int64_t bytes = static_cast<std::int64_t>(state.iterations()) * records * size;
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * records);
  state.SetLabel(family);
  state.counters["record_bytes"] = static_cast<double>(size);
  state.counters["MBps"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
  state.counters["nodelay"] = noDelay;
}

// --- CNetStream and the raw ping-pong -----------------------------------------

// A connected pair of handles; the client sends.
bool OpenNetStreams(wirekit::CNetStream& server, wirekit::CNetStream& client, int size, int* port) {
  using wirekit::NetStreamState;
  for (int attempt = 0; attempt < 5; ++attempt) {
    *port = FreePort();
    server.CreateServer(*port, size, 0, 0);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    while (server.GetState() == NetStreamState::kStarting && Clock::now() < deadline) {
      std::this_thread::yield();
    }
    if (server.GetState() != NetStreamState::kListening) {
      continue;
    }
    client.CreateClient("127.0.0.1", *port, size, 1);
    while (server.GetState() != NetStreamState::kConnected && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (server.GetState() == NetStreamState::kConnected) {
      return true;
    }
  }
  return false;
}

bool ReceiveRecord(wirekit::CNetStream& stream, std::vector<char>& buffer) {
  return PollUntil([&] { return stream.Receive(buffer.data(), static_cast<int>(buffer.size())) != 0; }, kPatience);
}

void BM_SizeNetStream(benchmark::State& state) {
  const std::int64_t size = state.range(0);
  const std::int64_t records = RecordsPerIteration(size, kPingPongVolume);
  wirekit::CNetStream server;
  wirekit::CNetStream client;
  int port = 0;
  if (!OpenNetStreams(server, client, static_cast<int>(size), &port)) {
    state.SkipWithError("no stream");
    return;
  }
  std::vector<char> record(static_cast<std::size_t>(size), 'r');
  std::vector<char> got(static_cast<std::size_t>(size));
  for (auto _ : state) {
    // Queued all at once: the wire still carries one record per token, and
    // the worker never waits for the application.
    for (std::int64_t i = 0; i < records; ++i) {
      if (client.Send(record.data(), static_cast<int>(size)) != 1) {
        state.SkipWithError("send refused");
        return;
      }
    }
    for (std::int64_t i = 0; i < records; ++i) {
      if (!ReceiveRecord(server, got)) {
        state.SkipWithError("record lost");
        return;
      }
    }
  }
  Report(state, "netstream", size, records, g_noDelayNetStream);
}

// A receiving application on its own thread, as the raw ping-pong's far end
// is: it takes each record as it comes and counts it.
class RecordDrain {
 public:
  RecordDrain(wirekit::CNetStream& stream, std::size_t size) : m_thread([this, &stream, size] { Run(stream, size); }) {}
  ~RecordDrain() {
    m_stop = true;
    m_thread.join();
  }
  std::int64_t Received() const { return m_received.load(std::memory_order_acquire); }

 private:
  void Run(wirekit::CNetStream& stream, std::size_t size) {
    std::vector<char> got(size);
    while (!m_stop.load(std::memory_order_relaxed)) {
      if (stream.Receive(got.data(), static_cast<int>(size)) != 0) {
        m_received.fetch_add(1, std::memory_order_release);
      } else {
        std::this_thread::yield();
      }
    }
  }

  std::atomic<bool> m_stop{false};
  std::atomic<std::int64_t> m_received{0};
  std::thread m_thread;
};

// The iterations of the steady shape, one loop for the stream and its
// hand-off baseline (the baseline is fair only while both run the same
// one): before each send, wait until fewer than kSteadyAhead records are
// unanswered; after an iteration's last, wait until every record sent has
// been taken. False, with the benchmark stopped on an error, when a wait or
// a send fails.
template <class Unanswered, class Send, class Received>
bool RunSteady(benchmark::State& state, std::int64_t records, Unanswered unanswered, Send send, Received received) {
  std::int64_t sent = 0;
  for (auto _ : state) {
    for (std::int64_t i = 0; i < records; ++i) {
      if (!PollUntil([&] { return unanswered() < kSteadyAhead; }, kPatience)) {
        state.SkipWithError("no token came back");
        return false;
      }
      if (!send()) {
        state.SkipWithError("send refused");
        return false;
      }
      ++sent;
    }
    if (!PollUntil([&] { return received() >= sent; }, kPatience)) {
      state.SkipWithError("record lost");
      return false;
    }
  }
  return true;
}

// A steady stream: the sender keeps at most kSteadyAhead records unanswered (one
// on the wire, one waiting for the next token), the receiver takes them on
// its own thread, and an iteration ends once its last record is taken. The
// burst shape above empties the queue every few records, so each burst
// pays its first record's copy in and its last record's copy out in line
// with the wire; here those copies overlap the records on either side.
void BM_SizeNetStreamSteady(benchmark::State& state) {
  const std::int64_t size = state.range(0);
  const std::int64_t records = RecordsPerIteration(size, kPingPongVolume, kSteadyMinRecords);
  wirekit::CNetStream server;
  wirekit::CNetStream client;
  int port = 0;
  if (!OpenNetStreams(server, client, static_cast<int>(size), &port)) {
    state.SkipWithError("no stream");
    return;
  }
  const std::vector<char> record(static_cast<std::size_t>(size), 'r');
  RecordDrain drain(server, static_cast<std::size_t>(size));
  if (!RunSteady(
          state, records, [&] { return client.GetUnansweredCount(); },
          [&] { return client.Send(record.data(), static_cast<int>(size)) == 1; }, [&] { return drain.Received(); })) {
    return;
  }
  Report(state, "netstream-steady", size, records, g_noDelayNetStream);
}

void BM_SizeRawPingPong(benchmark::State& state) {
  const std::int64_t size = state.range(0);
  const std::int64_t records = RecordsPerIteration(size, kPingPongVolume);
  RawConnection raw;
  if (!raw.Open(g_noDelayNetStream)) {
    state.SkipWithError("no loopback connection");
    return;
  }
  const auto bytes = static_cast<std::size_t>(size);
  std::thread far([&raw, bytes] {
    std::vector<char> record(bytes);
    char token[kToken] = {};
    while (ReceiveBlock(raw.farFd, record.data(), bytes, bytes) && SendBlock(raw.farFd, token, kToken, {kToken})) {
    }
  });
  std::vector<char> record(bytes, 'r');
  char token[kToken];
  for (auto _ : state) {
    bool ok = true;
    for (std::int64_t i = 0; i < records && ok; ++i) {
      ok = SendBlock(raw.nearFd, record.data(), bytes, {bytes}) && ReceiveBlock(raw.nearFd, token, kToken, kToken);
    }
    if (!ok) {
      state.SkipWithError("connection lost");
      break;
    }
  }
  raw.Shutdown();
  far.join();
  Report(state, "raw-pingpong", size, records, g_noDelayNetStream);
}

// --- The raw ping-pong with the record stream's hand-offs ----------------------

// Record blocks passed between two threads in order. Pop waits for one and
// gives null once the queue is closed and empty; TryPop never waits.
class BlockQueue {
 public:
  void Push(char* block) {
    {
      std::lock_guard lock(m_mutex);
      m_blocks.push_back(block);
    }
    m_ready.notify_one();
  }
  char* Pop() {
    std::unique_lock lock(m_mutex);
    m_ready.wait(lock, [this] { return m_closed || !m_blocks.empty(); });
    return TakeFront();
  }
  char* TryPop() {
    std::lock_guard lock(m_mutex);
    return TakeFront();
  }
  void Close() {
    {
      std::lock_guard lock(m_mutex);
      m_closed = true;
    }
    m_ready.notify_all();
  }

 private:
  char* TakeFront() {
    if (m_blocks.empty()) {
      return nullptr;
    }
    char* block = m_blocks.front();
    m_blocks.pop_front();
    return block;
  }

  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::deque<char*> m_blocks;
  bool m_closed = false;
};

// The raw ping-pong doing what a record stream's contract asks besides the
// wire: the application's record is copied into a queued block that a
// sending thread puts on the wire, a receiving thread reads each record into
// a block of its own and answers it, and the receiving application copies
// each block out on its own thread. Every record's bytes thus go from the
// application's thread to the sender's, over the connection, and to the
// receiving application's thread, as in BM_SizeNetStreamSteady (same
// window of kSteadyAhead records, same polling ends); the plain ping-pong's bytes
// go from one thread to one other. The difference between the two baselines
// is what those hand-offs cost on this machine.
class HandOffPingPong {
 public:
  HandOffPingPong(const RawConnection& raw, std::size_t size) : m_raw(raw), m_size(size) {
    for (int i = 0; i <= kSteadyAhead; ++i) {
      m_blocks.emplace_back(size);
      m_sendFree.Push(m_blocks.back().data());
      m_blocks.emplace_back(size);
      m_receiveFree.Push(m_blocks.back().data());
    }
    m_sender = std::thread([this, fd = raw.nearFd] { RunSender(fd); });
    m_receiver = std::thread([this, fd = raw.farFd] { RunReceiver(fd); });
    m_drain = std::thread([this] { RunDrain(); });
  }
  HandOffPingPong(const HandOffPingPong&) = delete;
  HandOffPingPong& operator=(const HandOffPingPong&) = delete;
  // Shuts the connection down first: that ends a sender or receiver blocked
  // on it.
  ~HandOffPingPong() {
    m_raw.Shutdown();
    m_toSend.Close();
    m_receiveFree.Close();
    m_sender.join();
    m_receiver.join();
    m_stop = true;
    m_drain.join();
  }

  int Unanswered() const { return m_unanswered.load(std::memory_order_acquire); }
  std::int64_t Received() const { return m_received.load(std::memory_order_acquire); }
  // The application's send: a copy into a free block, queued for the sender.
  void Send(const char* record) {
    char* block = m_sendFree.Pop();
    std::memcpy(block, record, m_size);
    m_unanswered.fetch_add(1, std::memory_order_acq_rel);
    m_toSend.Push(block);
  }

 private:
  void RunSender(int fd) {
    char token[kToken];
    while (char* block = m_toSend.Pop()) {
      const bool ok = SendBlock(fd, block, m_size, {m_size}) && ReceiveBlock(fd, token, kToken, kToken);
      m_sendFree.Push(block);
      if (!ok) {
        return;
      }
      m_unanswered.fetch_sub(1, std::memory_order_acq_rel);
    }
  }
  void RunReceiver(int fd) {
    static constexpr char kZeroToken[kToken] = {};
    while (char* block = m_receiveFree.Pop()) {
      if (!ReceiveBlock(fd, block, m_size, m_size)) {
        return;
      }
      m_receivedBlocks.Push(block);
      if (!SendBlock(fd, kZeroToken, kToken, {kToken})) {
        return;
      }
    }
  }
  // Polls as the stream benchmark's RecordDrain does.
  void RunDrain() {
    std::vector<char> got(m_size);
    while (!m_stop.load(std::memory_order_relaxed)) {
      if (char* block = m_receivedBlocks.TryPop()) {
        std::memcpy(got.data(), block, m_size);
        m_receiveFree.Push(block);
        m_received.fetch_add(1, std::memory_order_release);
      } else {
        std::this_thread::yield();
      }
    }
  }

  const RawConnection& m_raw;
  const std::size_t m_size;
  std::vector<std::vector<char>> m_blocks;
  BlockQueue m_sendFree;
  BlockQueue m_toSend;
  BlockQueue m_receiveFree;
  BlockQueue m_receivedBlocks;
  std::atomic<int> m_unanswered{0};
  std::atomic<std::int64_t> m_received{0};
  std::atomic<bool> m_stop{false};
  std::thread m_sender;
  std::thread m_receiver;
  std::thread m_drain;
};

void BM_SizeRawHandOff(benchmark::State& state) {
  const std::int64_t size = state.range(0);
  const std::int64_t records = RecordsPerIteration(size, kPingPongVolume, kSteadyMinRecords);
  RawConnection raw;
  if (!raw.Open(g_noDelayNetStream)) {
    state.SkipWithError("no loopback connection");
    return;
  }
  const std::vector<char> record(static_cast<std::size_t>(size), 'r');
  HandOffPingPong pingPong(raw, static_cast<std::size_t>(size));
  const auto send = [&] {
    pingPong.Send(record.data());
    return true;
  };
  if (!RunSteady(
          state, records, [&] { return pingPong.Unanswered(); }, send, [&] { return pingPong.Received(); })) {
    return;
  }
  Report(state, "raw-handoff", size, records, g_noDelayNetStream);
}

// --- CNetStream2 and the raw epoll reader ----------------------------------------

void BM_SizeNetStream2(benchmark::State& state) {
  const std::int64_t size = state.range(0);
  const std::int64_t records = RecordsPerIteration(size, kStreamVolume);
  CountingStream server;
  CountingStream client;
  int port = 0;
  if (!OpenPair(server, client, static_cast<wirekit::DWORD>(size), &port)) {
    state.SkipWithError("no connection");
    return;
  }
  const std::vector<char> record(static_cast<std::size_t>(size), 'r');
  std::uint64_t expected = 0;
  for (auto _ : state) {
    for (std::int64_t i = 0; i < records; ++i) {
      if (client.Send(record.data()) != 1) {
        state.SkipWithError("send failed");
        return;
      }
    }
    expected += static_cast<std::uint64_t>(records * size);
    if (!server.counter.WaitFor(expected)) {
      state.SkipWithError("bytes lost");
      return;
    }
  }
  Report(state, "netstream2", size, records, g_noDelayNetStream2);
}

void BM_SizeRawEpollStream(benchmark::State& state) {
  const std::int64_t size = state.range(0);
  const std::int64_t records = RecordsPerIteration(size, kStreamVolume);
  RawConnection raw;
  if (!raw.Open(g_noDelayNetStream2)) {
    state.SkipWithError("no loopback connection");
    return;
  }
  const int stopFd = ::eventfd(0, EFD_CLOEXEC);
  AwaitedCount counter;
  const auto bytes = static_cast<std::size_t>(size);
  const ReaderShape shape = EventStreamShape(bytes);
  std::thread reader(EpollReader, raw.farFd, stopFd, shape, std::ref(counter));
  std::vector<char> record(bytes, 'r');
  std::uint64_t expected = 0;
  for (auto _ : state) {
    bool ok = true;
    for (std::int64_t i = 0; i < records && ok; ++i) {
      ok = SendBlock(raw.nearFd, record.data(), bytes, {bytes});
    }
    expected += static_cast<std::uint64_t>(records * size);
    if (!ok || !counter.WaitFor(expected)) {
      state.SkipWithError("bytes lost");
      break;
    }
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t w = ::write(stopFd, &one, sizeof one);
  reader.join();
  ::close(stopFd);
  Report(state, "raw-stream-epoll", size, records, g_noDelayNetStream2);
}

// --- CKSocketStream and the raw blocking pair --------------------------------------

constexpr std::size_t kPiece = 4096;

struct KSocketPair {
  wirekit::CKSocketListener listener;
  wirekit::CKSocketStream client;
  wirekit::CKSocketStream server;
  int port = 0;

  bool Connect(wirekit::DWORD blockSize) {
    if (listener.Create(0, nullptr) != 1) {
      return false;
    }
    port = ListenerPort(listener);
    return client.Create("127.0.0.1", port, blockSize) == 1 && server.Create(&listener, blockSize) == 1;
  }
};

void BM_SizeKSocketStream(benchmark::State& state) {
  const std::int64_t size = state.range(0);
  const std::int64_t records = RecordsPerIteration(size, kStreamVolume);
  KSocketPair pair;
  if (!pair.Connect(static_cast<wirekit::DWORD>(size))) {
    state.SkipWithError("cannot connect a stream pair");
    return;
  }
  pair.listener.Destroy();
  std::vector<char> out(static_cast<std::size_t>(size), 'x');
  std::vector<char> in(static_cast<std::size_t>(size));
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop.load(std::memory_order_relaxed) && pair.client.SendData(out.data()) == 1) {
    }
  });
  for (auto _ : state) {
    bool ok = true;
    for (std::int64_t i = 0; i < records && ok; ++i) {
      ok = pair.server.ReceiveData(in.data()) == 1;
    }
    if (!ok) {
      state.SkipWithError("receive failed");
      break;
    }
  }
  stop = true;
  pair.server.Destroy();  // ends a send that waits for room
  sender.join();
  Report(state, "ksocket", size, records, g_noDelayKSocket);
}

// A raw blocking writer and reader of whole blocks: each block in `out`
// pieces, each received in pieces of at most `in` bytes.
void RawBlocks(benchmark::State& state, Pieces out, std::size_t in, const char* family) {
  const std::int64_t size = state.range(0);
  const std::int64_t records = RecordsPerIteration(size, kStreamVolume);
  RawConnection raw;
  if (!raw.Open(g_noDelayKSocket)) {
    state.SkipWithError("no loopback connection");
    return;
  }
  const auto bytes = static_cast<std::size_t>(size);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    const std::vector<char> block(bytes, 'x');
    while (!stop.load(std::memory_order_relaxed) && SendBlock(raw.nearFd, block.data(), bytes, out)) {
    }
  });
  std::vector<char> block(bytes);
  for (auto _ : state) {
    bool ok = true;
    for (std::int64_t i = 0; i < records && ok; ++i) {
      ok = ReceiveBlock(raw.farFd, block.data(), bytes, in);
    }
    if (!ok) {
      state.SkipWithError("receive failed");
      break;
    }
  }
  stop = true;
  raw.Shutdown();  // ends a send that waits for room
  sender.join();
  Report(state, family, size, records, g_noDelayKSocket);
}

// The same calls as the stream: 4096-byte pieces, more-follows on all but
// the last piece of a block.
void BM_SizeRawBlockStream(benchmark::State& state) {
  RawBlocks(state, {kPiece, true}, kPiece, "raw-stream-blocking");
}

// One send and one receive call per block (as far as the system takes it).
void BM_SizeRawWholeBlocks(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  RawBlocks(state, {bytes, false}, bytes, "raw-stream-whole-blocks");
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (const std::int64_t size : kSizes) {
    b->Arg(size);
  }
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_SizeNetStream)->Apply(Sizes);
BENCHMARK(BM_SizeNetStreamSteady)->Apply(Sizes);
BENCHMARK(BM_SizeRawPingPong)->Apply(Sizes);
BENCHMARK(BM_SizeRawHandOff)->Apply(Sizes);
BENCHMARK(BM_SizeNetStream2)->Apply(Sizes);
BENCHMARK(BM_SizeRawEpollStream)->Apply(Sizes);
BENCHMARK(BM_SizeKSocketStream)->Apply(Sizes);
BENCHMARK(BM_SizeRawBlockStream)->Apply(Sizes);
BENCHMARK(BM_SizeRawWholeBlocks)->Apply(Sizes);

// Reads the Nagle setting of one connection of each family, for the raw
// sockets to copy. 0 (the system default) when it cannot be read.
void ProbeNoDelay() {
  auto known = [](int value, const char* family) {
    if (value < 0) {
      std::fprintf(stderr, "stream_sizes: no socket of %s found; raw TCP keeps Nagle on\n", family);
      return 0;
    }
    return value;
  };
  int port = 0;
  {
    wirekit::CNetStream server;
    wirekit::CNetStream client;
    const bool open = OpenNetStreams(server, client, 64, &port);
    g_noDelayNetStream = known(open ? NoDelayOfConnectionTo(port) : -1, "CNetStream");
  }
  {
    CountingStream server;
    CountingStream client;
    const bool open = OpenPair(server, client, 64, &port);
    g_noDelayNetStream2 = known(open ? NoDelayOfConnectionTo(port) : -1, "CNetStream2");
  }
  {
    KSocketPair pair;
    const bool open = pair.Connect(64);
    g_noDelayKSocket = known(open ? NoDelayOfConnectionTo(pair.port) : -1, "CKSocketStream");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  ProbeNoDelay();
  benchmark::AddCustomContext("nodelay_netstream", std::to_string(g_noDelayNetStream));
  benchmark::AddCustomContext("nodelay_netstream2", std::to_string(g_noDelayNetStream2));
  benchmark::AddCustomContext("nodelay_ksocket", std::to_string(g_noDelayKSocket));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
