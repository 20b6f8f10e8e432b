// Record streams in the soak run: a receiving server, whose records a
// collector thread takes and checks, and a sending client that a feeder
// thread keeps a few records ahead of the tokens.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "bench/soak/Lane.h"
#include "wirekit/netstream/NetStream.h"

namespace wirekit::soak {

class RecordSession final : public Session {
 public:
  static constexpr int kRecordSize = 1500;

  RecordSession(Tally& tally, int (*freePort)()) : m_tally(tally), m_freePort(freePort) {}
  ~RecordSession() override { Close(); }

  static std::size_t SizeOf(std::uint32_t) { return kRecordSize; }

  bool Open(std::uint32_t session, bool fragment, std::uint32_t seed) override {
    m_check.emplace(m_tally, session, &SizeOf, false);
    m_session = session;
    int port = -1;
    for (int attempt = 0; attempt < 10 && port < 0; ++attempt) {
      const int candidate = m_freePort();
      m_receiver.CreateServer(candidate, kRecordSize, 0, 0);
      WaitFor([&] { return m_receiver.GetState() != NetStreamState::kStarting; }, milliseconds(5000));
      if (m_receiver.GetState() == NetStreamState::kListening) {
        port = candidate;
      }
    }
    if (port < 0) {
      return false;
    }
    m_proxy = std::make_unique<FaultProxy>(port, fragment, seed);
    m_sender.CreateClient("127.0.0.1", m_proxy->Port(), kRecordSize, 1);
    if (!WaitFor([&] { return m_sender.GetState() == NetStreamState::kConnected &&
                              m_receiver.GetState() == NetStreamState::kConnected; },
                 milliseconds(10000))) {
      return false;
    }
    m_running.store(true);
    m_feeder = std::thread([this] { Feed(); });
    m_collector = std::thread([this] { Collect(); });
    return true;
  }

  FaultProxy& Proxy() override { return *m_proxy; }
  std::uint64_t Progress() const override { return m_check ? m_check->Taken() : 0; }
  void DestroySender() override {
    StopThreads();
    m_sender.Destroy();
  }
  void DestroyReceiver() override {
    StopThreads();
    m_receiver.Destroy();
  }
  void Close() override {
    StopThreads();
    m_sender.Destroy();
    m_receiver.Destroy();
    m_proxy.reset();
  }

 private:
  // Send, Receive and GetUnansweredCount must not overlap Destroy: the
  // threads that call them end first.
  void StopThreads() {
    m_running.store(false);
    if (m_feeder.joinable()) {
      m_feeder.join();
    }
    if (m_collector.joinable()) {
      m_collector.join();
    }
  }

  void Feed() {
    std::uint32_t next = 0;
    while (m_running.load()) {
      if (m_sender.GetUnansweredCount() >= 8) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        continue;
      }
      const std::string record = UnitBytes(m_session, next, kRecordSize, false);
      if (m_sender.Send(record.data(), kRecordSize) != 1) {
        return;
      }
      ++next;
    }
  }

  void Collect() {
    std::vector<char> buffer(kRecordSize);
    // After the last Receive the records left queued are simply dropped
    // with the stream; none may be wrong, and those taken are checked.
    while (m_running.load()) {
      if (m_receiver.Receive(buffer.data(), kRecordSize) == kRecordSize) {
        m_check->Take(std::string(buffer.data(), buffer.size()));
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    }
  }

  Tally& m_tally;
  int (*const m_freePort)();
  std::uint32_t m_session = 0;
  std::optional<UnitCheck> m_check;
  CNetStream m_receiver;
  CNetStream m_sender;
  std::unique_ptr<FaultProxy> m_proxy;
  std::atomic<bool> m_running{false};
  std::thread m_feeder;
  std::thread m_collector;
};

}  // namespace wirekit::soak
