// Both roles of the record stream behind the common interface. The handle
// is driven from the test's thread, as Send and Receive never block; the
// receiving role is emptied by a collector thread that calls Receive.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "faults/Service.h"
#include "support/Ports.h"
#include "support/Support.h"
#include "wirekit/netstream/NetStream.h"

namespace wirekit::test {

namespace {

constexpr int kRecordSize = 9000;
// The sender fills only part of each record, so that the zero padding shows.
constexpr int kFilled = kRecordSize - 100;
constexpr int kTokenSize = 4;

class RecordService final : public Service {
 public:
  explicit RecordService(bool sender) : m_sender(sender) {}
  ~RecordService() override { Destroy(); }

  // The sender's inbound units are the receiver's tokens; the receiver's
  // outbound units are its tokens.
  std::string InboundUnit(int i) const override { return m_sender ? Token() : Record(i); }
  std::string OutboundUnit(int i) const override { return m_sender ? Record(i) : Token(); }
  int DeliveredUnitsFor(int wholeInbound) const override { return m_sender ? 0 : wholeInbound; }
  int OutboundUnitsFor(int sent, int wholeInbound) const override {
    // A receiver answers the connection and every whole record; a sender
    // sends one queued record per whole token.
    return m_sender ? std::min(sent, wholeInbound) : 1 + wholeInbound;
  }
  int UnitSize() const override { return m_sender ? kTokenSize : kRecordSize; }
  SendPromise Sends() const override { return m_sender ? SendPromise::kQueues : SendPromise::kRefused; }
  bool TellsEnd() const override { return false; }
  bool SendBlocks() const override { return false; }

  void SetLiveness(const LIVENESS& liveness) override { m_stream.SetLiveness(liveness); }
  void SetBindAddress(const std::string& address) override { m_stream.SetBindAddress(address.c_str()); }
  void SetConnectTimeout(DWORD milliseconds) override { m_stream.SetConnectTimeout(milliseconds); }
  bool PeerGone() const override { return m_stream.GetState() == NetStreamState::kPeerClosed; }
  int StartError() const override { return m_stream.GetStartError(); }

  bool BeginServe(int* port) override {
    // A time-out of 0 returns at once; the worker goes on listening on a
    // port the system picks.
    if (m_stream.CreateServer(0, kRecordSize, 0, m_sender ? 1 : 0) != 0) {
      ADD_FAILURE() << "a server with a time-out of 0 reported an accepted peer";
    }
    *port = ListeningPort(m_stream);
    if (*port < 0) {
      return false;
    }
    StartCollecting();
    return true;
  }

  void BeginConnect(const std::string& host, int port) override {
    // The outcome of the connect is never reported through the result.
    EXPECT_EQ(1, m_stream.CreateClient(CString(host.c_str()), port, kRecordSize, m_sender ? 1 : 0));
    StartCollecting();
  }

  Outcome Await(std::chrono::milliseconds limit) override {
    WaitUntil(
        [&] {
          const NetStreamState state = m_stream.GetState();
          return state == NetStreamState::kConnected || state == NetStreamState::kIdle;
        },
        limit);
    switch (m_stream.GetState()) {
      case NetStreamState::kConnected:
        return Outcome::kReady;
      case NetStreamState::kIdle:
      case NetStreamState::kEmpty:
        return Outcome::kFailed;
      default:
        return Outcome::kPending;
    }
  }

  void Send(int i) override {
    const int index = SendIssued();
    SendBegan();
    const std::string record = Record(i);
    SendEnded(index, m_stream.Send(record.data(), kFilled));
  }

  void Destroy() override {
    m_collecting.store(false);
    if (m_collector.joinable()) {
      m_collector.join();
    }
    m_stream.Destroy();
    // Queued records were discarded with the worker: nothing is left.
    EXPECT_EQ(0, m_stream.GetUnansweredCount());
    EXPECT_EQ(NetStreamState::kEmpty, m_stream.GetState());
  }

 private:
  static std::string Token() { return std::string(kTokenSize, '\0'); }
  static std::string Record(int i) {
    std::string record = Pattern(kFilled, 300 + i);
    record.resize(kRecordSize, '\0');
    return record;
  }

  void StartCollecting() {
    if (m_sender) {
      return;
    }
    m_collecting.store(true);
    m_collector = std::thread([this] {
      std::vector<char> buffer(kRecordSize + 16, '\x5A');
      while (m_collecting.load()) {
        const int got = m_stream.Receive(buffer.data(), static_cast<int>(buffer.size()));
        if (got == kRecordSize) {
          if (buffer[kRecordSize] != '\x5A') {
            ADD_FAILURE() << "Receive wrote beyond the record size";
          }
          Deliver(std::string(buffer.data(), kRecordSize));
        } else if (got != 0) {
          ADD_FAILURE() << "Receive returned " << got;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      }
    });
  }

  const bool m_sender;
  CNetStream m_stream;
  std::atomic<bool> m_collecting{false};
  std::thread m_collector;
};

}  // namespace

std::unique_ptr<Service> MakeRecordService(bool sender) { return std::make_unique<RecordService>(sender); }

}  // namespace wirekit::test
