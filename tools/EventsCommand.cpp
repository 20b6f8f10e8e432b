// `wirekit events`: one end of an event-driven record stream (CNetStream2).
//
//   wirekit events serve PORT --size N     listen, serve the client that connects
//   wirekit events connect HOST PORT --size N
//
// Every delivery is printed as it reaches OnReceive (its count and bytes;
// --hex for hex), so one sees how the receiver does not keep record
// boundaries. Standard input is cut into records of N bytes and sent (the
// last one padded with zero bytes). --run MS first runs the periodic loop
// for --passes passes, showing that deliveries wait until it is stopped.
// The command ends when the peer closes, or --linger ms after the end of
// the input.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Command.h"
#include "wirekit/netstream2/NetStream2.h"

namespace wirekit::tool {
namespace {

struct EventsOptions {
  std::string host;
  int port = 0;
  int size = 0;
  bool hex = false;
  int runMs = -1;
  int passes = 5;
  long long timeoutMs = -1;  // -1: the subcommand's default
  long long lingerMs = -2;   // -2: the subcommand's default, -1: until the peer closes
};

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

// Prints what the worker delivers and tells the main thread about the end
// of the connection and the passes of the loop.
class EventsStream : public CNetStream2 {
 public:
  explicit EventsStream(bool hex) : m_hex(hex) {}
  ~EventsStream() override { Destroy(); }

  void OnReceive(BYTE* pData, int nLength) override {
    if (nLength > 0) {
      Print("recv " + std::to_string(nLength) + ": " + Show(pData, nLength, m_hex));
      return;
    }
    Print(nLength == 0 ? "recv 0: the peer closed the connection" : "recv -1: the receive failed");
    Change([this] { m_ended = true; });
  }
  void OnCommand(UINT) override {}
  void OnRun() override {
    int pass = 0;
    Change([&] { pass = ++m_passes; });
    Print("run pass " + std::to_string(pass));
  }

  int SendRecord(const void* pData) { return Send(pData); }

  // Waits until the connection has ended or `done` holds, at most `ms`
  // milliseconds (negative: no limit). True when the connection has ended.
  template <class Done>
  bool WaitEnded(long long ms, Done done) {
    std::unique_lock lock(m_mutex);
    auto pred = [&] { return m_ended || done(m_passes); };
    if (ms < 0) {
      m_changed.wait(lock, pred);
    } else {
      m_changed.wait_for(lock, std::chrono::milliseconds(ms), pred);
    }
    return m_ended;
  }
  bool Ended() {
    std::lock_guard lock(m_mutex);
    return m_ended;
  }

  static void Print(const std::string& line) {
    static std::mutex out;
    std::lock_guard lock(out);
    std::cout << line << std::endl;
  }

 private:
  template <class F>
  void Change(F f) {
    {
      std::lock_guard lock(m_mutex);
      f();
    }
    m_changed.notify_all();
  }

