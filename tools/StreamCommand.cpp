// `wirekit stream`: one record stream, from standard input to the peer's
// standard output.
//
//   wirekit stream serve PORT --size N --send|--receive [--timeout MS] [--bind ADDR]
//   wirekit stream connect HOST PORT --size N --send|--receive [--connect-timeout MS]
//
// The sending end reads its standard input as records of N bytes; the
// receiving end writes every record it gets to standard output. Records
// are whole: the last one is padded with zero bytes to N, so a copy is the
// input followed by up to N - 1 zero bytes (`truncate -s SIZE COPY` gives
// the file back; the filetransfer example carries the length itself).
// Nothing on the wire marks the end of a transfer, so the sending end ends
// once every record it read has been answered by a token, and the
// receiving end once the sender has closed the connection, after --count N
// records or --idle MS without one. A sending end whose receiver closes
// first says how far it came and fails. SIGINT and SIGTERM end either end
// cleanly, with exit code 128 + the signal's number. With stderr on a
// terminal a progress line shows the records, bytes and rate.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <iostream>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "Command.h"
#include "ConnectRetry.h"
#include "NetOptions.h"
#include "SignalWatch.h"
#include "wirekit/netstream/NetStream.h"

namespace wirekit::tool {
namespace {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

struct StreamOptions {
  std::string host;
  std::string bind;  // serve: the one address to listen on
  int port = 0;
  int size = 0;
  bool send = false;
  bool receive = false;
  int timeout = -1;  // serve: how long to wait for the peer; -1 without limit
  long long count = 0;  // receive: end after this many records (0: no limit)
  int idle = -1;        // receive: end after this long without a record
  int connectTimeout = kDefaultConnectTimeoutMs;  // connect: how long to keep trying
  TlsOptions tls;
};

// What the help of both subcommands says about padding.
constexpr const char* kPaddingNote =
    "The last record is padded with zero bytes to --size, so a copy is a whole number of records long; "
    "`truncate -s $(stat -c %s ORIGINAL) COPY` gives the file back (examples/filetransfer carries the "
    "length itself).";

// Records a sender keeps queued ahead of the answers: enough that the
// stream never waits for this loop, bounded so that a large input is not
// held in memory whole.
constexpr long long kQueueBytes = 16LL * 1024 * 1024;
constexpr int kMaxQueued = 1024;
// How often the loops look at the stream, whose progress nothing signals.
constexpr int kPollMs = 1;
constexpr auto kProgressPeriod = Milliseconds(250);

int Fail(const std::string& message) {
  std::cerr << "wirekit stream: " << message << '\n';
  return kExitFailure;
}


// Waits up to `timeoutMs` for `fd` (if not -1) to show `events`, or for a
// signal. Returns the signal's exit code when one came, else 0.
int WaitFor(SignalWatch& signals, int fd, short events, int timeoutMs, bool* ready = nullptr) {
  pollfd polls[2] = {{signals.Fd(), POLLIN, 0}, {fd, events, 0}};
  const int n = poll(polls, fd >= 0 ? 2 : 1, timeoutMs);
  if (n > 0 && (polls[0].revents & POLLIN) != 0) {
    if (const std::optional<int> signo = signals.Take()) {
      return 128 + *signo;
    }
  }
  if (ready != nullptr) {
    *ready = n > 0 && fd >= 0 && polls[1].revents != 0;
  }
  return 0;
}

class Progress {
 public:
  Progress() : m_shown(isatty(STDERR_FILENO) == 1), m_start(Clock::now()), m_last(m_start) {}

