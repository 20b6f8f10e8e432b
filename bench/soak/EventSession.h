// Event streams in the soak run: a server whose deliveries are checked
// byte by byte against the records sent, and a client that sends its
// records from a user message, on its worker, a few ahead of the lane.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bench/soak/Lane.h"
#include "wirekit/netstream2/NetStream2.h"
#include "wirekit/platform/kernel/Thread.h"

namespace wirekit::soak {

constexpr DWORD kEventRecordSize = 3000;

// The receiving end: every delivered byte must be the next byte sent.
class EventReceiver final : public CNetStream2 {
 public:
  EventReceiver(Tally& tally, std::uint32_t session) : m_tally(tally), m_session(session) {}
  ~EventReceiver() override { Destroy(); }

  void OnReceive(BYTE* pData, int nLength) override {
    if (nLength > static_cast<int>(kEventRecordSize)) {
      ++m_tally.corrupt;
      return;
    }
    for (int i = 0; i < nLength && !m_broken; ++i) {
      const std::size_t at = m_offset % kEventRecordSize;
      if (at == 0) {
        m_expected = UnitBytes(m_session, static_cast<std::uint32_t>(m_offset / kEventRecordSize), kEventRecordSize,
                               false);
      }
      if (static_cast<char>(pData[i]) != m_expected[at]) {
        // In a stream without units a gap and a wrong byte look alike.
        ++m_tally.corrupt;
        m_broken = true;
        return;
      }
      ++m_offset;
      if (m_offset % kEventRecordSize == 0) {
        ++m_tally.moved;
        m_records.fetch_add(1);
      }
    }
  }
  void OnCommand(UINT) override {}
  void OnRun() override {}
  std::uint64_t Records() const { return m_records.load(); }

 private:
  Tally& m_tally;
  const std::uint32_t m_session;
  std::uint64_t m_offset = 0;  // the worker's
  std::string m_expected;      // the worker's
  bool m_broken = false;       // the worker's
  std::atomic<std::uint64_t> m_records{0};
};

// The sending end: each user message sends the next record.
class EventSender final : public CNetStream2 {
 public:
  explicit EventSender(std::uint32_t session) : m_session(session) {}
  ~EventSender() override { Destroy(); }

  void OnReceive(BYTE*, int) override {}
  void OnCommand(UINT) override {}
  void OnRun() override {}
  void OnMsgUser1(UINT, long) override {
    const std::string record = UnitBytes(m_session, m_next, kEventRecordSize, false);
    if (Send(record.data()) == 1) {
      ++m_next;
    } else {
      m_failed.store(true);
    }
    m_done.fetch_add(1);
  }
  std::uint64_t Done() const { return m_done.load(); }
  bool Failed() const { return m_failed.load(); }

 private:
  const std::uint32_t m_session;
  std::uint32_t m_next = 0;  // the worker's
  std::atomic<std::uint64_t> m_done{0};
  std::atomic<bool> m_failed{false};
};

class EventSession final : public Session {
 public:
  EventSession(Tally& tally, int (*freePort)()) : m_tally(tally), m_freePort(freePort) {}
  ~EventSession() override { Close(); }

  bool Open(std::uint32_t session, bool fragment, std::uint32_t seed) override {
    m_receiver = std::make_unique<EventReceiver>(m_tally, session);
    m_sender = std::make_unique<EventSender>(session);
    const int port = m_freePort();
    // A time-out of 0: the worker listens on, and the relay's connect (which
    // it retries while refused) is accepted.
    m_receiver->Create(port, 0, kEventRecordSize);
    m_proxy = std::make_unique<FaultProxy>(port, fragment, seed);
    if (m_sender->Create("127.0.0.1", m_proxy->Port(), 5000, kEventRecordSize) != 1 ||
        !WaitFor([&] { return m_proxy->Connected(); }, milliseconds(5000))) {
      return false;
    }
    m_running.store(true);
    m_feeder = std::thread([this] { Feed(); });
    return true;
  }

  FaultProxy& Proxy() override { return *m_proxy; }
  std::uint64_t Progress() const override { return m_receiver ? m_receiver->Records() : 0; }
  void DestroySender() override {
    StopFeeder();
    if (m_sender) {
      m_sender->Destroy();
    }
  }
  void DestroyReceiver() override {
    if (m_receiver) {
      m_receiver->Destroy();
    }
  }
  void Close() override {
    DestroySender();
    DestroyReceiver();
    m_proxy.reset();
  }

 private:
  void StopFeeder() {
    m_running.store(false);
    if (m_feeder.joinable()) {
      m_feeder.join();
    }
  }

  // Keeps a few sends requested ahead of those done; stops once one failed.
  void Feed() {
    std::uint64_t posted = 0;
    const DWORD worker = m_sender->GetThreadID();
    while (m_running.load() && !m_sender->Failed()) {
      if (posted - m_sender->Done() >= 4) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        continue;
      }
      if (!PostThreadMessage(worker, WM_NETSTREAM2_USER1, 0, 0)) {
        return;
      }
      ++posted;
    }
  }

  Tally& m_tally;
  int (*const m_freePort)();
  std::unique_ptr<EventReceiver> m_receiver;
  std::unique_ptr<EventSender> m_sender;
  std::unique_ptr<FaultProxy> m_proxy;
  std::atomic<bool> m_running{false};
  std::thread m_feeder;
};

}  // namespace wirekit::soak
