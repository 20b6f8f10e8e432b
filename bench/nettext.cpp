// Text messages under load, each beside raw TCP doing the same work:
//   - one connection, 100-byte texts sent without pause by a thread of their
//     own (a steady stream: a batch that ends would end in a delayed-
//     acknowledgement stall on both sides and measure that instead); the
//     node's callback and the raw reader each count once per message;
//   - one listener thread serving 1, 10, 100 and 1000 connections fed by
//     plain sockets, against a raw epoll server on one thread doing the same
//     per-message work: messages per second and the server thread's
//     processor time per message; once with one message per send call, once
//     with clients that send 32 messages per call (the servers then take
//     large reads whatever the timing, and are never held back by them);
//   - 1000 connections × 100 messages on one listener thread, every message
//     checked to come once and in order.
//
// Run the release preset: build/release/bench/bench_nettext
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "wirekit/nettext/NetTextListener.h"
#include "wirekit/nettext/NetTextNode.h"
#include "wirekit/platform/kernel/Thread.h"
#include "wirekit/platform/window/Window.h"
#include "wirekit/platform/socket/WinSock.h"
#include "wirekit/platform/socket/detail/SocketLayer.h"
#include "bench/support/AwaitedCount.h"
#include "bench/support/BurstTail.h"
#include "bench/support/LoopbackBench.h"
#include "bench/support/ManyConnections.h"
#include "bench/support/SteadyRate.h"
#include "bench/support/TextListenerThread.h"
#include "bench/support/ThreadCpu.h"

namespace {

using namespace wirekit;
using wirekit::bench::AwaitedCount;
using wirekit::bench::MeasureSteady;
using wirekit::bench::RaiseDescriptorLimit;
using wirekit::bench::SkipRun;
using wirekit::bench::WaitUntil;
using wirekit::bench::ListenerThread;
using wirekit::bench::ThreadCpuClock;

constexpr int kTextBytes = 100;

// The Nagle setting of a node's socket, read before the benchmarks run; the
// raw sockets copy it.
int g_noDelay = 0;



// --- The per-message work of every receiver -------------------------------

// The texts of the scaling benchmarks: the sender's connection number and a
// sequence number in fixed-width digits, padded to kTextBytes.
constexpr int kClientDigits = 8;
constexpr int kSeqDigits = 12;

void StampText(char* text, long client, std::uint64_t seq) {
  std::snprintf(text, kClientDigits + 1, "%0*ld", kClientDigits, client);
  text[kClientDigits] = ' ';
  for (int i = kClientDigits + kSeqDigits; i > kClientDigits; --i, seq /= 10) {
    text[i] = static_cast<char>('0' + seq % 10);
  }
}

std::uint64_t Digits(const char* text, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) {
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  return value;
}

// What a receiver does with each text of one connection: checks that it is
// the next one of the same sender, then counts it. The node's callback and
// the raw server call the same function.
struct SequenceCheck {
  AwaitedCount* delivered = nullptr;
  std::atomic<long>* faults = nullptr;
  std::uint64_t client = ~std::uint64_t{0};
  std::uint64_t next = 0;

  void Take(const char* text, std::size_t length) {
    const std::uint64_t from = Digits(text, kClientDigits);
    const std::uint64_t seq = Digits(text + kClientDigits + 1, kSeqDigits);
    if (length != kTextBytes || (next != 0 && (seq != next || from != client))) {
      faults->fetch_add(1, std::memory_order_relaxed);
    }
    client = from;
    next = seq + 1;
    delivered->Add(1);
  }
};

// Zero-terminated messages out of the chunks a raw reader receives: whole
// messages are handed on where they lie, a tail waits in a buffer of the
// node's window for the rest.
class MessageSplitter {
 public:
  // Hands every complete message of `data` to take(text, length). False
  // when 2048 bytes came without a zero (the connection is out of step).
  template <class Take>
  bool Feed(const char* data, std::size_t size, Take&& take) {
    const char* end = data + size;
    if (m_tail > 0) {
      const char* zero = static_cast<const char*>(std::memchr(data, 0, size));
      const std::size_t part = zero != nullptr ? static_cast<std::size_t>(zero - data) : size;
      if (m_tail + part >= sizeof m_buffer) {
        return false;
      }
      std::memcpy(m_buffer + m_tail, data, part);
      m_tail += part;
      if (zero == nullptr) {
        return true;
      }
      take(m_buffer, m_tail);
      m_tail = 0;
      data = zero + 1;
    }
    while (data < end) {
      const char* zero = static_cast<const char*>(std::memchr(data, 0, static_cast<std::size_t>(end - data)));
      if (zero == nullptr) {
        break;
      }
      take(data, static_cast<std::size_t>(zero - data));
      data = zero + 1;
    }
    const auto rest = static_cast<std::size_t>(end - data);
    if (rest >= sizeof m_buffer) {
      return false;
    }
    std::memcpy(m_buffer, data, rest);
    m_tail = rest;
    return true;
  }

