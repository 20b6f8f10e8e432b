// The rate of a steady stream of messages: senders keep sending for the
// whole measurement, and each iteration awaits the next kBurst deliveries.
// A batch that ends would end in a stall of its own (with Nagle's
// algorithm, the last segment waits for a delayed acknowledgement) and
// measure that instead of the stream.
//
// A failure never cuts a run short: the loop still runs the iterations it
// was given (without waiting), and the failure is reported after it, since
// Google Benchmark aborts the whole program when the repetitions of one
// benchmark ran different numbers of iterations.
//
// Distinct objects: safe.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "bench/support/AwaitedCount.h"
#include "bench/support/ThreadCpu.h"

namespace wirekit::bench {

inline constexpr std::uint64_t kBurst = 20000;

// A run that cannot measure at all: its iterations, empty, then the error.
inline void SkipRun(benchmark::State& state, const std::string& why) {
  for (auto _ : state) {
  }
  state.SkipWithError(why.c_str());
}

// Reports messages per second and, as rx_cpu_ns_per_msg, the processor
// time of the receiving thread per message. Returns "" or what went wrong
// (not yet reported: the caller adds what it knows and reports it).
inline std::string MeasureSteady(benchmark::State& state, AwaitedCount& received, const ThreadCpuClock& receiver) {
  std::string failure;
  if (!received.WaitFor(kBurst)) {  // the stream is flowing before the clock starts
    failure = "the first " + std::to_string(kBurst) + " messages did not come within 30 s (" +
              std::to_string(received.Value()) + " came)";
  }
  const std::uint64_t first = received.Value();
  const double cpuStart = receiver.Seconds();
  std::uint64_t target = first;
  for (auto _ : state) {
    if (!failure.empty()) {
      continue;
    }
    target += kBurst;
    if (!received.WaitFor(target)) {
      failure = "a burst of " + std::to_string(kBurst) + " messages did not come within 30 s (" +
                std::to_string(received.Value() - (target - kBurst)) + " came)";
    }
  }
  const std::uint64_t messages = received.Value() - first;
  state.SetItemsProcessed(static_cast<std::int64_t>(messages));
  if (messages > 0) {
    state.counters["rx_cpu_ns_per_msg"] = (receiver.Seconds() - cpuStart) * 1e9 / static_cast<double>(messages);
  }
  return failure;
}

}  // namespace wirekit::bench
