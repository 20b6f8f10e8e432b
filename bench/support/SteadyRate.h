// The rate of a steady stream of messages: senders keep sending for the
// whole measurement, and each iteration awaits the next kBurst deliveries.
// A batch that ends would end in a stall of its own (with Nagle's
// algorithm, the last segment waits for a delayed acknowledgement) and
// measure that instead of the stream.
//
// Distinct objects: safe.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench/support/AwaitedCount.h"
#include "bench/support/ThreadCpu.h"

namespace wirekit::bench {

inline constexpr std::uint64_t kBurst = 20000;

// Reports messages per second and, as rx_cpu_ns_per_msg, the processor
// time of the receiving thread per message.
inline void MeasureSteady(benchmark::State& state, AwaitedCount& received, const ThreadCpuClock& receiver) {
  if (!received.WaitFor(kBurst)) {  // the stream is flowing before the clock starts
    state.SkipWithError("messages lost");
    return;
  }
  const std::uint64_t first = received.Value();
  const double cpuStart = receiver.Seconds();
  std::uint64_t target = first;
  for (auto _ : state) {
    target += kBurst;
    if (!received.WaitFor(target)) {
      state.SkipWithError("messages lost");
      return;
    }
  }
  const std::uint64_t messages = received.Value() - first;
  state.SetItemsProcessed(static_cast<std::int64_t>(messages));
  state.counters["rx_cpu_ns_per_msg"] = (receiver.Seconds() - cpuStart) * 1e9 / static_cast<double>(messages);
}

}  // namespace wirekit::bench