 private:
  char m_buffer[CNetTextNode::kWindow];
  std::size_t m_tail = 0;
};

// --- One connection: CNetTextNode against raw TCP -----------------------

struct CountingNode : CNetTextNode {
  explicit CountingNode(AwaitedCount* counter) : CNetTextNode(&OnText, counter) {}
  static void OnText(CString text, void* p) {
    if (text.GetLength() == kTextBytes) {
      static_cast<AwaitedCount*>(p)->Add(1);
    }
  }
};

void BM_TextNodeMessages(benchmark::State& state) {
  AwaitedCount received;
  ListenerThread server([&] { return std::make_unique<CountingNode>(&received); });
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0};
  // The node that sends belongs to the thread that sends.
  std::thread sender([&] {
    CNetTextNode client;
    if (!client.Create("127.0.0.1", server.Port())) {
      failed = 1;
      return;
    }
    const CString text(std::string(kTextBytes, 'm'));
    while (!stop.load(std::memory_order_relaxed)) {
      if (!client.SendText(text)) {
        failed = 1;
        return;
      }
    }
  });
  std::string failure = MeasureSteady(state, received, server.Cpu());
  state.counters["nodelay"] = g_noDelay;
  stop = true;
  sender.join();
  if (failed.load() != 0) {
    failure = "the sending node could not connect or send; " + failure;
  }
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
  }
}

// The same stream sent from a thread that runs its message loop: a window
// of that thread is posted a message whose handler sends kLoopChunk texts
// and posts the next one, as an application that produces its texts in
// the handlers of its loop does. Output of the loop's handlers may wait
// for the rest of the loop's work (see MSG_PUSH_WHEN_IDLE); this shows what
// that costs or buys for a stream that never pauses.
constexpr int kLoopChunk = 100;
constexpr UINT kSendChunk = WM_USER + 1;

struct LoopSender {
  CNetTextNode* node = nullptr;
  const CString* text = nullptr;
  std::atomic<bool>* stop = nullptr;
  std::atomic<int>* failed = nullptr;
};
LoopSender* g_loopSender = nullptr;  // the sending thread's, while it runs

LRESULT LoopSenderProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  if (uMsg != kSendChunk) {
    return DefWindowProc(hWnd, uMsg, wParam, lParam);
  }
  LoopSender& s = *g_loopSender;
  for (int i = 0; i < kLoopChunk; ++i) {
    if (!s.node->SendText(*s.text)) {
      s.failed->store(1);
      return 0;
    }
  }
  if (!s.stop->load(std::memory_order_relaxed)) {
    PostMessage(hWnd, kSendChunk, 0, 0);
  }
  return 0;
}

void BM_TextNodeMessagesFromLoop(benchmark::State& state) {
  AwaitedCount received;
  ListenerThread server([&] { return std::make_unique<CountingNode>(&received); });
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0};
  std::promise<DWORD> started;
  std::thread sender([&] {
    MSG msg{};
    PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
    CNetTextNode client;
    const CString text(std::string(kTextBytes, 'm'));
    LoopSender context{&client, &text, &stop, &failed};
    g_loopSender = &context;
    WNDCLASSEX wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &LoopSenderProc;
    wc.lpszClassName = "BenchLoopSender";
    RegisterClassEx(&wc);  // refused after the first run: the first stays in force
    HWND window = CreateWindowEx(0, "BenchLoopSender", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    if (window == nullptr || !client.Create("127.0.0.1", server.Port())) {
      failed = 1;
    } else {
      PostMessage(window, kSendChunk, 0, 0);
    }
    started.set_value(GetCurrentThreadId());
    while (GetMessage(&msg, nullptr, 0, 0)) {
      DispatchMessage(&msg);
    }
    if (window != nullptr) {
      DestroyWindow(window);
    }
    g_loopSender = nullptr;
  });
  const DWORD senderId = started.get_future().get();
  std::string failure = failed.load() == 0 ? MeasureSteady(state, received, server.Cpu()) : "";
  if (failed.load() != 0 && failure.empty()) {
    SkipRun(state, "the sending node could not connect or send");
  }
  state.counters["nodelay"] = g_noDelay;
  stop = true;
  PostThreadMessage(senderId, WM_QUIT, 0, 0);
  sender.join();
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
  }
}

