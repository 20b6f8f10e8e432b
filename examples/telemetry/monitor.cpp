// A telemetry monitor over CNetStream2: prints the readings of one feed
// (feed.cpp) as they come, and ends with the feed.
//
//   telemetry_monitor PORT
//
// PORT 0 takes one the system picks; the port is printed once the monitor
// listens, and a feed has 30 s to connect.
//
// Every callback runs on the stream's worker thread. A receive returns
// what has arrived, which need not be whole records, so OnReceive gathers
// bytes until a whole Sample is there.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../Arguments.h"
#include "Sample.h"
#include <wirekit/wirekit.h>

using namespace wirekit;

namespace {

constexpr DWORD kFeedWaitMs = 30000;
constexpr DWORD kPollMs = 1;
constexpr DWORD kFeedLimitMs = 120000;

class Monitor : public CNetStream2 {
 public:
  ~Monitor() override { Destroy(); }

  // Worker thread: bytes from the feed (0 or -1: the connection ended).
  void OnReceive(BYTE* pData, int nLength) override {
    m_connected.SetEvent();  // the feed's first bytes show its connection
    if (nLength <= 0) {
      m_ended.SetEvent();
      return;
    }
    m_pending.insert(m_pending.end(), pData, pData + nLength);
    std::size_t used = 0;
    for (; m_pending.size() - used >= sizeof(Sample); used += sizeof(Sample)) {
      Sample sample{};
      std::memcpy(&sample, m_pending.data() + used, sizeof sample);
      Show(sample);
    }
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(used));
  }

  void OnRun() override {}  // the monitor runs no loop of its own
  void OnCommand(UINT) override {}

  CEvent m_connected;
  CEvent m_ended;
  bool m_sawEnd = false;  // written on the worker before m_ended
  unsigned m_readings = 0;
  unsigned m_missing = 0;

 private:
  void Show(const Sample& sample) {
    if (sample.kind == kEndOfFeed) {
      std::printf("feed ended after %u readings, %u missing\n", sample.seq, m_missing + (sample.seq - m_next));
      m_sawEnd = true;
      m_ended.SetEvent();
    } else {
      const double sinceMs = m_readings == 0 ? 0.0 : static_cast<double>(sample.timeUs - m_lastUs) / 1000.0;
      std::printf("reading %u: %.2f C (%.1f ms after the one before)\n", sample.seq, sample.temperature, sinceMs);
      m_missing += sample.seq - m_next;  // a gap in the numbers
      m_next = sample.seq + 1;
      m_lastUs = sample.timeUs;
      ++m_readings;
    }
    std::fflush(stdout);
  }

  std::vector<BYTE> m_pending;
  std::uint32_t m_next = 0;
  std::int64_t m_lastUs = 0;
};

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* kUsage = "PORT   (0: one the system picks)";
  if (example::WantsHelp(argc, argv, kUsage)) {
    return 0;
  }
  long port = 0;
  if (argc != 2) {
    return example::WrongArguments(argv, kUsage, "wrong number of arguments");
  }
  if (!example::ReadNumber(argv[1], 0, 65535, &port)) {
    return example::WrongArguments(argv, kUsage, "PORT must be a number from 0 to 65535");
  }

  // A server. With a time-out of 0 Create returns at once and the worker
  // goes on listening; the port, or the reason it could not listen, follows.
  Monitor monitor;
  monitor.Create(static_cast<int>(port), 0, sizeof(Sample));
  for (DWORD waited = 0; monitor.GetLocalPort() == 0 && monitor.GetStartError() == 0; waited += kPollMs) {
    if (waited >= kFeedWaitMs) {
      std::fprintf(stderr, "cannot listen on port %ld\n", port);
      return 1;
    }
    Sleep(kPollMs);
  }
  if (monitor.GetLocalPort() == 0) {
    if (monitor.GetStartError() == WSAEADDRINUSE) {
      std::fprintf(stderr, "cannot listen on port %ld: the port is in use\n", port);
    } else {
      std::fprintf(stderr, "cannot listen on port %ld (error %d)\n", port, monitor.GetStartError());
    }
    return 1;
  }
  std::printf("listening on port %d\n", monitor.GetLocalPort());
  std::fflush(stdout);
  if (!monitor.m_connected.Lock(kFeedWaitMs)) {
    std::fprintf(stderr, "no feed connected to port %d\n", monitor.GetLocalPort());
    return 1;
  }
  std::printf("a feed connected\n");
  std::fflush(stdout);
  if (!monitor.m_ended.Lock(kFeedLimitMs)) {
    std::fprintf(stderr, "the feed went silent\n");
    return 1;
  }
  return monitor.m_sawEnd ? 0 : 1;
}
