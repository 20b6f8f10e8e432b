/*
 * Keeps the shared record of what a service has done, and builds the adapters and their test data.
 * Deliveries, end notices and send progress go through Change, which edits m_observed under the
 * mutex and then wakes waiters; Snapshot and WaitFor read it under the same mutex. A send passes
 * through SendIssued, SendBegan and SendEnded, tied together by the index that the first returns.
 */
#include "faults/Service.h"

#include <cstdint>

#include "support/Support.h"

namespace wirekit::test {

std::unique_ptr<Service> MakeTextService();
std::unique_ptr<Service> MakeRecordService(bool sender);
std::unique_ptr<Service> MakeEventService();
std::unique_ptr<Service> MakeBlockingService();

std::string Observed::Bytes() const {
  std::string all;
  for (const std::string& unit : units) {
    all += unit;
  }
  return all;
}

std::string Service::PartialInbound(int i) const {
  const std::string unit = InboundUnit(i);
  // Rounds down: a 4-byte unit gives its first 2 bytes, a 1-byte unit gives none.
  return unit.substr(0, unit.size() / 2);
}

Observed Service::Snapshot() const {
  std::lock_guard lock(m_mutex);
  return m_observed;
}

bool Service::WaitFor(const std::function<bool(const Observed&)>& done, std::chrono::milliseconds limit) {
  std::unique_lock lock(m_mutex);
  // The predicate runs with m_mutex held, so it must not call Snapshot or a recording method,
  // which would lock it again.
  return m_changed.wait_for(lock, limit, [&] { return done(m_observed); });
}

void Service::Deliver(std::string unit) {
  Change([&](Observed& o) {
    o.deliveredAfterEnd = o.deliveredAfterEnd || o.ends > 0;
    o.units.push_back(std::move(unit));
  });
}

void Service::End() {
  Change([](Observed& o) { ++o.ends; });
}

Outcome Service::AwaitResult(const std::atomic<int>& result, std::chrono::milliseconds limit) {
  // The wait's own result is not needed: the value is read again below, so one that arrives right
  // at the limit still counts.
  WaitUntil([&] { return result.load() >= 0; }, limit);
  switch (result.load()) {
    case 1:
      return Outcome::kReady;
    case 0:
      return Outcome::kFailed;
    default:
      return Outcome::kPending;
  }
}

int Service::SendIssued() {
  int index = 0;
  Change([&](Observed& o) {
    index = o.sendsIssued++;
    // Holds the slot at -1 until SendEnded fills it, so results stay in issue order.
    o.sendResults.push_back(-1);
  });
  return index;
}

void Service::SendBegan() {
  Change([](Observed& o) {
    o.sendBusy = true;
    o.busySince = std::chrono::steady_clock::now();
  });
}

void Service::SendEnded(int index, int result) {
  Change([&](Observed& o) {
    o.sendBusy = false;
    ++o.sendsDone;
    o.sendsFailed += result == 0 ? 1 : 0;
    o.sendResults.at(static_cast<std::size_t>(index)) = result;
  });
}

void Service::Change(const std::function<void(Observed&)>& change) {
  {
    std::lock_guard lock(m_mutex);
    change(m_observed);
  }
  m_changed.notify_all();
}

std::unique_ptr<Service> MakeService(ServiceKind kind) {
  switch (kind) {
    case ServiceKind::kTextNode:
      return MakeTextService();
    case ServiceKind::kRecordSender:
      return MakeRecordService(true);
    case ServiceKind::kRecordReceiver:
      return MakeRecordService(false);
    case ServiceKind::kEventStream:
      return MakeEventService();
    case ServiceKind::kBlockingStream:
      return MakeBlockingService();
  }
  return nullptr;
}

const char* NameOf(ServiceKind kind) {
  switch (kind) {
    case ServiceKind::kTextNode:
      return "TextNode";
    case ServiceKind::kRecordSender:
      return "RecordSender";
    case ServiceKind::kRecordReceiver:
      return "RecordReceiver";
    case ServiceKind::kEventStream:
      return "EventStream";
    case ServiceKind::kBlockingStream:
      return "BlockingStream";
  }
  return "?";
}

std::string Pattern(std::size_t size, unsigned seed, bool noZero) {
  std::string data(size, '\0');
  // The odd multiplier gives different 32-bit seeds different starting states, so seeds 300 and
  // 301 yield different streams.
  std::uint32_t x = 2463534242u ^ (seed * 2654435761u);
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    const auto byte = static_cast<unsigned char>(x);
    // Only the output byte is replaced, not x, so both variants of a seed differ just where a zero
    // fell.
    c = static_cast<char>(noZero && byte == 0 ? 1 : byte);
  }
  return data;
}

}  // namespace wirekit::test