// A plain socket stream: one send per zero-terminated message; the reader
// takes large chunks and hands on each message (length checked, counted
// once) as the node's callback does.
void BM_RawTcpMessages(benchmark::State& state) {
  bench::RawConnection raw;
  if (!raw.Open(g_noDelay)) {
    SkipRun(state, "no loopback connection");
    return;
  }
  AwaitedCount received;
  std::thread reader([&] {
    MessageSplitter splitter;
    std::vector<char> chunk(64 * 1024);
    const auto take = [&](const char*, std::size_t length) {
      if (length == kTextBytes) {
        received.Add(1);
      }
    };
    for (;;) {
      const ssize_t n = ::recv(raw.farFd, chunk.data(), chunk.size(), 0);
      if (n <= 0 || !splitter.Feed(chunk.data(), static_cast<std::size_t>(n), take)) {
        return;
      }
    }
  });
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    std::string message(kTextBytes, 'm');
    message.push_back('\0');
    while (!stop.load(std::memory_order_relaxed)) {
      if (::send(raw.nearFd, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) {
        return;
      }
    }
    ::shutdown(raw.nearFd, SHUT_WR);  // ends the reader
  });
  const std::string failure = MeasureSteady(state, received, ThreadCpuClock(reader.native_handle()));
  state.counters["nodelay"] = g_noDelay;
  stop = true;
  sender.join();
  raw.Shutdown();
  reader.join();
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
  }
}

// --- One thread serving many connections: listener against raw epoll -------

// Plain client sockets fed by a few threads, each sending to its share of
// the connections in turn, `perSend` messages per send call, until told to
// stop.
class Senders {
 public:
  Senders(const std::vector<int>& fds, int perSend) : m_perSend(static_cast<std::size_t>(perSend)) {
    const std::size_t threads = std::min<std::size_t>(fds.size(), 6);
    for (std::size_t t = 0; t < threads; ++t) {
      std::vector<std::pair<int, long>> share;
      for (std::size_t i = t; i < fds.size(); i += threads) {
        share.emplace_back(fds[i], static_cast<long>(i));
      }
      m_threads.emplace_back([this, share = std::move(share)] { Send(share); });
    }
  }
  Senders(const Senders&) = delete;
  Senders& operator=(const Senders&) = delete;
  ~Senders() { Stop(); }
  void Stop() {
    m_stop = true;
    for (std::thread& thread : m_threads) {
      if (thread.joinable()) {
        thread.join();
      }
    }
  }
  bool Failed() const { return m_failed.load(); }

 private:
  void Send(const std::vector<std::pair<int, long>>& share) {
    constexpr std::size_t kMessage = kTextBytes + 1;
    std::vector<char> texts(m_perSend * kMessage, 'm');
    for (std::size_t i = 1; i <= m_perSend; ++i) {
      texts[i * kMessage - 1] = '\0';
    }
    for (std::uint64_t seq = 0; !m_stop.load(std::memory_order_relaxed); seq += m_perSend) {
      for (const auto& [fd, client] : share) {
        for (std::size_t i = 0; i < m_perSend; ++i) {
          StampText(texts.data() + i * kMessage, client, seq + i);
        }
        if (!bench::SendBlock(fd, texts.data(), texts.size(), {texts.size()})) {
          m_failed = true;
          return;
        }
      }
    }
  }

  const std::size_t m_perSend;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_failed{false};
  std::vector<std::thread> m_threads;
};

// Client sockets, reset on the way out: a run makes up to a thousand
// connections, and closing them in order would leave as many ports waiting
// out TIME_WAIT for the runs after it.
struct Clients {
  std::vector<int> fds;
  ~Clients() {
    const linger reset{1, 0};
    for (const int fd : fds) {
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(fd);
    }
  }
  // "" or why not every connection was made.
  std::string Connect(int port, int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = bench::RawConnect(port, g_noDelay);
      if (fd < 0) {
        return "connect " + std::to_string(i + 1) + " of " + std::to_string(count) + " failed: " + std::strerror(errno);
      }
      fds.push_back(fd);
    }
    return "";
  }
};

