// The pauses between connect attempts of the `wirekit` command: they double
// from 50 ms up to 1 s, and each is half fixed and half random, so that
// many clients that lost their server together (it restarted, say) come
// back spread out instead of all at once. Shared with the load suite, which
// checks it with a thousand clients.
//
// Distinct objects: safe. Shared objects: unsafe.
#pragma once

#include <cstdint>
#include <random>

namespace wirekit::tool {

class Backoff {
 public:
  static constexpr int kFirstMs = 50;
  static constexpr int kLongestMs = 1000;

  explicit Backoff(std::uint32_t seed = std::random_device{}()) : m_random(seed) {}

  // The pause before the next attempt, in milliseconds: between half of the
  // current step and all of it; the step then doubles, up to kLongestMs.
  int Next();
  // Back to the first step, after a success.
  void Reset() { m_step = kFirstMs; }

 private:
  int m_step = kFirstMs;
  std::mt19937 m_random;
};

}  // namespace wirekit::tool
