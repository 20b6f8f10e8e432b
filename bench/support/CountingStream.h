// An event-stream end that counts the bytes it receives and the user
// messages its worker handles, and the loopback connect of two such ends
// that the event-stream benchmarks share. It also knows the thread that
// receives for it, so that a benchmark can tell how busy that thread was.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "bench/support/AwaitedCount.h"
#include "bench/support/LoopbackBench.h"
#include "bench/support/ThreadCpu.h"
#include "wirekit/netstream2/NetStream2.h"

namespace wirekit::bench {

class CountingStream : public CNetStream2 {
 public:
  using CNetStream2::Send;
  ~CountingStream() override { Destroy(); }
  void OnReceive(BYTE*, int nLength) override {
    // Every receive runs on the worker; the first one names it.
    if (!m_receiverKnown.load(std::memory_order_acquire)) {
      m_receiver = ::pthread_self();
      m_receiverKnown.store(true, std::memory_order_release);
    }
    if (nLength > 0) {
      counter.Add(static_cast<std::uint64_t>(nLength));
    }
  }
  void OnCommand(UINT) override {}
  void OnRun() override {}
  void OnMsgUser1(UINT, long) override {
    messages.fetch_add(1, std::memory_order_release);
    messages.notify_one();
  }

  // The processor seconds of the thread that receives, 0 before its first
  // receive. Valid while the stream runs.
  double ReceiverCpuSeconds() const {
    return m_receiverKnown.load(std::memory_order_acquire) ? ThreadCpuClock(m_receiver).Seconds() : 0;
  }

  AwaitedCount counter;
  std::atomic<std::uint64_t> messages{0};

 private:
  pthread_t m_receiver{};
  std::atomic<bool> m_receiverKnown{false};
};

// Connects `client` to `server` over loopback with records of `size`
// bytes; the port goes to *port. A few tries: a port that was free a moment
// ago may be taken before the server's worker listens on it. Settings that
// must come before Create (TLS) are the caller's to give first.
inline bool OpenPair(CountingStream& server, CountingStream& client, DWORD size, int* port) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    *port = FreePort();
    server.Create(*port, 0, size);
    if (client.Create("127.0.0.1", *port, 5000, size) == 1) {
      return true;
    }
  }
  return false;
}

}  // namespace wirekit::bench
