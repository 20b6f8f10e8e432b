// Shared pieces of the load suite: a raised open-file limit, byte patterns
// that show any misplaced or foreign byte, and the processor time of the
// whole process over a stretch in which nothing should run.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/Support.h"

namespace wirekit::test {

// Raises the soft limit on open descriptors to the hard one; true when at
// least `needed` descriptors may be open.
inline bool RaiseOpenFileLimit(rlim_t needed) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return false;
  }
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur >= needed;
}

// Bytes that differ by position and by (stream, unit); never zero when
// `noZero` (text).
inline std::string LoadPattern(std::size_t size, unsigned stream, unsigned unit, bool noZero = false) {
  std::string data(size, '\0');
  std::uint32_t x = 2463534242u ^ (stream * 2654435761u) ^ (unit * 40503u + 1u);
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    const auto byte = static_cast<unsigned char>(x);
    c = static_cast<char>(noZero && byte == 0 ? 0x7F : byte);
  }
  return data;
}

// Processor time of the whole process over about `span` of wall time, in
// which nothing is asked of any object: what idle objects cost.
inline std::chrono::microseconds IdleCpu(std::chrono::milliseconds span = std::chrono::milliseconds(1000)) {
  const auto before = ProcessCpuTime();
  // Not a wait for anything: the span is the measurement, and a polling
  // wait would cost processor time of its own.
  std::this_thread::sleep_for(span);
  return ProcessCpuTime() - before;
}

// The bound for IdleCpu: an idle process costs about nothing; a loop that
// polls or spins anywhere shows far above this.
inline constexpr std::chrono::microseconds kIdleCpuLimit{100000};

}  // namespace wirekit::test
