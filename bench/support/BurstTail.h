// How late the last message of a burst arrives: the plain receiving end of
// a text connection that notes when the last text of each burst comes (a
// text whose first byte is kLastMark), and the statistics of many bursts.
//
// The time of a burst's last send is noted by the sender (NoteSent, right
// after the call that handed its bytes over returned); the tail latency is
// the time from there to the moment the reader took the text off its
// socket. A sender that holds its last small segment back (Nagle's
// algorithm, waiting for an acknowledgement that the peer delays) shows up
// here as tens of milliseconds.
//
// Distinct objects: safe. Shared objects: NoteSent from the sending thread,
// the rest from the benchmark's thread.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/support/AwaitedCount.h"

namespace wirekit::bench {

// The first byte of the last text of a burst; every other text starts
// with another byte.
inline constexpr char kLastMark = 'L';

inline std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A thread that reads zero-terminated texts from `fd` in 64 KiB chunks,
// counts them, and notes when a text beginning with kLastMark arrives. Ends
// when the connection ends (shut it down to stop it).
class BurstReader {
 public:
  explicit BurstReader(int fd) : m_fd(fd), m_thread([this] { Run(); }) {}
  BurstReader(const BurstReader&) = delete;
  BurstReader& operator=(const BurstReader&) = delete;
  ~BurstReader() {
    ::shutdown(m_fd, SHUT_RDWR);
    m_thread.join();
  }

  AwaitedCount& Received() { return m_received; }
  std::int64_t LastArrivalNs() const { return m_lastArrival.load(); }

 private:
  void Run() {
    std::vector<char> chunk(64 * 1024);
    bool atStart = true;  // the next byte begins a text
    for (;;) {
      const ssize_t n = ::recv(m_fd, chunk.data(), chunk.size(), 0);
      if (n <= 0) {
        return;
      }
      std::uint64_t texts = 0;
      bool last = false;
      for (ssize_t i = 0; i < n; ++i) {
        last = last || (atStart && chunk[static_cast<std::size_t>(i)] == kLastMark);
        atStart = chunk[static_cast<std::size_t>(i)] == '\0';
        texts += atStart ? 1 : 0;
      }
      if (last) {
        m_lastArrival.store(NowNs());
      }
      m_received.Add(texts);
    }
  }

  const int m_fd;
  AwaitedCount m_received;
  std::atomic<std::int64_t> m_lastArrival{0};
  std::thread m_thread;
};

// The tail latencies of many bursts, in milliseconds.
class TailLatencies {
 public:
  // The sender's side: the last text of one more burst has been handed over.
  void NoteSent() {
    m_lastSent.store(NowNs());
    m_sent.fetch_add(1);
  }
  // The reader's side, once the whole of burst number `burst` (counting
  // from 1) has come: one latency more. The sender may note its send a
  // moment after the reader took the text; false when it never does.
  bool Take(std::int64_t arrivalNs, std::uint64_t burst) {
    const auto deadline = std::chrono::steady_clock::now() + kCountWait;
    while (m_sent.load() < burst) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::yield();
    }
    const std::int64_t ns = arrivalNs - m_lastSent.load();
    m_ms.push_back(ns > 0 ? static_cast<double>(ns) / 1e6 : 0.0);
    return true;
  }
  bool Empty() const { return m_ms.empty(); }
  // The q-quantile (0..1) of the latencies taken, nearest rank.
  double Quantile(double q) {
    std::sort(m_ms.begin(), m_ms.end());
    const auto rank = static_cast<std::size_t>(q * static_cast<double>(m_ms.size() - 1) + 0.5);
    return m_ms[std::min(rank, m_ms.size() - 1)];
  }

 private:
  std::atomic<std::int64_t> m_lastSent{0};
  std::atomic<std::uint64_t> m_sent{0};
  std::vector<double> m_ms;
};

}  // namespace wirekit::bench
