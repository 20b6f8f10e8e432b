// The soak run: every service busy at once for a bounded time (default 10
// minutes, --minutes N), each in lanes of sessions one after the other, each
// session with both ends of the service joined through a relay that injects
// one random fault (a stall, a disconnect, a reset, a stall then a reset, or
// one end destroyed under load). Every unit a receiver takes is checked:
// it must be the next one sent, byte for byte.
//
// Prints the units moved, the faults injected and every loss, corruption,
// duplicate and connection that never moved again after a stall, every 30
// seconds and at the end; exits 1 when there was any.
//
//   bench_soak [--minutes N] [--lanes L] [--seed S]
//
// A plain program (no benchmark framework): it measures nothing but faults.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/soak/BlockSession.h"
#include "bench/soak/EventSession.h"
#include "bench/soak/Lane.h"
#include "bench/soak/RecordSession.h"
#include "bench/soak/Tally.h"
#include "bench/soak/TextSession.h"
#include "bench/support/LoopbackBench.h"

namespace {

using wirekit::soak::Clock;
using wirekit::soak::Tally;

struct Options {
  double minutes = 10;
  int lanes = 2;  // per service
  unsigned seed = 0;
};

bool Parse(int argc, char** argv, Options& options) {
  options.seed = static_cast<unsigned>(Clock::now().time_since_epoch().count());
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--minutes" && hasValue) {
      options.minutes = std::strtod(argv[++i], nullptr);
    } else if (arg == "--lanes" && hasValue) {
      options.lanes = std::atoi(argv[++i]);
    } else if (arg == "--seed" && hasValue) {
      options.seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      return false;
    }
  }
  return options.minutes > 0 && options.lanes > 0;
}

using wirekit::bench::FreePort;

void Report(const std::vector<std::unique_ptr<Tally>>& tallies, double elapsedMinutes, std::FILE* out) {
  std::uint64_t moved = 0;
  std::uint64_t failures = 0;
  for (const auto& tally : tallies) {
    moved += tally->moved;
    failures += tally->Failures();
  }
  std::fprintf(out, "soak: %.1f min, %llu units moved, %llu lost, corrupt, duplicated or stuck\n", elapsedMinutes,
               static_cast<unsigned long long>(moved), static_cast<unsigned long long>(failures));
  for (const auto& tally : tallies) {
    tally->Print(out);
  }
  std::fflush(out);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(argc, argv, options)) {
    std::fprintf(stderr, "usage: %s [--minutes N] [--lanes L] [--seed S]\n", argv[0]);
    return 2;
  }
  std::printf("soak: %.1f minutes, %d lanes per service, seed %u\n", options.minutes, options.lanes, options.seed);

  std::vector<std::unique_ptr<Tally>> tallies;
  const char* const names[] = {"text node", "record stream", "event stream", "blocking stream"};
  for (const char* name : names) {
    tallies.push_back(std::make_unique<Tally>());
    tallies.back()->name = name;
  }
  Tally& text = *tallies[0];
  Tally& record = *tallies[1];
  Tally& event = *tallies[2];
  Tally& block = *tallies[3];

  const Clock::time_point start = Clock::now();
  const Clock::time_point end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.minutes * 60.0));
  std::vector<std::thread> lanes;
  unsigned laneSeed = options.seed;
  for (int i = 0; i < options.lanes; ++i) {
    using wirekit::soak::RunLane;
    lanes.emplace_back([&, s = ++laneSeed] {
      RunLane([&] { return std::make_unique<wirekit::soak::TextSession>(text); }, text, end, s);
    });
    lanes.emplace_back([&, s = ++laneSeed] {
      RunLane([&] { return std::make_unique<wirekit::soak::RecordSession>(record, &FreePort); }, record, end, s);
    });
    lanes.emplace_back([&, s = ++laneSeed] {
      RunLane([&] { return std::make_unique<wirekit::soak::EventSession>(event, &FreePort); }, event, end, s);
    });
    lanes.emplace_back([&, s = ++laneSeed] {
      RunLane([&] { return std::make_unique<wirekit::soak::BlockSession>(block); }, block, end, s);
    });
  }

  // Progress every 30 seconds while the lanes run.
  auto minutes = [&] { return std::chrono::duration<double>(Clock::now() - start).count() / 60.0; };
  Clock::time_point nextReport = start + std::chrono::seconds(30);
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (Clock::now() >= nextReport && Clock::now() < end) {
      Report(tallies, minutes(), stdout);
      nextReport += std::chrono::seconds(30);
    }
  }
  for (std::thread& lane : lanes) {
    lane.join();
  }
  Report(tallies, minutes(), stdout);

  std::uint64_t failures = 0;
  for (const auto& tally : tallies) {
    failures += tally->Failures();
  }
  if (failures > 0) {
    std::printf("soak: FAILED: %llu units lost, corrupt, duplicated or stuck\n",
                static_cast<unsigned long long>(failures));
    return 1;
  }
  std::printf("soak: no loss, no corruption\n");
  return 0;
}
