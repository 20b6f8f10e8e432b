// Step 3: a CNetStream2 event stream. A feed (client) runs a periodic loop
// that sends one sample record per pass; a monitor (server) receives them
// in its OnReceive. A user message posted to the feed's worker while the
// loop runs (GetThreadID, PostThreadMessage WM_NETSTREAM2_USER1) reaches
// OnMsgUser1 once the loop has been stopped.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "demo/Demo.h"
#include "demo/Loopback.h"
#include "demo/StepLog.h"
#include "wirekit/netstream2/NetStream2.h"
#include "wirekit/platform/kernel/Thread.h"

namespace wirekit::tool::demo {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kIntervalMs = 20;
constexpr std::size_t kSamplesWanted = 10;
constexpr UINT kUserWParam = 7;
constexpr long kUserLParam = -1;

// One record on the wire: 32 bytes, the same layout at both ends.
struct Sample {
  std::uint32_t seq;
  std::uint32_t check;  // derived from seq: a torn or shifted record shows
  std::int64_t sentNs;  // steady clock at the feed
  double value;
  std::uint64_t reserved;
};
static_assert(sizeof(Sample) == 32);
constexpr DWORD kRecordSize = sizeof(Sample);

std::uint32_t CheckOf(std::uint32_t seq) { return seq * 2654435761u ^ 0xA5A5A5A5u; }

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// State shared between a stream's worker callbacks and the demo thread.
struct Shared {
  std::mutex mutex;
  std::condition_variable changed;

  template <typename Pred>
  bool WaitFor(Pred pred, Clock::duration limit) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, pred);
  }
};

// The feed: one sample per pass of the run loop.
class Feed : public CNetStream2 {
 public:
  ~Feed() override { Destroy(); }  // no callback may reach a half-destroyed feed

  void OnRun() override {
    Sample sample{m_passes, CheckOf(m_passes), NowNs(), 20.0 + 0.5 * static_cast<double>(m_passes % 7), 0};
    const bool sent = Send(&sample) == 1;
    std::lock_guard<std::mutex> lock(m_shared.mutex);
    m_onWorker = m_onWorker && GetCurrentThreadId() == GetThreadID();
    ++m_passes;
    m_sent += sent ? 1 : 0;
  }
  void OnMsgUser1(UINT wParam, long lParam) override {
    {
      std::lock_guard<std::mutex> lock(m_shared.mutex);
      m_onWorker = m_onWorker && GetCurrentThreadId() == GetThreadID();
      m_userMessages += 1;
      m_userWParam = wParam;
      m_userLParam = lParam;
      m_passesAtUser = m_passes;
    }
    m_shared.changed.notify_all();
  }
  void OnReceive(BYTE*, int) override {}
  void OnCommand(UINT) override {}

  Shared m_shared;
  std::uint32_t m_passes = 0;
  std::uint32_t m_sent = 0;
  bool m_onWorker = true;
  int m_userMessages = 0;
  UINT m_userWParam = 0;
  long m_userLParam = 0;
  std::uint32_t m_passesAtUser = 0;
};

// The monitor: puts the received bytes back into samples and checks them.
class Monitor : public CNetStream2 {
 public:
  ~Monitor() override { Destroy(); }

  void OnReceive(BYTE* pData, int nLength) override {
    {
      std::lock_guard<std::mutex> lock(m_shared.mutex);
      m_onWorker = m_onWorker && GetCurrentThreadId() == GetThreadID();
      if (nLength == 0) {
        ++m_closes;  // the feed closed; -1 (a failed receive) is not expected here
      } else if (nLength > 0) {
        // A delivery is whatever one receive returned: records may be split.
        m_pending.insert(m_pending.end(), pData, pData + nLength);
        TakeSamples();
      }
    }
    m_shared.changed.notify_all();
  }
  void OnRun() override {}
  void OnCommand(UINT) override {}

  Shared m_shared;
  std::vector<Sample> m_samples;
  bool m_inOrder = true;
  bool m_onWorker = true;
  int m_closes = 0;

 private:
  void TakeSamples() {
    std::size_t used = 0;
    for (; m_pending.size() - used >= kRecordSize; used += kRecordSize) {
      Sample sample{};
      std::memcpy(&sample, m_pending.data() + used, kRecordSize);
      m_inOrder = m_inOrder && sample.seq == m_samples.size() && sample.check == CheckOf(sample.seq);
      m_samples.push_back(sample);
    }
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(used));
  }

  std::vector<BYTE> m_pending;
};

// The feed connects as a client; while the monitor's Create waits for it
// on a thread of its own, the feed retries a refused connect briefly, as
// the monitor's worker may not be listening yet.
bool Connect(StepLog& log, Feed& feed, Monitor& monitor, int port, Clock::duration limit) {
  const auto limitMs = static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
  int serverResult = 0;
  std::thread server([&] { serverResult = monitor.Create(port, limitMs, kRecordSize); });
  int clientResult = 0;
  const Clock::time_point end = Clock::now() + limit;
  while (clientResult == 0 && Clock::now() < end) {
    clientResult = feed.Create(kLoopback, port, limitMs, kRecordSize);
    if (clientResult == 0) {
      Sleep(10);
    }
  }
  server.join();
  const bool clientOk = log.Check(clientResult == 1, "feed connects (client Create)");
  const bool serverOk = log.Check(serverResult == 1, "monitor accepts the feed within its time-out (server Create)");
  const bool ok = clientOk && serverOk;
  if (ok) {
    log.Say("monitor on port " + std::to_string(port) + ", feed connected; record size " +
            std::to_string(kRecordSize) + " B");
  }
  return ok;
}

}  // namespace