// The raw server: one thread, one epoll set over the listening socket and
// every accepted connection, one 64 KiB receive per readiness event, each
// message handed to the same SequenceCheck as the node's callback.
class RawEpollServer {
 public:
  RawEpollServer(AwaitedCount* delivered, std::atomic<long>* faults) : m_delivered(delivered), m_faults(faults) {
    m_listener = bench::RawListen(1024, &m_port);
    m_stopFd = ::eventfd(0, EFD_CLOEXEC);
    m_thread = std::thread([this] { Run(); });
  }
  RawEpollServer(const RawEpollServer&) = delete;
  RawEpollServer& operator=(const RawEpollServer&) = delete;
  ~RawEpollServer() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t w = ::write(m_stopFd, &one, sizeof one);
    m_thread.join();
    ::close(m_stopFd);
    if (m_listener >= 0) {
      ::close(m_listener);
    }
  }
  int Port() const { return m_port; }
  long Accepted() const { return m_accepted.load(); }
  ThreadCpuClock Cpu() { return ThreadCpuClock(m_thread.native_handle()); }

 private:
  struct Connection {
    int fd = -1;
    MessageSplitter splitter;
    SequenceCheck check;
  };

  void Run() {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // the listener
    ::epoll_ctl(ep, EPOLL_CTL_ADD, m_listener, &ev);
    ev.data.ptr = this;  // the stop request
    ::epoll_ctl(ep, EPOLL_CTL_ADD, m_stopFd, &ev);
    std::vector<std::unique_ptr<Connection>> connections;
    std::vector<char> chunk(64 * 1024);
    epoll_event ready[256];
    for (bool stop = false; !stop;) {
      const int n = ::epoll_wait(ep, ready, 256, -1);
      for (int i = 0; i < n; ++i) {
        void* const what = ready[i].data.ptr;
        if (what == this) {
          stop = true;
        } else if (what == nullptr) {
          Accept(ep, connections);
        } else {
          Read(ep, *static_cast<Connection*>(what), chunk);
        }
      }
    }
    for (const std::unique_ptr<Connection>& c : connections) {
      if (c->fd >= 0) {
        ::close(c->fd);
      }
    }
    ::close(ep);
  }

  void Accept(int ep, std::vector<std::unique_ptr<Connection>>& connections) {
    const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      return;
    }
    bench::SetNoDelay(fd, g_noDelay);
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->check.delivered = m_delivered;
    c->check.faults = m_faults;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = c.get();
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    connections.push_back(std::move(c));
    m_accepted.fetch_add(1);
  }

  static void Read(int ep, Connection& c, std::vector<char>& chunk) {
    const ssize_t n = ::recv(c.fd, chunk.data(), chunk.size(), 0);
    const bool ok = n > 0 && c.splitter.Feed(chunk.data(), static_cast<std::size_t>(n),
                                             [&](const char* text, std::size_t length) { c.check.Take(text, length); });
    if (!ok) {
      ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
      ::close(c.fd);
      c.fd = -1;
    }
  }

  AwaitedCount* m_delivered;
  std::atomic<long>* m_faults;
  int m_listener = -1;
  int m_port = 0;
  int m_stopFd = -1;
  std::atomic<long> m_accepted{0};
  std::thread m_thread;
};

class SequenceNode : public CNetTextNode {
 public:
  SequenceNode(AwaitedCount* delivered, std::atomic<long>* faults) : CNetTextNode(&OnText, &m_check) {
    m_check.delivered = delivered;
    m_check.faults = faults;
  }

 private:
  static void OnText(CString text, void* p) {
    static_cast<SequenceCheck*>(p)->Take(text.GetString(), static_cast<std::size_t>(text.GetLength()));
  }
  SequenceCheck m_check;
};

