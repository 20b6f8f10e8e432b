// A CNetStream2 that records every callback, for the event-stream tests.
//
// Callbacks append to a log under a lock and wake waiters; WaitFor waits
// (bounded) for a condition on the log. Sync posts a marker user message
// and waits for it: since the worker handles its queue in order, everything
// posted before has then been handled. Optional hooks, set before Create,
// run on the worker thread after the callback has been logged.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/Support.h"
#include "wirekit/netstream2/NetStream2.h"

namespace wirekit::test {

struct StreamLog {
  struct UserMessage {
    int which;  // 1 or 2
    UINT wParam;
    long lParam;
    bool onWorker;
  };
  std::vector<int> counts;  // every OnReceive count, in order
  std::string bytes;        // every byte received, in order
  std::vector<std::chrono::steady_clock::time_point> runs;
  std::vector<UINT> commands;
  std::vector<UserMessage> users;  // without the Sync markers
  int callbacks = 0;               // every callback, markers included
  int offWorker = 0;               // callbacks that ran on another thread than the worker
  std::uint64_t syncs = 0;
};

class Recorder : public CNetStream2 {
 public:
  using CNetStream2::Send;
  ~Recorder() override { Destroy(); }

  void OnReceive(BYTE* pData, int nLength) override;
  void OnCommand(UINT nID) override;
  void OnRun() override;
  void OnMsgUser1(UINT wParam, long lParam) override;
  void OnMsgUser2(UINT wParam, long lParam) override;

  bool WaitFor(const std::function<bool(const StreamLog&)>& done, std::chrono::milliseconds limit = kPatience);
  StreamLog Snapshot() const;
  // Everything posted to the worker before this call has been handled.
  bool Sync();

  CNetStreamThread2* Worker() const { return m_pThread; }

  std::function<void()> onRun;
  std::function<void(UINT, long)> onUser1;
  std::function<void(BYTE*, int)> onReceive;

 private:
  void Record(const std::function<void(StreamLog&)>& change);

  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  StreamLog m_log;
  std::uint64_t m_syncsPosted = 0;
};

// A server on a port that was free, listening (Create with time-out 0, then
// a Sync); retried on a fresh port when another socket took it meanwhile.
// Returns the port, or -1.
int ListenOnFreePort(Recorder& server, DWORD dwRecordSize);

}  // namespace wirekit::test
