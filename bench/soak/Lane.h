// One service in the soak run: sessions one after the other, each with
// both ends of the service joined through a FaultProxy, traffic in one
// direction checked unit by unit, and one fault from a random plan.
//
// A Session makes its ends in Open, starts traffic, and tears everything
// down in Close (or, for the destroy faults, one end first). Everything it
// starts has ended when Close returns.
//
// Distinct objects: safe. Shared objects: unsafe (one lane thread each).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>

#include "bench/soak/FaultProxy.h"
#include "bench/soak/Tally.h"

namespace wirekit::soak {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class Session {
 public:
  virtual ~Session() = default;
  // Both ends connected through `proxy`'s relay; false when they could not be.
  virtual bool Open(std::uint32_t session, bool fragment, std::uint32_t seed) = 0;
  virtual FaultProxy& Proxy() = 0;
  // Units (or bytes, for a stream without units) taken intact so far.
  virtual std::uint64_t Progress() const = 0;
  virtual void DestroySender() = 0;
  virtual void DestroyReceiver() = 0;
  // Ends traffic and destroys what is left.
  virtual void Close() = 0;
};

// Waits up to `limit` for `done`, looking every few milliseconds.
template <class Done>
bool WaitFor(Done done, milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

// Milliseconds that `action` took.
template <class Action>
std::uint64_t MillisecondsOf(Action action) {
  const Clock::time_point start = Clock::now();
  action();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
}

inline std::uint32_t NextSession() {
  static std::atomic<std::uint32_t> next{1};
  return next.fetch_add(1);
}

// Runs sessions of `make()` until `end`, each with a random fault.
template <class Make>
void RunLane(Make make, Tally& tally, Clock::time_point end, std::uint32_t seed) {
  std::mt19937 random(seed);
  auto between = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  while (Clock::now() < end) {
    const auto fault = static_cast<Fault>(between(0, static_cast<int>(Fault::kCount) - 1));
    std::unique_ptr<Session> session = make();
    ++tally.sessions;
    if (!session->Open(NextSession(), between(0, 1) == 1, static_cast<std::uint32_t>(random()))) {
      ++tally.setupFailures;
      tally.Destroyed(MillisecondsOf([&] { session->Close(); }));
      continue;
    }
    // Traffic for a while before the fault.
    std::this_thread::sleep_for(milliseconds(between(50, 1500)));
    ++tally.faults[static_cast<std::size_t>(fault)];
    switch (fault) {
      case Fault::kNone:
        break;
      case Fault::kStall: {
        session->Proxy().Stall(true);
        std::this_thread::sleep_for(milliseconds(between(50, 2000)));
        const std::uint64_t before = session->Progress();
        session->Proxy().Stall(false);
        // Nothing was lost to the stall: the connection goes on.
        if (!WaitFor([&] { return session->Progress() > before; }, milliseconds(15000))) {
          ++tally.stuck;
        }
        break;
      }
      case Fault::kDisconnect:
        session->Proxy().Disconnect();
        break;
      case Fault::kReset:
        session->Proxy().Reset();
        break;
      case Fault::kStallThenReset:
        session->Proxy().Stall(true);
        std::this_thread::sleep_for(milliseconds(between(50, 1000)));
        session->Proxy().Reset();
        break;
      case Fault::kDestroySender:
        tally.Destroyed(MillisecondsOf([&] { session->DestroySender(); }));
        break;
      case Fault::kDestroyReceiver:
        tally.Destroyed(MillisecondsOf([&] { session->DestroyReceiver(); }));
        break;
      case Fault::kCount:
        break;
    }
    // Let the fault settle, then end the session.
    std::this_thread::sleep_for(milliseconds(between(0, 300)));
    tally.Destroyed(MillisecondsOf([&] { session->Close(); }));
  }
}

}  // namespace wirekit::soak
