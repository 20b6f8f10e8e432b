// Event sockets against raw POSIX sockets over loopback, in the same run:
//   - 64 KiB units through CSocket Send / Receive, and through send / recv;
//   - 100-byte units read by peek-then-consume in OnReceive (the read-ahead
//     buffer serves both calls), against raw read loops: one that reads
//     64 KiB at a time and one that reads unit by unit.
// Both sides keep Nagle's algorithm (the default), as the services do.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>

#include "wirekit/platform/kernel/Thread.h"
#include "wirekit/platform/socket/AsyncSocket.h"

namespace {

using namespace wirekit;

constexpr int kBigUnit = 64 * 1024;
constexpr int kSmallUnit = 100;
constexpr int kSmallPerIteration = 655;  // about 64 KiB of small units
constexpr int kSmallBatch = kSmallUnit * kSmallPerIteration;

// The calling thread's processor time, user and system, in microseconds:
// shows which side of the kernel boundary a receiver spends its time on.
struct ThreadTimes {
  double user = 0;
  double system = 0;
};

ThreadTimes ThreadTimesNow() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  const auto micros = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return {micros(usage.ru_utime), micros(usage.ru_stime)};
}

// Reports the receiving thread's user and system time per iteration.
class ReceiverTimes {
 public:
  ReceiverTimes() : m_start(ThreadTimesNow()) {}
  void Report(benchmark::State& state) const {
    const ThreadTimes end = ThreadTimesNow();
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["rx_user_us"] = (end.user - m_start.user) / iterations;
    state.counters["rx_sys_us"] = (end.system - m_start.system) / iterations;
  }

 private:
  ThreadTimes m_start;
};

int RawListener(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 4);
  socklen_t length = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  *port = ntohs(addr.sin_port);
  return fd;
}

int RawConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  return fd;
}

bool RawSendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A raw sender that writes `chunk` again and again until the receiver
// goes away.
class RawSender {
 public:
  RawSender(int port, std::string chunk) : m_chunk(std::move(chunk)) {
    m_fd = RawConnect(port);
    m_thread = std::thread([this] {
      while (RawSendAll(m_fd, m_chunk.data(), m_chunk.size())) {
      }
    });
  }
  RawSender(const RawSender&) = delete;
  RawSender& operator=(const RawSender&) = delete;
  // Call after the receiving end has been closed.
  ~RawSender() {
    m_thread.join();
    ::close(m_fd);
  }

 private:
  std::string m_chunk;
  int m_fd = -1;
  std::thread m_thread;
};

void BM_RawStream64KiB(benchmark::State& state) {
  int port = 0;
  const int listening = RawListener(&port);
  auto sender = std::make_unique<RawSender>(port, std::string(kBigUnit, 'r'));
  const int fd = ::accept(listening, nullptr, nullptr);
  std::string unit(kBigUnit, '\0');
  for (auto _ : state) {
    int got = 0;
    while (got < kBigUnit) {
      const ssize_t n = ::recv(fd, unit.data() + got, static_cast<std::size_t>(kBigUnit - got), 0);
      if (n <= 0) {
        state.SkipWithError("raw receive failed");
        break;
      }
      got += static_cast<int>(n);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBigUnit);
  ::close(fd);
  sender.reset();
  ::close(listening);
}
BENCHMARK(BM_RawStream64KiB)->UseRealTime();

void BM_CSocketStream64KiB(benchmark::State& state) {
  CSocket listener;
  listener.Create(0, SOCK_STREAM, FD_ALL_EVENTS, "127.0.0.1");
  listener.Listen();
  CString address;
  UINT port = 0;
  listener.GetSockName(address, port);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    CSocket socket;
    socket.Create();
    if (!socket.Connect("127.0.0.1", port)) {
      return;
    }
    const std::string unit(kBigUnit, 'c');
    while (!stop.load(std::memory_order_relaxed) && socket.Send(unit.data(), kBigUnit) == kBigUnit) {
    }
  });
  auto receiver = std::make_unique<CSocket>();
  listener.Accept(*receiver);
  std::string unit(kBigUnit, '\0');
  for (auto _ : state) {
    int got = 0;
    while (got < kBigUnit) {
      const int n = receiver->Receive(unit.data() + got, kBigUnit - got);
      if (n <= 0) {
        state.SkipWithError("CSocket receive failed");
        break;
      }
      got += n;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBigUnit);
  stop = true;
  receiver.reset();  // the sender's Send fails once the connection is gone
  sender.join();
}
BENCHMARK(BM_CSocketStream64KiB)->UseRealTime();

