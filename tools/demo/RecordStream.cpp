// Step 2: a file-sized run of records through a CNetStream pair. The
// receiving end listens, the sending end connects; every record is
// answered by a token before the next one leaves, and what arrives is
// compared byte for byte with what was queued.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "demo/Demo.h"
#include "demo/Loopback.h"
#include "demo/StepLog.h"
#include "wirekit/netstream/NetStream.h"
#include "wirekit/platform/kernel/Thread.h"

namespace wirekit::tool::demo {

namespace {

using Clock = std::chrono::steady_clock;

// Nothing signals a stream's progress, so the demo looks at it this often.
constexpr DWORD kPollMs = 1;

const char* StateName(NetStreamState state) {
  switch (state) {
    case NetStreamState::kEmpty: return "empty";
    case NetStreamState::kStarting: return "starting";
    case NetStreamState::kListening: return "listening";
    case NetStreamState::kConnecting: return "connecting";
    case NetStreamState::kConnected: return "connected";
    case NetStreamState::kIdle: return "idle";
    case NetStreamState::kPeerClosed: return "peer closed";
  }
  // The switch has no default, so a value outside the listed ones ends here.
  return "?";
}

// Waits until `ready` holds for the stream's state, or the limit passes.
template <typename Ready>
bool AwaitState(const CNetStream& stream, Ready ready, Clock::duration limit) {
  // The state is tested before the clock, so a state already reached counts even when the limit is
  // zero or negative.
  const Clock::time_point end = Clock::now() + limit;
  while (!ready(stream.GetState())) {
    if (Clock::now() >= end) {
      return false;
    }
    Sleep(kPollMs);
  }
  return true;
}

}  // namespace

void RunRecordStream(StepLog& log, const DemoOptions& options) {
  // Each wait below gets half the step's time for itself. The division is in whole seconds, so 5
  // gives 2 s.
  const Clock::duration limit = std::chrono::seconds(options.limitSeconds) / 2;
  const auto recordSize = static_cast<std::size_t>(options.recordSize);
  // Rounds up so that a partial last record counts: 1000 bytes in records of 300 give 1299 / 300 =
  // 4, with a tail of 1000 % 300 = 100.
  const auto records = static_cast<std::size_t>((options.streamBytes + options.recordSize - 1) / options.recordSize);
  const std::vector<unsigned char> data = GeneratedBytes(static_cast<std::size_t>(options.streamBytes), 0x5EED);
  const std::size_t tail = data.size() % recordSize;
  log.Say("generated " + std::to_string(data.size()) + " bytes: " + std::to_string(records) + " records of " +
          std::to_string(recordSize) + " B" +
          (tail == 0 ? " (whole records, none padded)"
                     : " (the last one holds " + std::to_string(tail) + " B, zero-padded)"));

  const int port = FreeTcpPort();
  if (!log.Check(port != 0, "a free loopback port is found")) {
    return;
  }
  CNetStream receiver;
  CNetStream sender;
  // No wait for the peer here (time-out 0): the receiver goes on listening.
  receiver.CreateServer(port, options.recordSize, 0, FALSE);
  // Waits for the end of kStarting, not for kListening, so that a start that ends in another state
  // fails the check at once instead of using up the limit.
  const bool listening = AwaitState(
      receiver, [](NetStreamState s) { return s != NetStreamState::kStarting; }, limit);
  if (!log.Check(listening && receiver.GetState() == NetStreamState::kListening,
                 "receiving end listens (CreateServer)", std::string("state ") + StateName(receiver.GetState()))) {
    return;
  }
  log.Say("receiver listens on port " + std::to_string(port) + "; sender connects (CreateClient)");
  if (!log.Check(sender.CreateClient(kLoopback, port, options.recordSize, TRUE) == 1,
                 "sending end's worker starts")) {
    return;
  }
  // kIdle and kEmpty end the wait as well, but bothUp then insists on kConnected, so an end found
  // in either state fails without waiting out the limit.
  const auto connected = [](NetStreamState s) {
    return s == NetStreamState::kConnected || s == NetStreamState::kIdle || s == NetStreamState::kEmpty;
  };
  const bool bothUp = AwaitState(sender, connected, limit) && AwaitState(receiver, connected, limit) &&
                      sender.GetState() == NetStreamState::kConnected &&
                      receiver.GetState() == NetStreamState::kConnected;
  if (!log.Check(bothUp, "both ends connect", std::string("sender ") + StateName(sender.GetState()) +
                                                  ", receiver " + StateName(receiver.GetState()))) {
    return;
  }
  // The result is not acted on: a failure is logged and counted, and the transfer still runs.
  log.Check(receiver.Send(data.data(), 1) == 0, "receiving end refuses Send: records flow one way");

  // The clock starts before queueing, so both the deadline and the rate include it.
  const Clock::time_point start = Clock::now();
  std::size_t queued = 0;
  for (; queued < records; ++queued) {
    const std::size_t offset = queued * recordSize;
    // Only the last record can be short: with 1000 bytes in records of 300, record 3 starts at 900
    // and takes min(300, 100) = 100 bytes.
    const auto length = static_cast<int>(std::min(recordSize, data.size() - offset));
    if (sender.Send(data.data() + offset, length) != 1) {
      break;
    }
  }
  if (!log.Check(queued == records, "sender queues every record without waiting for the network",
                 std::to_string(queued) + " of " + std::to_string(records) + " queued")) {
    return;
  }

  std::vector<unsigned char> record(recordSize);
  std::size_t received = 0;
  // One past the last index stands for "no bad record yet".
  std::size_t firstBad = records;
  std::size_t badByte = 0;
  const Clock::time_point end = start + limit;
  while (received < records && Clock::now() < end) {
    // Anything but a full record means another try after a pause; the deadline in the loop
    // condition bounds the retries.
    if (receiver.Receive(record.data(), static_cast<int>(record.size())) != options.recordSize) {
      Sleep(kPollMs);
      continue;
    }
    // What should have come: this record's bytes, zero-padded.
    const std::size_t offset = received * recordSize;
    const std::size_t length = std::min(recordSize, data.size() - offset);
    // Once a mismatch is found, firstBad no longer equals records and later records skip this
    // loop. They are still counted, which keeps the arrival check apart from the content check.
    for (std::size_t i = 0; i < recordSize && firstBad == records; ++i) {
      // In the example, bytes 100 to 299 of record 3 must be zero.
      const unsigned char expected = i < length ? data[offset + i] : 0;
      if (record[i] != expected) {
        firstBad = received;
        badByte = i;
      }
    }
    ++received;
  }
  // The predicate ignores the state and asks for the count. The time left may already be negative
  // here; AwaitState still looks once.
  const bool answered = AwaitState(
      sender, [&sender](NetStreamState) { return sender.GetUnansweredCount() == 0; }, end - Clock::now());
  const std::chrono::nanoseconds elapsed = Clock::now() - start;

  log.Check(received == records, "every record arrives",
            std::to_string(received) + " of " + std::to_string(records) + " within " +
                FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(limit)));
  log.Check(firstBad == records, "records arrive in order, byte for byte",
            "record " + std::to_string(firstBad) + " differs at byte " + std::to_string(badByte));
  log.Check(answered, "a token answers every record (GetUnansweredCount 0)",
            std::to_string(sender.GetUnansweredCount()) + " unanswered");
  // Asked only after a full count: while some are missing, a late record would be mistaken for an
  // extra one.
  if (received == records) {
    log.Check(receiver.Receive(record.data(), static_cast<int>(record.size())) == 0,
              "no record arrives beyond those sent");
  }
  // Whole records are rated, padding included: 4 records of 300 B count as 1200 B, not 1000.
  log.Say(std::to_string(received) + " records in " + FormatDuration(elapsed) + ", " +
          FormatRate(static_cast<double>(received * recordSize), elapsed));

  // Stopped explicitly so that the time it takes can be logged; elapsed was taken earlier and
  // leaves it out.
  const Clock::time_point stopping = Clock::now();
  sender.Destroy();
  receiver.Destroy();
  log.Say("both workers stopped in " + FormatDuration(Clock::now() - stopping));
  log.SetTiming(elapsed, std::to_string(records) + " records of " + std::to_string(recordSize) + " B, " +
                             FormatRate(static_cast<double>(received * recordSize), elapsed));
}

}  // namespace wirekit::tool::demo
