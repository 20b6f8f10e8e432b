// `wirekit events`: one end of an event-driven record stream (CNetStream2).
//
//   wirekit events serve PORT --size N [--timeout MS] [--bind ADDR]   listen, serve the client that connects
//   wirekit events connect HOST PORT --size N [--connect-timeout MS]
//
// Every delivery is printed as it reaches OnReceive (its count and bytes;
// --hex for hex), so one sees how the receiver does not keep record
// boundaries. With --raw the delivered bytes themselves go to standard
// output, unchanged and with nothing else, and every line goes to standard
// error. Standard input is cut into records of N bytes and sent (the last
// one padded with zero bytes); "sent record" lines always go to standard
// error. --run MS first runs the periodic loop for --passes passes, showing
// that deliveries wait until it is stopped. The command ends when the peer
// closes, or --linger ms after the end of the input. SIGINT and SIGTERM end
// it cleanly, with exit code 128 + the signal's number. The lines about
// the connection itself ("listening on port", "accepted a client",
// "connected to") go to standard error, in the order things happened.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Command.h"
#include "ConnectRetry.h"
#include "NetOptions.h"
#include "SignalWatch.h"
#include "wirekit/netstream2/NetStream2.h"
#include "wirekit/netstream2/NetStreamThread2.h"
#include "wirekit/platform/kernel/Thread.h"

