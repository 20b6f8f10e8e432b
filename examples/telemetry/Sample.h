// One telemetry record: the feed sends one per pass of its run loop, and
// one marked kEndOfFeed when it stops. Feed and monitor share this
// definition; a CNetStream2 record is exactly sizeof(Sample) bytes.
#pragma once

#include <cstdint>

struct Sample {
  std::uint32_t seq;     // 0, 1, 2, ... per feed
  std::uint32_t kind;    // kReading or kEndOfFeed
  std::int64_t timeUs;   // the feed's steady clock when it was taken
  double temperature;    // degrees Celsius
};

inline constexpr std::uint32_t kReading = 1;
inline constexpr std::uint32_t kEndOfFeed = 2;
