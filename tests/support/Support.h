// Shared test helpers: bounded waits, message pumping, free ports and
// descriptor counts. Every wait here has a deadline, so a fault shows as a
// failed expectation rather than a hung test.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace wirekit::test {

using namespace std::chrono_literals;

// Generous limit for anything that should happen "soon" on a loaded machine.
inline constexpr std::chrono::milliseconds kPatience = 10s;

// Polls `done` (every millisecond or so) until it is true or `limit` passes.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience);

// Runs the calling thread's message loop (socket notifications, sent and
// posted messages, dispatched as CWinThread would) until `done` is true or
// `limit` passes. Never spins: it waits on the thread's queue between passes.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience);

// A TCP port that was free a moment ago on every address of both families
// (bound to port 0 and released), for the few APIs that take a port number
// and cannot be given 0.
int FreePort();

// Writes all `size` bytes to a plain (blocking) descriptor, retrying EINTR,
// never raising SIGPIPE. False when the descriptor fails or closes first.
bool SendAll(int fd, const void* data, std::size_t size);

// Number of open descriptors of this process.
int OpenDescriptorCount();

// Processor time used by the calling thread, and by the whole process.
std::chrono::microseconds ThreadCpuTime();
std::chrono::microseconds ProcessCpuTime();

}  // namespace wirekit::test