namespace wirekit::tool {
namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

struct EventsOptions {
  std::string host;
  std::string bind;  // serve: the one address to listen on
  int port = 0;
  int size = 0;
  bool hex = false;
  bool raw = false;
  int runMs = -1;
  int passes = 5;
  long long timeoutMs = -1;  // serve: how long to wait for the client; -1 without limit
  int connectTimeoutMs = kDefaultConnectTimeoutMs;  // connect: how long to keep trying
  long long lingerMs = -2;   // -2: the subcommand's default, -1: until the peer closes
  TlsOptions tls;
};

// How often the wait for the connection asks the worker about it: nothing
// tells of an accept before the first delivery.
constexpr auto kProbePeriod = std::chrono::milliseconds(20);

int Fail(const std::string& message) {
  std::cerr << "wirekit events: " << message << std::endl;
  return kExitFailure;
}

Deadline After(long long ms) {
  if (ms < 0) {
    return std::nullopt;
  }
  return Clock::now() + std::chrono::milliseconds(ms);
}


// An eventfd: Raise makes it readable until Drain. Used both to wake the
// main thread on a change and, never drained, as the "stop now" flag that
// the sender thread and the writers of standard output watch.
class Flag {
 public:
  Flag() : m_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  Flag(const Flag&) = delete;
  Flag& operator=(const Flag&) = delete;
  ~Flag() {
    if (m_fd >= 0) {
      close(m_fd);
    }
  }
  bool Valid() const { return m_fd >= 0; }
  int Fd() const { return m_fd; }
  void Raise() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(m_fd, &one, sizeof one);
  }
  void Drain() const {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = read(m_fd, &count, sizeof count);
  }
  bool Raised() const {
    pollfd p{m_fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

 private:
  int m_fd;
};

// Writes all of `data` to `fd`; false when the write fails or `stop` is
// raised first, so that a reader that does not read cannot hold up the end.
bool WriteAll(int fd, const void* data, std::size_t size, const Flag& stop) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    pollfd polls[2] = {{fd, POLLOUT, 0}, {stop.Fd(), POLLIN, 0}};
    if (poll(polls, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    if ((polls[1].revents & POLLIN) != 0) {
      return false;
    }
    const ssize_t n = write(fd, bytes, std::min<std::size_t>(size, PIPE_BUF));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string Show(const BYTE* data, int length, bool hex) {
  std::string out;
  char buf[8];
  for (int i = 0; i < length; ++i) {
    const unsigned char c = data[i];
    if (hex) {
      std::snprintf(buf, sizeof buf, i == 0 ? "%02x" : " %02x", c);
      out += buf;
    } else if (std::isprint(c) != 0 && c != '\\') {
      out += static_cast<char>(c);
    } else {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// What the worker, the sender thread and the main thread tell each other.
struct State {
  bool ended = false;       // the peer closed, or the receive failed
  bool outFailed = false;   // standard output took no more
  bool inputDone = false;   // every record of standard input was sent
  bool sendFailed = false;
  int passes = 0;
  int probes = 0;           // answered connection probes
  int listenPort = -1;      // server: the port listened on, -1 when not listening
  bool connected = false;   // a current connection exists
};

class Shared {
 public:
  template <class F>
  void Change(F f) {
    {
      std::lock_guard lock(m_mutex);
      f(m_state);
    }
    m_wake.Raise();
  }
  State Get() {
    std::lock_guard lock(m_mutex);
    return m_state;
  }
  const Flag& Wake() const { return m_wake; }
  const Flag& Stop() const { return m_stop; }
  bool Valid() const { return m_wake.Valid() && m_stop.Valid(); }

 private:
  std::mutex m_mutex;
  State m_state;
  Flag m_wake;
  Flag m_stop;
};

// One writer at a time on each of standard output and standard error.
class Output {
 public:
  Output(bool raw, const Flag& stop) : m_raw(raw), m_stop(stop) {}

  // A line about the stream: standard output, or standard error with --raw.
  bool Line(const std::string& line) { return Write(m_raw ? STDERR_FILENO : STDOUT_FILENO, line + '\n'); }
  bool Error(const std::string& line) { return Write(STDERR_FILENO, line + '\n'); }
  bool Bytes(const BYTE* data, int length) {
    std::lock_guard lock(m_mutex);
    return WriteAll(STDOUT_FILENO, data, static_cast<std::size_t>(length), m_stop);
  }
  bool Raw() const { return m_raw; }
  // The line that tells of the connection, once, whichever thread sees it
  // first: the worker before its first delivery, or the main thread.
  void Announce(const std::string& line) {
    std::lock_guard lock(m_mutex);
    if (!m_announced) {
      m_announced = true;
      WriteAll(STDERR_FILENO, (line + '\n').data(), line.size() + 1, m_stop);
    }
  }

 private:
  bool Write(int fd, const std::string& text) {
    std::lock_guard lock(m_mutex);
    return WriteAll(fd, text.data(), text.size(), m_stop);
  }

  const bool m_raw;
  const Flag& m_stop;
  std::mutex m_mutex;
  bool m_announced = false;  // m_mutex
};

// Shows what the worker delivers and tells the main thread about the end
// of the connection, the passes of the loop and the answers to probes.
class EventsStream : public CNetStream2 {
 public:
  EventsStream(bool hex, bool serve, Output& out, Shared& shared)
      : m_hex(hex), m_serve(serve), m_out(out), m_shared(shared) {}
  ~EventsStream() override { Destroy(); }

  void OnReceive(BYTE* pData, int nLength) override {
    // A delivery shows the connection even while a probe waits behind it.
    m_shared.Change([](State& s) { s.connected = true; });
    if (m_serve) {
      m_out.Announce("accepted a client");
    }
    if (nLength > 0) {
      if (m_out.Raw()) {
        Failed(!m_out.Bytes(pData, nLength));
        m_out.Line("recv " + std::to_string(nLength));
      } else {
        Failed(!m_out.Line("recv " + std::to_string(nLength) + ": " + Show(pData, nLength, m_hex)));
      }
      return;
    }
    m_out.Line(nLength == 0 ? "recv 0: the peer closed the connection" : "recv -1: the receive failed");
    m_shared.Change([](State& s) { s.ended = true; });
  }
  void OnCommand(UINT) override {}
  void OnRun() override {
    int pass = 0;
    m_shared.Change([&](State& s) { pass = ++s.passes; });
    m_out.Line("run pass " + std::to_string(pass));
  }
  // A probe, posted after the listen or connect request and so answered
  // once that has run: on the worker thread its sockets may be looked at.
  void OnMsgUser1(UINT, long) override {
    int port = -1;
    CString address;
    UINT local = 0;
    if (m_pThread->m_pListenSocket && m_pThread->m_pListenSocket->GetSockNameEx(address, local)) {
      port = static_cast<int>(local);
    }
    const bool connected = m_pThread->m_pDataSocket != nullptr;
    if (m_serve && port >= 0 && !m_toldPort) {
      // Told here, on the worker, so that it comes before any delivery.
      m_toldPort = true;
      m_out.Error("listening on port " + std::to_string(port));
    }
    m_shared.Change([&](State& s) {
      ++s.probes;
      s.listenPort = port;
      s.connected = s.connected || connected;
    });
  }

  int SendRecord(const void* pData) { return Send(pData); }

 private:
  void Failed(bool failed) {
    if (failed) {
      m_shared.Change([](State& s) { s.outFailed = true; });
    }
  }

  const bool m_hex;
  const bool m_serve;
  Output& m_out;
  Shared& m_shared;
  bool m_toldPort = false;  // worker thread
};

// Waits until `done` holds for the shared state, a signal comes or the
// deadline passes. The signal's exit code, else 0.
template <class Done>
int WaitUntil(SignalWatch& signals, Shared& shared, Done done, Deadline deadline) {
  for (;;) {
    if (done(shared.Get())) {
      return 0;
    }
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        return 0;
      }
      timeout = static_cast<int>(std::min<long long>(left, INT_MAX));
    }
    pollfd polls[2] = {{signals.Fd(), POLLIN, 0}, {shared.Wake().Fd(), POLLIN, 0}};
    if (poll(polls, 2, timeout) > 0) {
      if ((polls[0].revents & POLLIN) != 0) {
        if (const std::optional<int> signo = signals.Take()) {
          return 128 + *signo;
        }
      }
      shared.Wake().Drain();
    }
  }
}

// Reads standard input into records and sends them until the input ends,
// a send fails or the stop flag is raised.
void SendInput(EventsStream& stream, Shared& shared, Output& out, int size) {
  const Flag& stop = shared.Stop();
  std::vector<BYTE> record(static_cast<std::size_t>(size));
  std::size_t filled = 0;
  int sent = 0;
  auto sendOne = [&]() -> bool {
    if (stream.SendRecord(record.data()) != 1) {
      if (!stop.Raised()) {
        shared.Change([](State& s) { s.sendFailed = true; });
      }
      return false;
    }
    out.Error("sent record " + std::to_string(++sent) + " (" + std::to_string(size) + " bytes)");
    filled = 0;
    return true;
  };
  for (;;) {
    pollfd polls[2] = {{STDIN_FILENO, POLLIN, 0}, {stop.Fd(), POLLIN, 0}};
    if (poll(polls, 2, -1) < 0 && errno != EINTR) {
      break;
    }
    if ((polls[1].revents & POLLIN) != 0) {
      return;
    }
    if (polls[0].revents == 0) {
      continue;
    }
    const ssize_t n = read(STDIN_FILENO, record.data() + filled, record.size() - filled);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    filled += static_cast<std::size_t>(n);
    if (filled == record.size() && !sendOne()) {
      return;
    }
  }
  if (filled > 0) {
    std::fill(record.begin() + static_cast<std::ptrdiff_t>(filled), record.end(), BYTE{0});
    if (!sendOne()) {
      return;
    }
  }
  shared.Change([](State& s) { s.inputDone = true; });
}

// The thread that sends standard input, ended and joined on every path
// before the stream is destroyed: Send must not overlap Destroy.
class Sender {
 public:
  Sender(EventsStream& stream, Shared& shared, Output& out, int size)
      : m_stream(stream), m_shared(shared), m_thread([&stream, &shared, &out, size] {
          SendInput(stream, shared, out, size);
        }) {}
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() {
    m_shared.Stop().Raise();
    // The close request makes a send that waits for the peer fail.
    PostThreadMessage(m_stream.GetThreadID(), WM_NETSTREAM2_CLOSE, 0, 0);
    m_thread.join();
  }

 private:
  EventsStream& m_stream;
  Shared& m_shared;
  std::thread m_thread;
};

// Asks the worker about its sockets and waits for the answer, which comes
// once every request posted before has been handled (a connect attempt
// included), or for a delivery, a signal or the deadline. The signal's
// code, else 0.
int Probe(EventsStream& stream, Shared& shared, SignalWatch& signals, Deadline deadline) {
  const int asked = shared.Get().probes + 1;
  PostThreadMessage(stream.GetThreadID(), WM_NETSTREAM2_USER1, 0, 0);
  return WaitUntil(
      signals, shared, [&](const State& s) { return s.probes >= asked || s.connected; }, deadline);
}

// The server: waits until it listens (the worker tells the port), then for
// its client, asking with probes: 0, a failure or a signal's code.
int AwaitClient(EventsStream& stream, const EventsOptions& o, Shared& shared, Output& out, SignalWatch& signals) {
  const DWORD size = static_cast<DWORD>(o.size);
  // No wait inside Create: it could not be interrupted by a signal.
  stream.SetBindAddress(o.bind.c_str());
  if (stream.Create(o.port, 0, size) == 0 && stream.GetThreadID() == 0) {
    return Fail("cannot start the stream");
  }
  const Deadline deadline = After(o.timeoutMs);
  if (const int code = Probe(stream, shared, signals, std::nullopt)) {
    return code;
  }
  if (shared.Get().listenPort < 0 && !shared.Get().connected) {
    return Fail(ListenFailure(o.port, stream.GetStartError(), o.bind));
  }
  for (;;) {
    if (shared.Get().connected) {
      out.Announce("accepted a client");
      return 0;
    }
    if (deadline && Clock::now() >= *deadline) {
      return Fail("no client on port " + std::to_string(o.port) + " within " + std::to_string(o.timeoutMs) + " ms");
    }
    // Nothing tells of an accept before the first delivery: ask now and then.
    const Clock::time_point next = std::min(Clock::now() + kProbePeriod, deadline.value_or(Clock::time_point::max()));
    if (const int code = WaitUntil(signals, shared, [](const State& st) { return st.connected; }, next)) {
      return code;
    }
    if (const int code = Probe(stream, shared, signals, deadline)) {
      return code;
    }
  }
}

// The client: connects, trying a refused connection again until the
// connect time-out: 0, a failure or a signal's code.
int AwaitConnect(EventsStream& stream, const EventsOptions& o, Shared& shared, Output& out, SignalWatch& signals) {
  const DWORD size = static_cast<DWORD>(o.size);
  ConnectRetry retry("wirekit events", o.host, o.port, o.connectTimeoutMs);
  const int code = retry.Run(
      [&](int limitMs) {
        stream.SetConnectTimeout(static_cast<DWORD>(limitMs));
        if (stream.Create(o.host.c_str(), o.port, 0, size) == 0 && stream.GetThreadID() == 0) {
          return WSAENOBUFS;  // no worker could be started
        }
        if ((retry.SignalCode() = Probe(stream, shared, signals, std::nullopt))) {
          return -1;
        }
        NoteTlsReason(stream.GetTlsError().GetString());
        return shared.Get().connected ? 0 : stream.GetStartError();
      },
      [&](int ms) { return WaitUntil(signals, shared, [](const State&) { return false; }, After(ms)); });
  if (code == 0) {
    out.Announce("connected to " + retry.Where());
  }
  return code;
}

// Sends standard input while showing deliveries, until the end of the
// connection, of the input (and the linger after it) or a signal.
int Exchange(EventsStream& stream, const EventsOptions& o, bool serve, Shared& shared, Output& out,
             SignalWatch& signals) {
  Sender sender(stream, shared, out, o.size);
  auto over = [](const State& s) { return s.ended || s.outFailed || s.sendFailed; };
  if (const int code = WaitUntil(signals, shared, [&](const State& s) { return over(s) || s.inputDone; },
                                 std::nullopt)) {
    return code;
  }
  if (!over(shared.Get())) {
    const long long linger = o.lingerMs != -2 ? o.lingerMs : (serve ? -1 : 1000);
    if (const int code = WaitUntil(signals, shared, over, After(linger))) {
      return code;
    }
  }
  const State s = shared.Get();
  if (s.sendFailed) {
    return Fail("send failed (no connection any more)");
  }
  if (s.outFailed) {
    return Fail("cannot write to standard output");
  }
  return 0;
}

// Everything after the worker has started; RunEvents ends the worker on
// every path out of here.
int Session(EventsStream& stream, const EventsOptions& o, bool serve, Shared& shared, Output& out,
            SignalWatch& signals) {
  if (const int code = serve ? AwaitClient(stream, o, shared, out, signals)
                              : AwaitConnect(stream, o, shared, out, signals)) {
    return code;
  }
  if (o.runMs >= 0) {
    stream.Run(o.runMs);
    const int code =
        WaitUntil(signals, shared, [&](const State& s) { return s.ended || s.passes >= o.passes; }, std::nullopt);
    stream.Stop();  // deliveries that waited behind the loop come now
    if (code != 0) {
      return code;
    }
    out.Line("run loop stopped");
  }
  return Exchange(stream, o, serve, shared, out, signals);
}

int RunEvents(const EventsOptions& o, bool serve) {
  SignalWatch signals;  // before the worker starts, so that it inherits the mask
  Shared shared;
  if (!signals.Valid() || !shared.Valid()) {
    return Fail("cannot watch for signals");
  }
  Output out(o.raw, shared.Stop());
  EventsStream stream(o.hex, serve, out, shared);
  if (!ApplyTls(stream, o.tls, "wirekit events")) {
    return kExitFailure;
  }
  const int code = Session(stream, o, serve, shared, out, signals);
  // A callback stuck writing to an output nobody reads gives up first, so
  // that Destroy, which waits for it, returns.
  shared.Stop().Raise();
  stream.Destroy();
  return code;
}

void AddCommon(CLI::App* sub, EventsOptions& o) {
  sub->add_option("--size", o.size, "record size in bytes (both ends must agree)")
      ->required()
      ->check(WholeNumber(1, INT_MAX));
  CLI::Option* hex = sub->add_flag("--hex", o.hex, "print received bytes in hex");
  sub->add_flag("--raw", o.raw, "write received bytes unchanged to stdout, every line to stderr")->excludes(hex);
  sub->add_option("--run", o.runMs, "run the periodic loop with this pause (ms) before sending")
      ->check(WholeNumber(0, INT_MAX));
  sub->add_option("--passes", o.passes, "passes of the loop before it is stopped (with --run)")
      ->check(WholeNumber(1, INT_MAX));
  sub->add_option("--linger", o.lingerMs,
                  "ms to keep printing after the end of input; -1: until the peer closes "
                  "(default: -1 for serve, 1000 for connect)")
      ->check(WholeNumber(-1, INT_MAX));
}

void SetupEvents(CLI::App& app) {
  CLI::App* events = app.add_subcommand("events", "an event-driven record stream (CNetStream2): print deliveries, "
                                                  "send standard input as records");
  events->require_subcommand(1);
  auto options = std::make_shared<EventsOptions>();

  CLI::App* serve = events->add_subcommand("serve", "listen on PORT and serve the client that connects");
  AddPort(serve, options->port, true);
  AddCommon(serve, *options);
  serve->add_option("--timeout", options->timeoutMs, "ms to wait for the client (default: no limit)")
      ->check(WholeNumber(0, static_cast<long long>(UINT_MAX - 1)));
  AddBind(serve, options->bind);
  AddTlsOptions(serve, options->tls, true);
  serve->callback([options] { ExitCode() = RunEvents(*options, true); });

  CLI::App* connect = events->add_subcommand("connect", "connect to HOST PORT");
  AddHost(connect, options->host);
  AddPort(connect, options->port, false);
  AddCommon(connect, *options);
  AddConnectTimeout(connect, options->connectTimeoutMs);
  AddTlsOptions(connect, options->tls, false);
  connect->callback([options] { ExitCode() = RunEvents(*options, false); });
}

static Registrar reg(&SetupEvents);

}  // namespace
}  // namespace wirekit::tool
