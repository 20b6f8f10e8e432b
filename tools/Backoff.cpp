/*
 * Returns a random pause from the upper half of the current step, then doubles the step up to
 * kLongestMs.
 */
#include "Backoff.h"

#include <algorithm>

namespace wirekit::tool {

int Backoff::Next() {
  std::uniform_int_distribution<int> jitter(0, m_step / 2);
  const int pause = m_step - m_step / 2 + jitter(m_random);
  m_step = std::min(m_step * 2, kLongestMs);
  return pause;
}

}  // namespace wirekit::tool