void RunEventStream(StepLog& log, const DemoOptions& options) {
  const Clock::duration limit = std::chrono::seconds(options.limitSeconds) / 3;
  const int port = FreeTcpPort();
  if (!log.Check(port != 0, "a free loopback port is found")) {
    return;
  }
  Monitor monitor;
  Feed feed;
  if (!Connect(log, feed, monitor, port, limit)) {
    return;
  }

  const Clock::time_point start = Clock::now();
  feed.Run(kIntervalMs);
  // Posted behind the run request, so the worker takes it only after the
  // loop has ended: while a loop runs nothing else is delivered.
  const bool posted =
      PostThreadMessage(feed.GetThreadID(), WM_NETSTREAM2_USER1, kUserWParam, static_cast<LPARAM>(kUserLParam));
  log.Check(posted == TRUE, "user message posted to the feed's worker (GetThreadID, PostThreadMessage)");
  log.Say("run loop started: one sample every " + std::to_string(kIntervalMs) + " ms");

  const bool enough = monitor.m_shared.WaitFor([&] { return monitor.m_samples.size() >= kSamplesWanted; }, limit);
  log.Check(enough, "monitor receives samples while the loop runs",
            std::to_string(monitor.m_samples.size()) + " samples");
  {
    std::lock_guard<std::mutex> lock(feed.m_shared.mutex);
    log.Check(feed.m_userMessages == 0, "user message waits while the loop runs");
  }
  feed.Stop();
  const std::chrono::nanoseconds looped = Clock::now() - start;
  std::uint32_t passes = 0;
  std::uint32_t sent = 0;
  {
    std::lock_guard<std::mutex> lock(feed.m_shared.mutex);
    passes = feed.m_passes;
    sent = feed.m_sent;
  }
  log.Say("Stop returned after " + std::to_string(passes) + " passes in " + FormatDuration(looped));
  log.Check(sent == passes && passes > 0, "every pass sends its sample",
            std::to_string(sent) + " of " + std::to_string(passes) + " sent");

  const bool userSeen = feed.m_shared.WaitFor([&] { return feed.m_userMessages > 0; }, limit);
  {
    std::lock_guard<std::mutex> lock(feed.m_shared.mutex);
    log.Check(userSeen && feed.m_userMessages == 1 && feed.m_userWParam == kUserWParam &&
                  feed.m_userLParam == kUserLParam,
              "OnMsgUser1(7, -1) runs once, with the posted parameters",
              std::to_string(feed.m_userMessages) + " calls, (" + std::to_string(feed.m_userWParam) + ", " +
                  std::to_string(feed.m_userLParam) + ")");
    log.Check(feed.m_passesAtUser == passes, "OnMsgUser1 runs after the loop's last pass",
              "after pass " + std::to_string(feed.m_passesAtUser) + " of " + std::to_string(passes));
    log.Check(feed.m_onWorker, "feed's callbacks run on its worker thread");
  }

  const bool all = monitor.m_shared.WaitFor([&] { return monitor.m_samples.size() >= sent; }, limit);
  double meanPeriodMs = 0;
  {
    std::lock_guard<std::mutex> lock(monitor.m_shared.mutex);
    log.Check(all && monitor.m_samples.size() == sent, "monitor receives every sample sent",
              std::to_string(monitor.m_samples.size()) + " of " + std::to_string(sent));
    log.Check(monitor.m_inOrder, "samples arrive whole and in order, whatever the receive pieces");
    log.Check(monitor.m_onWorker, "monitor's callbacks run on its worker thread");
    if (monitor.m_samples.size() >= 2) {
      const double span = static_cast<double>(monitor.m_samples.back().sentNs - monitor.m_samples.front().sentNs);
      meanPeriodMs = span / 1e6 / static_cast<double>(monitor.m_samples.size() - 1);
    }
  }
  char period[64];
  std::snprintf(period, sizeof period, "%.1f ms", meanPeriodMs);
  // A pass is OnRun plus a pause of the interval: never shorter than that.
  log.Check(meanPeriodMs >= kIntervalMs - 0.5, "passes come no faster than the interval",
            std::string("mean period ") + period);

  // The feed just goes: the stream has no closing exchange, and the
  // monitor learns of the end from a receive that returns 0.
  const Clock::time_point stopping = Clock::now();
  feed.Destroy();
  const bool ended = monitor.m_shared.WaitFor([&] { return monitor.m_closes > 0; }, limit);
  {
    std::lock_guard<std::mutex> lock(monitor.m_shared.mutex);
    log.Check(ended && monitor.m_closes == 1, "monitor is told once that the feed closed (OnReceive with 0)",
              std::to_string(monitor.m_closes) + " times");
  }
  monitor.Destroy();
  log.Say("both workers ended in " + FormatDuration(Clock::now() - stopping));
  log.SetTiming(looped, std::to_string(passes) + " passes of " + std::to_string(kIntervalMs) + " ms, mean period " +
                            period);
}

}  // namespace wirekit::tool::demo
