// Polling with a patience, for benchmarks whose library calls never block:
// a stream that stopped fails the benchmark instead of hanging it.
//
// Distinct objects: safe (a free function).
#pragma once

#include <chrono>
#include <thread>

namespace wirekit::bench {

// Polls `done`, yielding between polls, until it holds (true) or
// `patience` has passed (false).
template <typename Done>
bool PollUntil(Done done, std::chrono::steady_clock::duration patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

}  // namespace wirekit::bench
