// A telemetry feed over CNetStream2: a periodic run loop takes one reading
// per pass and sends it to the monitor (monitor.cpp).
//
//   telemetry_feed HOST PORT [COUNT] [INTERVAL_MS]
//
// Sends COUNT readings (default 20), one every INTERVAL_MS milliseconds
// (default 50), then an end-of-feed record, and ends.
//
// The monitor may not be listening yet: a refused connection (or one that
// does not answer within a second) is tried again for up to 10 seconds,
// with pauses that double from 50 ms up to 1 s, each half fixed and half
// random, so that many feeds started together (after a power cut, say) do
// not come back at the monitor together. Every attempt that fails is told
// on standard error.
//
// Every callback of a CNetStream2 runs on its worker thread, so the
// readings are taken and sent there. The main thread only starts and stops
// the loop, and asks for the end-of-feed record with a user message: the
// worker delivers it once the loop has stopped, and sends from its own
// thread.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "../Arguments.h"
#include "Sample.h"
#include <wirekit/wirekit.h>

using namespace wirekit;

namespace {

constexpr DWORD kConnectTimeoutMs = 1000;  // one attempt
constexpr auto kKeepTrying = std::chrono::seconds(10);
constexpr DWORD kFirstPauseMs = 50;
constexpr DWORD kLongestPauseMs = 1000;

std::int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class Feed : public CNetStream2 {
 public:
  explicit Feed(int count) : m_count(count) {}
  // Ends the worker while this object is whole, so that no callback can
  // reach a half-destroyed Feed.
  ~Feed() override { Destroy(); }

  // Worker thread, every pass of the run loop.
  void OnRun() override {
    if (m_sent >= m_count) {
      return;  // done; the main thread stops the loop
    }
    const double t = static_cast<double>(m_sent);
    const Sample sample{static_cast<std::uint32_t>(m_sent), kReading, NowUs(), 21.0 + 1.5 * std::sin(t / 4.0)};
    if (Send(&sample)) {
      ++m_sent;
    }
    if (m_sent == m_count) {
      m_allSent.SetEvent();
    }
  }

  // Worker thread, once the loop has ended: the last record of the feed.
  void OnMsgUser1(UINT, long) override {
    const Sample end{static_cast<std::uint32_t>(m_sent), kEndOfFeed, NowUs(), 0.0};
    m_endSent = Send(&end) == 1;
    m_finished.SetEvent();
  }

  void OnReceive(BYTE*, int) override {}  // the monitor sends nothing back
  void OnCommand(UINT) override {}

  CEvent m_allSent;
  CEvent m_finished;
  int m_sent = 0;  // written on the worker; read after m_allSent
  bool m_endSent = false;

 private:
  const int m_count;
};

// Connects, trying again while the monitor refuses or does not answer;
// false (told on standard error) when it never did.
bool Connect(Feed& feed, const char* host, int port) {
  std::mt19937 random(std::random_device{}());
  const auto giveUp = std::chrono::steady_clock::now() + kKeepTrying;
  DWORD pause = kFirstPauseMs;
  for (int attempt = 1;; ++attempt) {
    if (feed.Create(host, port, kConnectTimeoutMs, sizeof(Sample)) == 1) {
      return true;
    }
    const int error = WSAGetLastError();
    const bool passing = error == WSAECONNREFUSED || error == WSAETIMEDOUT;
    if (!passing || std::chrono::steady_clock::now() >= giveUp) {
      std::fprintf(stderr, "cannot connect to %s:%d (error %d, attempt %d)\n", host, port, error, attempt);
      return false;
    }
    std::uniform_int_distribution<DWORD> jitter(0, pause / 2);
    const DWORD wait = pause / 2 + jitter(random);
    std::fprintf(stderr, "%s:%d %s (attempt %d); trying again in %lu ms\n", host, port,
                 error == WSAECONNREFUSED ? "refused the connection" : "did not answer", attempt,
                 static_cast<unsigned long>(wait));
    Sleep(wait);
    pause = std::min(pause * 2, kLongestPauseMs);
  }
}

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* kUsage = "HOST PORT [COUNT] [INTERVAL_MS]   (defaults 20 and 50)";
  if (example::WantsHelp(argc, argv, kUsage)) {
    return 0;
  }
  long port = 0;
  long readings = 20;
  long pause = 50;
  if (argc < 3 || argc > 5) {
    return example::WrongArguments(argv, kUsage, "wrong number of arguments");
  }
  if (!example::ReadNumber(argv[2], 1, 65535, &port)) {
    return example::WrongArguments(argv, kUsage, "PORT must be a number from 1 to 65535");
  }
  if (argc > 3 && !example::ReadNumber(argv[3], 0, 1000000, &readings)) {
    return example::WrongArguments(argv, kUsage, "COUNT must be a number from 0 to 1000000");
  }
  if (argc > 4 && !example::ReadNumber(argv[4], 0, 60000, &pause)) {
    return example::WrongArguments(argv, kUsage, "INTERVAL_MS must be a number from 0 to 60000");
  }
  const int count = static_cast<int>(readings);
  const int interval = static_cast<int>(pause);

  Feed feed(count);
  if (!Connect(feed, argv[1], static_cast<int>(port))) {
    return 1;
  }
  std::printf("connected; sending %d readings, one every %d ms\n", count, interval);
  std::fflush(stdout);

  feed.Run(interval);
  const bool allSent = feed.m_allSent.Lock(static_cast<DWORD>(count * interval + 10000)) == TRUE;
  feed.Stop();  // returns once the loop has ended
  if (!allSent) {
    std::fprintf(stderr, "the monitor stopped taking readings\n");
    return 1;
  }
  // Posted thread messages reach the worker's callbacks (GetThreadID).
  PostThreadMessage(feed.GetThreadID(), WM_NETSTREAM2_USER1, 0, 0);
  if (!feed.m_finished.Lock(5000) || !feed.m_endSent) {
    std::fprintf(stderr, "cannot send the end of the feed\n");
    return 1;
  }
  std::printf("sent %d readings and the end of the feed\n", feed.m_sent);
  return 0;
}
