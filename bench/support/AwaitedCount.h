// A count (of bytes or of messages) that one thread adds to and another
// awaits, with a limit.
//
// Adding costs one atomic add and one load, whatever the count is used for,
// so a benchmark and its baseline pay the same for their counting when both
// add once per unit (message, record). The waiter is woken only when an add
// crosses the total it waits for, never once per add: a count that has
// passed its last target must not take a lock on every further add.
//
// Distinct objects: safe. Shared objects: Add from any number of threads,
// WaitFor from one thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace wirekit::bench {

// A lost unit fails the benchmark instead of hanging it.
inline constexpr auto kCountWait = std::chrono::seconds(30);

class AwaitedCount {
 public:
  void Add(std::uint64_t n) {
    // Sequentially consistent on both sides: either the waiter's check sees
    // this add, or this add sees the waiter's new target and wakes it.
    const std::uint64_t before = m_count.fetch_add(n);
    const std::uint64_t target = m_target.load();
    if (before < target && before + n >= target) {
      std::lock_guard lock(m_mutex);
      m_changed.notify_all();
    }
  }
  // False when `total` was not reached within kCountWait.
  bool WaitFor(std::uint64_t total) {
    m_target.store(total);
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, kCountWait, [&] { return m_count.load() >= total; });
  }
  std::uint64_t Value() const { return m_count.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> m_count{0};
  std::atomic<std::uint64_t> m_target{~std::uint64_t{0}};
  std::mutex m_mutex;
  std::condition_variable m_changed;
};

}  // namespace wirekit::bench