// Starts the server (made by `make(delivered, faults)`), connects
// state.range(0) plain clients to it, keeps them sending `perSend` messages
// per call, and measures the server while it delivers.
template <class Make>
void MeasureServer(benchmark::State& state, int perSend, Make make) {
  const int connections = static_cast<int>(state.range(0));
  if (!RaiseDescriptorLimit(static_cast<rlim_t>(connections) * 3 + 64)) {
    SkipRun(state, "descriptor limit too low for the connections");
    return;
  }
  AwaitedCount delivered;
  std::atomic<long> faults{0};
  auto server = make(&delivered, &faults);
  Clients clients;
  std::string failure = clients.Connect(server->Port(), connections);
  if (failure.empty() && !WaitUntil([&] { return server->Accepted() >= connections; })) {
    failure = "the server accepted " + std::to_string(server->Accepted()) + " of " + std::to_string(connections) +
              " connections in 30 s";
  }
  if (!failure.empty()) {
    SkipRun(state, failure);
    return;
  }
  Senders senders(clients.fds, perSend);
  failure = MeasureSteady(state, delivered, server->Cpu());
  senders.Stop();
  if (senders.Failed()) {
    failure += " a send failed;";
  }
  if (faults.load() != 0) {
    failure += " " + std::to_string(faults.load()) + " messages out of order;";
  }
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
  }
  state.counters["connections"] = connections;
}

// Clients that send many messages per call, so that the servers' own cost
// per message is what sets the pace.
constexpr int kBatchedPerSend = 32;

std::unique_ptr<ListenerThread> MakeListener(AwaitedCount* delivered, std::atomic<long>* faults) {
  return std::make_unique<ListenerThread>([=] { return std::make_unique<SequenceNode>(delivered, faults); });
}

std::unique_ptr<RawEpollServer> MakeRawServer(AwaitedCount* delivered, std::atomic<long>* faults) {
  return std::make_unique<RawEpollServer>(delivered, faults);
}

void BM_TextListenerScale(benchmark::State& state) { MeasureServer(state, 1, MakeListener); }
void BM_RawEpollServerScale(benchmark::State& state) { MeasureServer(state, 1, MakeRawServer); }
void BM_TextListenerScaleBatched(benchmark::State& state) { MeasureServer(state, kBatchedPerSend, MakeListener); }
void BM_RawEpollServerScaleBatched(benchmark::State& state) { MeasureServer(state, kBatchedPerSend, MakeRawServer); }

// --- 1000 connections × 100 messages, each checked ---------------------------

// The receiving end of one connection: every message of its sender must
// come once and in order ("client seq" texts, seq counting from 0).
struct OrderCheck {
  AwaitedCount* delivered = nullptr;
  std::atomic<long>* faults = nullptr;
  long client = -1;
  long next = 0;

  static void OnText(CString text, void* p) {
    auto* self = static_cast<OrderCheck*>(p);
    long client = -1;
    long seq = -1;
    if (std::sscanf(text.GetString(), "%ld %ld", &client, &seq) != 2 || seq != self->next ||
        (self->client >= 0 && client != self->client)) {
      self->faults->fetch_add(1);
    }
    self->client = client;
    self->next = seq + 1;
    self->delivered->Add(1);
  }
};

class CheckedNode : public CNetTextNode {
 public:
  CheckedNode(AwaitedCount* delivered, std::atomic<long>* faults) : CNetTextNode(&OrderCheck::OnText, &m_check) {
    m_check.delivered = delivered;
    m_check.faults = faults;
  }

 private:
  OrderCheck m_check;
};

// One round: a listener thread, `connections` nodes connected to it, each
// sending `perConnection` checked texts. Timed from the first send to the
// last delivery; the timer runs on entry and on return. "" or what failed.
std::string ThousandRound(benchmark::State& state, int connections, int perConnection, long* accepted) {
  state.PauseTiming();
  AwaitedCount delivered;
  std::atomic<long> faults{0};
  auto server = std::make_unique<ListenerThread>([&] { return std::make_unique<CheckedNode>(&delivered, &faults); });
  std::vector<std::unique_ptr<CNetTextNode>> clients;
  std::string failure;
  for (int i = 0; i < connections && failure.empty(); ++i) {
    auto client = std::make_unique<CNetTextNode>();
    if (!client->Create("127.0.0.1", server->Port())) {
      failure = "connect " + std::to_string(i + 1) + " failed";
    }
    clients.push_back(std::move(client));
  }
  state.ResumeTiming();

  char text[64];
  for (int seq = 0; seq < perConnection && failure.empty(); ++seq) {
    for (int i = 0; i < connections && failure.empty(); ++i) {
      std::snprintf(text, sizeof text, "%d %d", i, seq);
      if (!clients[static_cast<std::size_t>(i)]->SendText(text)) {
        failure = "send failed";
      }
    }
  }
  const auto total = static_cast<std::uint64_t>(connections) * static_cast<std::uint64_t>(perConnection);
  const bool all = failure.empty() && delivered.WaitFor(total);

  state.PauseTiming();
  *accepted = server->Accepted();
  clients.clear();
  server.reset();
  if (failure.empty() && (!all || delivered.Value() != total || faults.load() != 0)) {
    failure = "messages lost, doubled or out of order (" + std::to_string(delivered.Value()) + " of " +
              std::to_string(total) + " delivered, " + std::to_string(faults.load()) + " out of order)";
  }
  state.ResumeTiming();
  return failure;
}

