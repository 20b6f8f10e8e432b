// An event-stream end that counts the bytes it receives and the user
// messages its worker handles, and the loopback connect of two such ends
// that the event-stream benchmarks share.
#pragma once

#include <atomic>
#include <cstdint>

#include "bench/support/AwaitedCount.h"
#include "bench/support/LoopbackBench.h"
#include "wirekit/netstream2/NetStream2.h"

namespace wirekit::bench {

class CountingStream : public CNetStream2 {
 public:
  using CNetStream2::Send;
  ~CountingStream() override { Destroy(); }
  void OnReceive(BYTE*, int nLength) override {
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

  AwaitedCount counter;
  std::atomic<std::uint64_t> messages{0};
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
