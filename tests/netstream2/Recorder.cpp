#include "Recorder.h"

#include "RawPeer.h"
#include "wirekit/platform/kernel/Thread.h"

namespace wirekit::test {

namespace {
// User-2 messages with this second parameter are Sync markers; the first
// parameter is the marker's number.
constexpr long kSyncMark = 0x5C0DE5;
}  // namespace

void Recorder::Record(const std::function<void(StreamLog&)>& change) {
  const bool onWorker = GetCurrentThreadId() == GetThreadID();
  {
    std::lock_guard lock(m_mutex);
    ++m_log.callbacks;
    if (!onWorker) {
      ++m_log.offWorker;
    }
    change(m_log);
  }
  m_changed.notify_all();
}

void Recorder::OnReceive(BYTE* pData, int nLength) {
  Record([&](StreamLog& log) {
    log.counts.push_back(nLength);
    if (nLength > 0) {
      log.bytes.append(reinterpret_cast<const char*>(pData), static_cast<std::size_t>(nLength));
    }
  });
  if (onReceive) {
    onReceive(pData, nLength);
  }
}

void Recorder::OnCommand(UINT nID) {
  Record([&](StreamLog& log) { log.commands.push_back(nID); });
}

void Recorder::OnRun() {
  Record([](StreamLog& log) { log.runs.push_back(std::chrono::steady_clock::now()); });
  if (onRun) {
    onRun();
  }
}

void Recorder::OnMsgUser1(UINT wParam, long lParam) {
  const bool onWorker = GetCurrentThreadId() == GetThreadID();
  Record([&](StreamLog& log) { log.users.push_back({1, wParam, lParam, onWorker}); });
  if (onUser1) {
    onUser1(wParam, lParam);
  }
}

void Recorder::OnMsgUser2(UINT wParam, long lParam) {
  const bool onWorker = GetCurrentThreadId() == GetThreadID();
  Record([&](StreamLog& log) {
    if (lParam == kSyncMark) {
      log.syncs = wParam;
    } else {
      log.users.push_back({2, wParam, lParam, onWorker});
    }
  });
}

bool Recorder::WaitFor(const std::function<bool(const StreamLog&)>& done, std::chrono::milliseconds limit) {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, limit, [&] { return done(m_log); });
}

StreamLog Recorder::Snapshot() const {
  std::lock_guard lock(m_mutex);
  return m_log;
}

bool Recorder::Sync() {
  const std::uint64_t tag = ++m_syncsPosted;
  if (!PostThreadMessage(GetThreadID(), WM_NETSTREAM2_USER2, static_cast<WPARAM>(tag), kSyncMark)) {
    return false;
  }
  return WaitFor([&](const StreamLog& log) { return log.syncs >= tag; });
}

int ListenOnFreePort(Recorder& server, DWORD dwRecordSize) {
  // Port 0: the system picks a free port at the bind, so no other test can
  // take it between a choice and the listen. After the Sync the listen has
  // been made.
  server.Create(0, 0, dwRecordSize);
  if (!server.Sync()) {
    return -1;
  }
  const int port = server.GetLocalPort();
  return port > 0 ? port : -1;
}

}  // namespace wirekit::test
