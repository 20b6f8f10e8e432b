// A time limit for a harness's waits that counts only the time in which the
// waiting thread could run.
//
// On a loaded CI machine a whole process can be held for seconds (stopped,
// or stalled while the kernel reclaims memory for another test's
// gigabytes). A limit read off the wall clock runs out meanwhile, although
// neither the harness nor the code under test could do a thing, and the
// harness then blames the code for the machine. So a waiting loop looks at
// its limit (Left) at least every kLookEvery: the time between two looks
// counts in full, unless it is longer than kHeld, which only a thread that
// was held shows; such a gap counts as one kLookEvery. The code under test
// that delivers nothing still fails once the limit of running time is
// spent, and libFuzzer's own time-out still ends an input that hangs.
//
// Distinct objects: safe. Shared objects: unsafe (one waiting thread).
#pragma once

#include <chrono>

namespace fuzz {

class RunningLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // The longest a waiting loop may go between two looks for its time to
  // count in full.
  static constexpr std::chrono::milliseconds kLookEvery{50};

  explicit RunningLimit(Clock::duration limit) : m_left(limit), m_last(Clock::now()) {}

  // Counts the time since the last look (or since the limit was made);
  // true while some of the limit is left.
  bool Left() {
    const Clock::time_point now = Clock::now();
    const Clock::duration gap = now - m_last;
    m_last = now;
    m_left -= gap > kHeld ? Clock::duration(kLookEvery) : gap;
    return m_left > Clock::duration::zero();
  }

 private:
  // A gap this long between two looks means the thread was not running:
  // a healthy machine, however busy, wakes a thread that slept kLookEvery
  // long before this.
  static constexpr std::chrono::milliseconds kHeld{500};

  Clock::duration m_left;
  Clock::time_point m_last;
};

}  // namespace fuzz