std::string SmallUnits() {
  std::string batch(kSmallBatch, 'u');
  for (int i = kSmallUnit - 1; i < kSmallBatch; i += kSmallUnit) {
    batch[static_cast<std::size_t>(i)] = '\0';
  }
  return batch;
}

void BM_RawReadLoop100B(benchmark::State& state) {
  int port = 0;
  const int listening = RawListener(&port);
  auto sender = std::make_unique<RawSender>(port, SmallUnits());
  const int fd = ::accept(listening, nullptr, nullptr);
  std::string buffer(64 * 1024, '\0');
  long long bytes = 0;  // read but not yet counted as whole iterations
  const ReceiverTimes times;
  for (auto _ : state) {
    while (bytes < kSmallBatch) {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        state.SkipWithError("raw receive failed");
        break;
      }
      bytes += n;
    }
    bytes -= kSmallBatch;
  }
  times.Report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSmallBatch);
  ::close(fd);
  sender.reset();
  ::close(listening);
}
BENCHMARK(BM_RawReadLoop100B)->UseRealTime();

void BM_RawUnitByUnit100B(benchmark::State& state) {
  int port = 0;
  const int listening = RawListener(&port);
  auto sender = std::make_unique<RawSender>(port, SmallUnits());
  const int fd = ::accept(listening, nullptr, nullptr);
  char unit[kSmallUnit];
  for (auto _ : state) {
    for (int i = 0; i < kSmallPerIteration; ++i) {
      if (::recv(fd, unit, kSmallUnit, MSG_WAITALL) != kSmallUnit) {
        state.SkipWithError("raw receive failed");
        break;
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSmallBatch);
  ::close(fd);
  sender.reset();
  ::close(listening);
}
BENCHMARK(BM_RawUnitByUnit100B)->UseRealTime();

// Takes one unit per read notice, peeking first as a framed reader does,
// and ends the loop (WM_QUIT) once the iteration's count is reached.
class UnitReader : public CSocket {
 public:
  int wanted = 0;
  int taken = 0;
  long long all = 0;  // every unit taken, also past `wanted` in the same pass
  bool failed = false;

  void OnReceive(int) override {
    char unit[kSmallUnit];
    if (Receive(unit, kSmallUnit, MSG_PEEK) < kSmallUnit) {
      return;
    }
    if (Receive(unit, kSmallUnit, 0) != kSmallUnit) {
      failed = true;
      PostQuitMessage(0);
      return;
    }
    ++all;
    if (++taken == wanted) {
      PostQuitMessage(0);
    }
  }
  void OnClose(int) override {
    failed = true;
    PostQuitMessage(0);
  }
};

void BM_PeekThenConsume100B(benchmark::State& state) {
  CSocket listener;
  listener.Create(0, SOCK_STREAM, FD_ALL_EVENTS, "127.0.0.1");
  listener.Listen();
  CString address;
  UINT port = 0;
  listener.GetSockName(address, port);
  auto sender = std::make_unique<RawSender>(static_cast<int>(port), SmallUnits());
  auto reader = std::make_unique<UnitReader>();
  listener.Accept(*reader);
  const ReceiverTimes times;
  for (auto _ : state) {
    reader->wanted = kSmallPerIteration;
    reader->taken = 0;
    MSG msg{};
    while (GetMessage(&msg, nullptr, 0, 0)) {
    }
    if (reader->failed) {
      state.SkipWithError("reader failed");
      break;
    }
  }
  times.Report(state);
  // Counted from what the reader took, so that a pass of notices running on
  // past the quit request neither hides work nor inflates the figure.
  state.SetBytesProcessed(reader->all * kSmallUnit);
  reader.reset();
  sender.reset();
}
BENCHMARK(BM_PeekThenConsume100B)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