  void Update(long long records, long long bytes, bool force = false) {
    const Clock::time_point now = Clock::now();
    if (records != m_records) {
      m_records = records;
      m_lastActive = now;
    }
    if (!m_shown || (!force && now - m_last < kProgressPeriod)) {
      return;
    }
    m_last = now;
    // The rate of the transfer itself: a final idle wait does not dilute it.
    const Clock::time_point end = force ? m_lastActive : now;
    const double seconds = std::max(1e-3, std::chrono::duration<double>(end - m_start).count());
    std::fprintf(stderr, "\r%lld records, %lld bytes, %.0f records/s, %.2f MiB/s   ", records, bytes,
                 static_cast<double>(records) / seconds, static_cast<double>(bytes) / seconds / (1024.0 * 1024.0));
    std::fflush(stderr);
  }
  void Finish(long long records, long long bytes) {
    if (m_shown) {
      Update(records, bytes, true);
      std::fputc('\n', stderr);
    }
  }

 private:
  bool m_shown;
  Clock::time_point m_start;
  Clock::time_point m_last;
  Clock::time_point m_lastActive = m_start;
  long long m_records = 0;
};

bool Settled(NetStreamState state) {
  return state != NetStreamState::kStarting && state != NetStreamState::kListening &&
         state != NetStreamState::kConnecting;
}

// Waits until the state of the stream leaves `waiting`, or `timeoutMs`
// passes (-1: no limit): 0, or a signal's code.
template <class Waiting>
int AwaitState(CNetStream& stream, Waiting waiting, int timeoutMs, SignalWatch& signals) {
  const Clock::time_point start = Clock::now();
  while (waiting(stream.GetState())) {
    if (timeoutMs >= 0 && Clock::now() - start >= Milliseconds(timeoutMs)) {
      return 0;
    }
    if (const int code = WaitFor(signals, -1, 0, 10)) {
      return code;
    }
  }
  return 0;
}

// A server: listens (telling the port), then waits for its one peer.
int Serve(CNetStream& stream, const StreamOptions& options, SignalWatch& signals) {
  // The server's own wait cannot be interrupted by a signal, so it is not
  // used: the command watches the worker's state instead.
  stream.SetBindAddress(options.bind.c_str());
  if (stream.CreateServer(options.port, options.size, 0, options.send ? 1 : 0) == 0 &&
      stream.GetState() == NetStreamState::kEmpty) {
    return Fail("cannot start the stream");
  }
  if (const int code = AwaitState(
          stream, [](NetStreamState s) { return s == NetStreamState::kStarting; }, -1, signals)) {
    return code;
  }
  if (stream.GetState() == NetStreamState::kIdle) {
    return Fail(ListenFailure(options.port, stream.GetStartError(), options.bind));
  }
  SayListening(stream.GetLocalPort());
  if (const int code = AwaitState(
          stream, [](NetStreamState s) { return s == NetStreamState::kListening; }, options.timeout, signals)) {
    return code;
  }
  if (stream.GetState() == NetStreamState::kListening) {
    return Fail("no peer within " + std::to_string(options.timeout) + " ms");
  }
  std::cerr << "accepted a peer";
  return 0;
}

// A client: connects, trying a refused connection again until the
// connect time-out.
int Connect(CNetStream& stream, const StreamOptions& options, SignalWatch& signals) {
  ConnectRetry retry("wirekit stream", options.host, options.port, options.connectTimeout);
  const int code = retry.Run(
      [&](int limitMs) {
        stream.SetConnectTimeout(static_cast<DWORD>(limitMs));
        if (stream.CreateClient(options.host.c_str(), options.port, options.size, options.send ? 1 : 0) == 0) {
          return WSAENOBUFS;  // no worker could be started
        }
        if ((retry.SignalCode() = AwaitState(stream, [](NetStreamState s) { return !Settled(s); }, -1, signals))) {
          return -1;
        }
        NoteTlsReason(stream.GetTlsError().GetString());
        return stream.GetState() == NetStreamState::kIdle ? stream.GetStartError() : 0;
      },
      [&](int ms) { return WaitFor(signals, -1, 0, ms); });
  if (code == 0) {
    std::cerr << "connected to " << retry.Where();
  }
  return code;
}

// Writes all of `data` to standard output, in pieces that a writable pipe
// takes without blocking, so that a signal is seen between them.
int WriteOut(const char* data, std::size_t size, SignalWatch& signals) {
  while (size > 0) {
    bool ready = false;
    if (const int code = WaitFor(signals, STDOUT_FILENO, POLLOUT, -1, &ready)) {
      return code;
    }
    const ssize_t n = write(STDOUT_FILENO, data, std::min<std::size_t>(size, PIPE_BUF));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (n <= 0) {
      return Fail("cannot write to standard output");
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

int ReceiveRecords(CNetStream& stream, const StreamOptions& options, SignalWatch& signals) {
  std::vector<char> record(static_cast<std::size_t>(options.size));
  Progress progress;
  long long records = 0;
  Clock::time_point lastRecord = Clock::now();
  for (;;) {
    // Looked at before the queue: every record that came before the close
    // is queued by the time the state tells of it, so the queue taken
    // below holds the last of them.
    const bool closed = stream.GetState() == NetStreamState::kPeerClosed;
    while (stream.Receive(record.data(), options.size) == options.size) {
      if (const int code = WriteOut(record.data(), record.size(), signals)) {
        progress.Finish(records, records * options.size);
        return code;
      }
      ++records;
      lastRecord = Clock::now();
      progress.Update(records, records * options.size);
      if (options.count > 0 && records >= options.count) {
        progress.Finish(records, records * options.size);
        // The stream answers a record once it is queued here, not once it
        // is written: say what is dropped.
        long long dropped = 0;
        while (stream.Receive(record.data(), options.size) == options.size) {
          ++dropped;
        }
        if (dropped > 0) {
          std::cerr << "wirekit stream: " << dropped << " more records had come and are not written" << std::endl;
        }
        return 0;
      }
    }
    if (closed) {
      progress.Finish(records, records * options.size);
      std::cerr << "the sender closed the connection after " << records << " records" << std::endl;
      return 0;
    }
    if (options.idle >= 0 && Clock::now() - lastRecord >= Milliseconds(options.idle)) {
      progress.Finish(records, records * options.size);
      return 0;
    }
    progress.Update(records, records * options.size);
    if (const int code = WaitFor(signals, -1, 0, kPollMs)) {
      progress.Finish(records, records * options.size);
      return code;
    }
  }
}

// Reads standard input into `record`; queues each whole record, and the
// last part one padded. Sets `ended` at the end of the input.
int ReadInput(CNetStream& stream, std::vector<char>& record, int& filled, bool& ended, long long& queued) {
  const ssize_t n = read(STDIN_FILENO, record.data() + filled, record.size() - static_cast<std::size_t>(filled));
  if (n < 0) {
    return errno == EINTR || errno == EAGAIN ? 0 : Fail("cannot read standard input");
  }
  filled += static_cast<int>(n);
  ended = n == 0;
  if (filled == static_cast<int>(record.size()) || (ended && filled > 0)) {
    if (stream.Send(record.data(), filled) == 0) {
      return Fail("the stream refused a record");
    }
    ++queued;
    filled = 0;
  }
  return 0;
}

int SendRecords(CNetStream& stream, const StreamOptions& options, SignalWatch& signals) {
  const int window =
      static_cast<int>(std::clamp<long long>(kQueueBytes / options.size, 2, static_cast<long long>(kMaxQueued)));
  std::vector<char> record(static_cast<std::size_t>(options.size));
  Progress progress;
  long long queued = 0;
  int filled = 0;
  bool ended = false;
  for (;;) {
    const NetStreamState state = stream.GetState();  // before the count: the last answer comes first
    const long long answered = queued - stream.GetUnansweredCount();
    progress.Update(answered, answered * options.size);
    if (ended && answered == queued) {
      progress.Finish(answered, answered * options.size);
      std::cerr << queued << " records queued, all answered" << std::endl;
      return 0;
    }
    // A receiver that has gone answers nothing more. One that left after the
    // last answer fails nothing, unless more input comes.
    if (state == NetStreamState::kPeerClosed && answered < queued) {
      progress.Finish(answered, answered * options.size);
      return Fail("the receiver closed the connection: " + std::to_string(queued) + " records queued, " +
                  std::to_string(answered) + " answered");
    }
    int code = 0;
    if (!ended && stream.GetUnansweredCount() < window) {
      bool ready = false;
      code = WaitFor(signals, STDIN_FILENO, POLLIN, static_cast<int>(kProgressPeriod.count()), &ready);
      if (code == 0 && ready) {
        code = ReadInput(stream, record, filled, ended, queued);
      }
    } else {
      code = WaitFor(signals, -1, 0, kPollMs);
    }
    if (code != 0) {
      progress.Finish(answered, answered * options.size);
      return code;
    }
  }
}

int Run(const StreamOptions& options, bool server) {
  SignalWatch signals;
  if (!signals.Valid()) {
    return Fail("cannot watch for signals");
  }
  CNetStream stream;
  if (!ApplyTls(stream, options.tls, "wirekit stream")) {
    return kExitFailure;
  }
  if (const int code = server ? Serve(stream, options, signals) : Connect(stream, options, signals)) {
    return code;
  }
  std::cerr << ", records of " << options.size << " bytes, " << (options.send ? "sending" : "receiving") << std::endl;
  return options.send ? SendRecords(stream, options, signals) : ReceiveRecords(stream, options, signals);
}

// Turns allocation failure (a huge --size) into a message.
int Guarded(const StreamOptions& options, bool server) {
  try {
    return Run(options, server);
  } catch (const std::bad_alloc&) {
    return Fail("cannot hold a record of " + std::to_string(options.size) + " bytes");
  }
}

void AddCommonOptions(CLI::App* command, StreamOptions& options) {
  command->add_option("--size", options.size, "record size in bytes (both ends must agree)")
      ->required()
      ->check(WholeNumber(1, std::numeric_limits<int>::max()));
  CLI::App* role = command->add_option_group("role", "exactly one of");
  CLI::Option* send = role->add_flag("--send", options.send, "send standard input as records");
  role->add_flag("--receive", options.receive, "write received records to standard output");
  role->require_option(1);
  command->add_option("--count", options.count, "receiving: end after N records")
      ->check(WholeNumber(1, std::numeric_limits<long long>::max()))
      ->excludes(send);
  command->add_option("--idle", options.idle, "receiving: end after MS milliseconds without a record")
      ->check(WholeNumber(0, std::numeric_limits<int>::max()))
      ->excludes(send);
  command->footer(kPaddingNote);
}

void SetupStream(CLI::App& app) {
  static StreamOptions options;
  CLI::App* stream = app.add_subcommand(
      "stream", "record stream: one end sends stdin as records, the other writes them to stdout");
  stream->require_subcommand(1);

  CLI::App* serve = stream->add_subcommand("serve", "accept one peer on PORT");
  AddPort(serve, options.port, true);
  AddCommonOptions(serve, options);
  serve->add_option("--timeout", options.timeout, "milliseconds to wait for the peer (default: no limit)")
      ->check(WholeNumber(0, std::numeric_limits<int>::max()));
  AddBind(serve, options.bind);
  AddTlsOptions(serve, options.tls, true);
  serve->callback([] { ExitCode() = Guarded(options, true); });

  CLI::App* connect = stream->add_subcommand("connect", "connect to HOST:PORT");
  AddHost(connect, options.host);
  AddPort(connect, options.port, false);
  AddCommonOptions(connect, options);
  AddConnectTimeout(connect, options.connectTimeout);
  AddTlsOptions(connect, options.tls, false);
  connect->callback([] { ExitCode() = Guarded(options, false); });
}

}  // namespace
}  // namespace wirekit::tool

static wirekit::tool::Registrar reg(&wirekit::tool::SetupStream);
