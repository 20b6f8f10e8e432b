// The event stream behind the common interface. Its sends are made where
// the stream means them to be made, inside a callback on the worker: the
// test posts a user message whose handler sends the unit.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "faults/Service.h"
#include "faults/TaskThread.h"
#include "support/Ports.h"
#include "support/Support.h"
#include "wirekit/netstream2/NetStream2.h"
#include "wirekit/platform/kernel/Thread.h"

namespace wirekit::test {

namespace {

constexpr DWORD kRecordSize = 9000;
// Long enough for any loopback connect on a loaded machine, short enough
// that a connect that never completes leaves Create soon.
constexpr DWORD kConnectTimeout = 2000;

class EventService;

class Probe final : public CNetStream2 {
 public:
  explicit Probe(EventService* owner) : m_owner(owner) {}
  ~Probe() override { Destroy(); }

  void OnReceive(BYTE* pData, int nLength) override;
  void OnCommand(UINT) override {}
  void OnRun() override {}
  // wParam: the unit to send, lParam: the index of the send.
  void OnMsgUser1(UINT wParam, long lParam) override;

  int SendRecord(const void* pData) { return Send(pData); }

 private:
  EventService* m_owner;
};

class EventService final : public Service {
 public:
  ~EventService() override { Destroy(); }

  std::string InboundUnit(int i) const override { return Pattern(kRecordSize, 400 + i); }
  std::string OutboundUnit(int i) const override { return Pattern(kRecordSize, 500 + i); }
  bool KeepsUnits() const override { return false; }
  int UnitSize() const override { return static_cast<int>(kRecordSize); }
  bool AcceptsMany() const override { return true; }
  std::chrono::milliseconds ConnectGivesUpAfter() const override { return std::chrono::milliseconds(kConnectTimeout); }

  void SetLiveness(const LIVENESS& liveness) override { m_probe.SetLiveness(liveness); }
  void SetBindAddress(const std::string& address) override { m_probe.SetBindAddress(address.c_str()); }
  // Create then waits as long as the attempt may take.
  void SetConnectTimeout(DWORD milliseconds) override {
    m_probe.SetConnectTimeout(milliseconds);
    m_createWait = milliseconds;
  }

  bool BeginServe(int* port) override {
    // Create blocks until a client was accepted; the peer connects meanwhile.
    // Nothing may ask the object its port while Create runs, so the port is
    // chosen beforehand.
    *port = FreePort();
    if (*port < 0) {
      return false;
    }
    const int listenPort = *port;
    m_creator.Post([this, listenPort] { m_createResult.store(m_probe.Create(listenPort, 20000, kRecordSize)); });
    return true;
  }

  void BeginConnect(const std::string& host, int port) override {
    m_creator.Post([this, host, port] {
      const int result = m_probe.Create(CString(host.c_str()), port, m_createWait, kRecordSize);
      if (result != 1) {
        m_createError.store(WSAGetLastError());
      }
      m_createResult.store(result);
    });
  }

  Outcome Await(std::chrono::milliseconds limit) override { return AwaitResult(m_createResult, limit); }
  int StartError() const override { return m_createError.load(); }

  void Send(int i) override {
    const int index = SendIssued();
    if (PostThreadMessage(m_probe.GetThreadID(), WM_NETSTREAM2_USER1, static_cast<WPARAM>(i), index) == 0) {
      SendEnded(index, 0);
    }
  }

  void HoldAccepts(bool hold) override {
    // While the periodic loop runs the worker handles nothing else, accepts
    // included.
    if (hold) {
      m_probe.Run(5);
    } else {
      m_probe.Stop();
    }
  }

  void Destroy() override {
    // Create and Destroy must not overlap: a Create still waiting for its
    // client ends when the time-out runs out or the peer comes; the tests
    // only destroy once Await has answered.
    m_creator.Join();
    m_probe.Destroy();
  }

  // From the probe's callbacks, on the worker thread.
  void Received(const BYTE* pData, int nLength) {
    if (nLength > static_cast<int>(kRecordSize)) {
      ADD_FAILURE() << "a delivery of " << nLength << " bytes, above the record size";
    }
    if (nLength <= 0) {
      End();
      return;
    }
    Deliver(std::string(reinterpret_cast<const char*>(pData), static_cast<std::size_t>(nLength)));
  }
  void SendFromWorker(Probe& probe, int i, int index) {
    SendBegan();
    const std::string unit = OutboundUnit(i);
    SendEnded(index, probe.SendRecord(unit.data()));
  }

 private:
  Probe m_probe{this};
  std::atomic<int> m_createResult{-1};
  std::atomic<int> m_createError{0};
  DWORD m_createWait = kConnectTimeout;
  TaskThread m_creator;  // last: its calls use the probe
};

void Probe::OnReceive(BYTE* pData, int nLength) { m_owner->Received(pData, nLength); }

void Probe::OnMsgUser1(UINT wParam, long lParam) {
  m_owner->SendFromWorker(*this, static_cast<int>(wParam), static_cast<int>(lParam));
}

}  // namespace

std::unique_ptr<Service> MakeEventService() { return std::make_unique<EventService>(); }

}  // namespace wirekit::test