void BM_ThousandConnectionsOneThread(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  const int perConnection = static_cast<int>(state.range(1));
  if (!RaiseDescriptorLimit(static_cast<rlim_t>(connections) * 3 + 64)) {
    SkipRun(state, "descriptor limit too low for the connections");
    return;
  }
  std::string failure;
  long accepted = 0;
  for (auto _ : state) {
    if (failure.empty()) {  // after a failure the remaining iterations are empty
      failure = ThousandRound(state, connections, perConnection, &accepted);
    }
  }
  state.counters["accepted"] = static_cast<double>(accepted);
  state.SetItemsProcessed(state.iterations() * connections * perConnection);
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
  }
}

// --- Burst tail: how late the last text of a burst arrives ---------------------

// A burst is state.range(0) texts sent back to back, the last one marked;
// the receiving end is a plain socket (with the node's Nagle setting) that
// reads in 64 KiB chunks, so a sender that holds back its last small
// segment meets a peer with the system's usual delayed acknowledgement.
constexpr int kBursts = 100;

std::string BurstText(bool last) {
  std::string text(kTextBytes, 'm');
  if (last) {
    text[0] = bench::kLastMark;
  }
  return text;
}

// Runs kBursts bursts: `ask` asks the sender for the next one, `reader`
// receives it. Reports the tail latencies (tail_p50_ms, tail_p99_ms,
// tail_max_ms) and texts per second over the bursts.
void MeasureBursts(benchmark::State& state, bench::BurstReader& reader, bench::TailLatencies& tails,
                   const std::function<bool()>& ask) {
  const auto perBurst = static_cast<std::uint64_t>(state.range(0));
  std::uint64_t burst = 0;
  std::string failure;
  for (auto _ : state) {
    if (!failure.empty()) {
      continue;  // the remaining iterations are empty after a failure
    }
    ++burst;
    if (!ask()) {
      failure = "could not ask for burst " + std::to_string(burst);
    } else if (!reader.Received().WaitFor(burst * perBurst)) {
      failure = "burst " + std::to_string(burst) + " did not come within 30 s";
    } else if (!tails.Take(reader.LastArrivalNs(), burst)) {
      failure = "the sender never noted the end of burst " + std::to_string(burst);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(burst * perBurst));
  state.counters["nodelay"] = g_noDelay;
  if (!tails.Empty()) {
    state.counters["tail_p50_ms"] = tails.Quantile(0.5);
    state.counters["tail_p99_ms"] = tails.Quantile(0.99);
    state.counters["tail_max_ms"] = tails.Quantile(1.0);
  }
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
  }
}

// Sends a burst whenever a text comes in: a request answered by many
// texts, as a server that streams a result does. Runs on the listener's
// thread, from its loop.
class BurstNode : public CNetTextNode {
 public:
  BurstNode(int perBurst, bench::TailLatencies* tails, std::atomic<int>* failed)
      : CNetTextNode(&OnText, this), m_perBurst(perBurst), m_tails(tails), m_failed(failed) {}

 private:
  static void OnText(CString, void* p) { static_cast<BurstNode*>(p)->SendBurst(); }
  void SendBurst() {
    for (int i = 1; i < m_perBurst; ++i) {
      if (!SendText(m_text)) {
        m_failed->store(1);
        return;
      }
    }
    if (!SendText(m_last)) {
      m_failed->store(1);
      return;
    }
    m_tails->NoteSent();
  }