  const bool m_hex;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_ended = false;
  int m_passes = 0;
};

int Fail(const std::string& message) {
  std::cerr << "wirekit events: " << message << std::endl;
  return kExitFailure;
}

// Reads standard input into records and sends them until the input ends or
// the connection does. 0, or a failure code.
int SendInput(EventsStream& stream, int size) {
  std::vector<BYTE> record(static_cast<std::size_t>(size));
  std::size_t filled = 0;
  int sent = 0;
  auto sendOne = [&]() -> bool {
    if (stream.SendRecord(record.data()) != 1) {
      return false;
    }
    EventsStream::Print("sent record " + std::to_string(++sent) + " (" + std::to_string(size) + " bytes)");
    filled = 0;
    return true;
  };
  for (;;) {
    if (stream.Ended()) {
      return 0;
    }
    pollfd in{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&in, 1, 100);  // short, so that the peer's end is seen
    if (ready <= 0) {
      continue;
    }
    const ssize_t n = ::read(STDIN_FILENO, record.data() + filled, record.size() - filled);
    if (n <= 0) {
      break;
    }
    filled += static_cast<std::size_t>(n);
    if (filled == record.size() && !sendOne()) {
      return Fail("send failed (no connection any more)");
    }
  }
  if (filled > 0) {
    std::fill(record.begin() + static_cast<std::ptrdiff_t>(filled), record.end(), BYTE{0});
    if (!sendOne()) {
      return Fail("send failed (no connection any more)");
    }
  }
  return 0;
}

int RunEvents(const EventsOptions& o, bool serve) {
  EventsStream stream(o.hex);
  const DWORD size = static_cast<DWORD>(o.size);
  if (serve) {
    const DWORD timeout = o.timeoutMs < 0 ? INFINITE : static_cast<DWORD>(o.timeoutMs);
    EventsStream::Print("listening on port " + std::to_string(o.port));
    if (stream.Create(o.port, timeout, size) == 0) {
      return Fail("no client accepted on port " + std::to_string(o.port) +
                  (o.timeoutMs < 0 ? " (cannot listen: port in use?)" : " (cannot listen, or the time-out ran out)"));
    }
    EventsStream::Print("accepted a client");
  } else {
    const DWORD timeout = o.timeoutMs < 0 ? 5000 : static_cast<DWORD>(o.timeoutMs);
    if (stream.Create(o.host.c_str(), o.port, timeout, size) == 0) {
      return Fail("cannot connect to " + o.host + ":" + std::to_string(o.port));
    }
    EventsStream::Print("connected to " + o.host + ":" + std::to_string(o.port));
  }

  if (o.runMs >= 0) {
    stream.Run(o.runMs);
    stream.WaitEnded(-1, [&](int passes) { return passes >= o.passes; });
    stream.Stop();  // deliveries that waited behind the loop come now
    EventsStream::Print("run loop stopped");
  }

  if (const int rc = SendInput(stream, o.size); rc != 0) {
    return rc;
  }
  const long long linger = o.lingerMs != -2 ? o.lingerMs : (serve ? -1 : 1000);
  stream.WaitEnded(linger, [](int) { return false; });
  stream.Destroy();
  return 0;
}

void AddCommon(CLI::App* sub, EventsOptions& o) {
  sub->add_option("--size", o.size, "record size in bytes (both ends must agree)")
      ->required()
      ->check(CLI::Range(1, INT_MAX));
  sub->add_flag("--hex", o.hex, "print received bytes in hex");
  sub->add_option("--run", o.runMs, "run the periodic loop with this pause (ms) before sending")
      ->check(CLI::Range(0, INT_MAX));
  sub->add_option("--passes", o.passes, "passes of the loop before it is stopped (with --run)")
      ->check(CLI::Range(1, INT_MAX));
  sub->add_option("--timeout", o.timeoutMs,
                  "ms to wait for the client (serve, default: no limit) or the connect (connect, default 5000)")
      ->check(CLI::Range(0LL, static_cast<long long>(UINT_MAX - 1)));
  sub->add_option("--linger", o.lingerMs,
                  "ms to keep printing after the end of input; -1: until the peer closes "
                  "(default: -1 for serve, 1000 for connect)")
      ->check(CLI::Range(-1LL, static_cast<long long>(INT_MAX)));
}

void SetupEvents(CLI::App& app) {
  CLI::App* events = app.add_subcommand("events", "an event-driven record stream (CNetStream2): print deliveries, "
                                                  "send standard input as records");
  events->require_subcommand(1);
  auto options = std::make_shared<EventsOptions>();

  CLI::App* serve = events->add_subcommand("serve", "listen on PORT and serve the client that connects");
  serve->add_option("PORT", options->port, "local TCP port")->required()->check(CLI::Range(0, 65535));
  AddCommon(serve, *options);
  serve->callback([options] { ExitCode() = RunEvents(*options, true); });

  CLI::App* connect = events->add_subcommand("connect", "connect to HOST PORT");
  connect->add_option("HOST", options->host, "dotted IPv4 address or host name")->required();
  connect->add_option("PORT", options->port, "the server's TCP port")->required()->check(CLI::Range(1, 65535));
  AddCommon(connect, *options);
  connect->callback([options] { ExitCode() = RunEvents(*options, false); });
}

static Registrar reg(&SetupEvents);

}  // namespace
}  // namespace wirekit::tool
