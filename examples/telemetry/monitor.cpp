// A telemetry monitor over CNetStream2: prints the readings of one feed
// (feed.cpp) as they come, and ends with the feed.
//
//   telemetry_monitor PORT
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

#include "Sample.h"
#include <wirekit/wirekit.h>

using namespace wirekit;

namespace {

constexpr DWORD kFeedWaitMs = 30000;
constexpr DWORD kFeedLimitMs = 120000;

class Monitor : public CNetStream2 {
 public:
  ~Monitor() override { Destroy(); }

  // Worker thread: bytes from the feed (0 or -1: the connection ended).
  void OnReceive(BYTE* pData, int nLength) override {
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
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);

  // A server: Create listens and returns once a feed has connected.
  Monitor monitor;
  if (!monitor.Create(port, kFeedWaitMs, sizeof(Sample))) {
    std::fprintf(stderr, "no feed connected to port %d\n", port);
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