  const int m_perBurst;
  bench::TailLatencies* m_tails;
  std::atomic<int>* m_failed;
  const CString m_text{BurstText(false)};
  const CString m_last{BurstText(true)};
};

bool AskForBurst(int fd) {
  static const char kAsk[] = "go";  // with its zero
  return ::send(fd, kAsk, sizeof kAsk, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kAsk);
}

// The node sends each burst from its text callback, on a thread that runs
// its message loop.
void BM_TextBurstTail(benchmark::State& state) {
  bench::TailLatencies tails;
  std::atomic<int> failed{0};
  const int perBurst = static_cast<int>(state.range(0));
  ListenerThread server([&] { return std::make_unique<BurstNode>(perBurst, &tails, &failed); });
  const int fd = bench::RawConnect(server.Port(), g_noDelay);
  if (fd < 0) {
    SkipRun(state, "no connection to the listener");
    return;
  }
  {
    bench::BurstReader reader(fd);
    MeasureBursts(state, reader, tails, [&] { return failed.load() == 0 && AskForBurst(fd); });
  }
  ::close(fd);
  if (failed.load() != 0) {
    state.SkipWithError("a SendText of the burst failed");
  }
}

// A node owned by a thread that runs no message loop: the thread sends a
// burst when asked (through a condition variable), as a plain worker that
// only sends does.
class PlainBurstSender {
 public:
  PlainBurstSender(int port, int perBurst, bench::TailLatencies* tails)
      : m_thread([this, port, perBurst, tails] { Run(port, perBurst, tails); }) {}
  PlainBurstSender(const PlainBurstSender&) = delete;
  PlainBurstSender& operator=(const PlainBurstSender&) = delete;
  ~PlainBurstSender() {
    {
      std::lock_guard lock(m_mutex);
      m_stop = true;
    }
    m_changed.notify_all();
    m_thread.join();
  }
  bool Ask() {
    std::lock_guard lock(m_mutex);
    if (m_failed) {
      return false;
    }
    ++m_asked;
    m_changed.notify_all();
    return true;
  }

 private:
  void Run(int port, int perBurst, bench::TailLatencies* tails) {
    CNetTextNode node;
    const bool connected = node.Create("127.0.0.1", port) != 0;
    const CString text(BurstText(false));
    const CString last(BurstText(true));
    std::uint64_t done = 0;
    std::unique_lock lock(m_mutex);
    m_failed = !connected;
    for (;;) {
      m_changed.wait(lock, [&] { return m_stop || m_asked > done; });
      if (m_stop || m_failed) {
        return;
      }
      ++done;
      lock.unlock();
      bool ok = true;
      for (int i = 1; i < perBurst && ok; ++i) {
        ok = node.SendText(text) != 0;
      }
      ok = ok && node.SendText(last) != 0;
      if (ok) {
        tails->NoteSent();
      }
      lock.lock();
      m_failed = !ok;
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::uint64_t m_asked = 0;
  bool m_stop = false;
  bool m_failed = false;
  std::thread m_thread;
};

void BM_TextBurstTailNoLoop(benchmark::State& state) {
  bench::TailLatencies tails;
  int port = 0;
  const int listener = bench::RawListen(1, &port);
  if (listener < 0) {
    SkipRun(state, "no listening socket");
    return;
  }
  PlainBurstSender sender(port, static_cast<int>(state.range(0)), &tails);
  pollfd waiting{listener, POLLIN, 0};
  const int fd = ::poll(&waiting, 1, 30000) == 1 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  ::close(listener);
  if (fd < 0) {
    SkipRun(state, "the sending node did not connect");
    return;
  }
  bench::SetNoDelay(fd, g_noDelay);
  {
    bench::BurstReader reader(fd);
    MeasureBursts(state, reader, tails, [&] { return sender.Ask(); });
  }
  ::close(fd);
}

// The raw baselines: one thread that accepts one connection and answers
// each request with a burst of sends, one text a send. Plain: as the text
// node's sends are, with its Nagle setting. Corked: every send but none
// says that more follows (MSG_MORE), and the end of the burst pushes the
// rest out (TCP_NODELAY set and put back), as a sender tuned for its tail
// would write it.
class RawBurstServer {
 public:
  RawBurstServer(int perBurst, bool corked, bench::TailLatencies* tails) {
    m_listener = bench::RawListen(1, &m_port);
    m_thread = std::thread([this, perBurst, corked, tails] { Run(perBurst, corked, tails); });
  }
  RawBurstServer(const RawBurstServer&) = delete;
  RawBurstServer& operator=(const RawBurstServer&) = delete;
  ~RawBurstServer() {
    ::shutdown(m_listener, SHUT_RDWR);  // ends an accept that never got its client
    m_thread.join();
    ::close(m_listener);
  }
  int Port() const { return m_port; }

 private:
  void Run(int perBurst, bool corked, bench::TailLatencies* tails) {
    const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      return;
    }
    bench::SetNoDelay(fd, g_noDelay);
    std::string text = BurstText(false);
    text.push_back('\0');
    std::string last = BurstText(true);
    last.push_back('\0');
    const int flags = MSG_NOSIGNAL | (corked ? MSG_MORE : 0);
    char ask[64];
    while (::recv(fd, ask, sizeof ask, 0) > 0) {  // each request is one small segment
      bool ok = true;
      for (int i = 1; i < perBurst && ok; ++i) {
        ok = ::send(fd, text.data(), text.size(), flags) == static_cast<ssize_t>(text.size());
      }
      ok = ok && ::send(fd, last.data(), last.size(), flags) == static_cast<ssize_t>(last.size());
      if (corked) {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        bench::SetNoDelay(fd, g_noDelay);
      }
      if (!ok) {
        break;
      }
      tails->NoteSent();
    }
    ::close(fd);
  }

  int m_listener = -1;
  int m_port = 0;
  std::thread m_thread;
};

void RawBurstTail(benchmark::State& state, bool corked) {
  bench::TailLatencies tails;
  RawBurstServer server(static_cast<int>(state.range(0)), corked, &tails);
  const int fd = bench::RawConnect(server.Port(), g_noDelay);
  if (fd < 0) {
    SkipRun(state, "no connection to the raw server");
    return;
  }
  {
    bench::BurstReader reader(fd);
    MeasureBursts(state, reader, tails, [&] { return AskForBurst(fd); });
  }
  ::close(fd);
}

void BM_RawBurstTail(benchmark::State& state) { RawBurstTail(state, false); }
void BM_RawCorkedBurstTail(benchmark::State& state) { RawBurstTail(state, true); }

// The Nagle setting that a connected node's socket has.
int ProbeNoDelay() {
  ListenerThread server([] { return std::make_unique<CNetTextNode>(); });
  CNetTextNode client;
  if (!client.Create("127.0.0.1", server.Port())) {
    std::fprintf(stderr, "nettext: no node connected; raw TCP keeps Nagle on\n");
    return 0;
  }
  int value = 0;
  socklen_t len = sizeof value;
  ::getsockopt(detail::NativeDescriptor(client.m_hSocket), IPPROTO_TCP, TCP_NODELAY, &value, &len);
  return value != 0 ? 1 : 0;
}

// A second per run: the senders' segments, and with them the reads of the
// server, switch between a few large and many small ones as the timing of
// acknowledgements goes; a longer run takes both in.
void Scale(benchmark::internal::Benchmark* b) {
  for (const int connections : {1, 10, 100, 1000}) {
    b->Arg(connections);
  }
  b->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
}

BENCHMARK(BM_TextNodeMessages)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextNodeMessagesFromLoop)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawTcpMessages)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextListenerScale)->Apply(Scale);
BENCHMARK(BM_RawEpollServerScale)->Apply(Scale);
BENCHMARK(BM_TextListenerScaleBatched)->Apply(Scale);
BENCHMARK(BM_RawEpollServerScaleBatched)->Apply(Scale);
// A hundred bursts a run: the tail latencies' 99th percentile is one of
// them.
void Bursts(benchmark::internal::Benchmark* b) {
  for (const int texts : {1000, 10000, 100000}) {
    b->Arg(texts);
  }
  b->Iterations(kBursts)->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_TextBurstTail)->Apply(Bursts);
BENCHMARK(BM_TextBurstTailNoLoop)->Apply(Bursts);
BENCHMARK(BM_RawBurstTail)->Apply(Bursts);
BENCHMARK(BM_RawCorkedBurstTail)->Apply(Bursts);
BENCHMARK(BM_ThousandConnectionsOneThread)
    ->Args({1000, 100})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  g_noDelay = ProbeNoDelay();
  benchmark::AddCustomContext("nodelay_nettext", std::to_string(g_noDelay));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
